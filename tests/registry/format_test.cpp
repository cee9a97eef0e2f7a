/*
 * Feeds literal PS.json bytes to PluginRegistry::loadRegistry and checks the outcome: a list equal
 * to the expected Plugin records, or a RegistryFormatError naming the cause. Both parameterised
 * tests take the same path: write the bytes to psJsonPath(), load, then read the file back to show
 * that loading left it as it was. The JSON helpers start from one complete entry and change a
 * single member, so that a failure points at that member.
 */
#include "registryfixture.h"

#include "plugin/registryerrors.h"

#include <nlohmann/json.hpp>

using namespace registrytest;
using nlohmann::ordered_json;

namespace {

// Holds the five required members plus the optional status and type. Those two carry their default
// values, so the loaded entry equals goodPlugin(); change the two functions together.
ordered_json goodEntry() {
    return ordered_json::parse(R"({"hostMinVersion":"23.0.0","name":"Sample Tools",)"
                               R"("path":"$localPlugins/External/a1b2c3d4_1.2.0",)"
                               R"("pluginId":"a1b2c3d4","status":"enabled","type":"uxp",)"
                               R"("versionString":"1.2.0"})");
}

// Passes no status or type, so equality with goodEntry() rests on the constructor's defaults being
// "enabled" and "uxp".
Plugin goodPlugin() {
    return Plugin("23.0.0", "Sample Tools", "a1b2c3d4", "1.2.0",
                  QString("$localPlugins/External/a1b2c3d4_1.2.0"));
}

QByteArray registryWith(const ordered_json& entry) {
    ordered_json top = ordered_json::object();
    // array({entry}) forces a one-element array; bare braces around a single JSON value can be
    // taken as a copy of that value instead.
    top["plugins"] = ordered_json::array({entry});
    // dump() throws on text that is not valid UTF-8, so the cases with broken bytes patch the
    // returned QByteArray rather than the entry.
    return QByteArray::fromStdString(top.dump());
}

QByteArray entryWithout(const char* key) {
    ordered_json entry = goodEntry();
    // Erasing a key that the entry lacks does nothing. A misspelt key would leave a good file, and
    // RejectTest would report that the load succeeded.
    entry.erase(key);
    return registryWith(entry);
}

QByteArray entryWith(const char* key, const ordered_json& value) {
    ordered_json entry = goodEntry();
    // Replaces the value where the member stands. A nullptr becomes a JSON null, which is a
    // different case from the absent member made by entryWithout.
    entry[key] = value;
    return registryWith(entry);
}

// ---- accepted files -------------------------------------------------------------------------

struct AcceptCase {
    // Ends the test's name, as in Format/AcceptTest.LoadsTheEntries/empty_list, so it must be
    // unique in its table and made of letters, digits and underscores.
    const char* label;
    // Built from a C string in the literal cases, which ends at the first NUL; a case with a NUL
    // byte would need an explicit length.
    QByteArray bytes;
    QList<Plugin> expected;
};

// GoogleTest finds this through the argument's namespace, so it has to stay beside the struct. A
// failure then shows the label and not a dump of the object's bytes.
void PrintTo(const AcceptCase& c, std::ostream* os) {
    *os << c.label;
}

class AcceptTest : public MacHomeTest, public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(AcceptTest, LoadsTheEntries) {
    writeFile(psJsonPath(), GetParam().bytes);
    const PluginRegistry registry = run(PluginRegistry::loadRegistry());
    EXPECT_EQ(registry.plugins(), GetParam().expected);
    // Catches a load that normalises what it read: the byte order mark, spacing and escapes must
    // still be in the file.
    EXPECT_EQ(readFile(psJsonPath()), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Format, AcceptTest,
    ::testing::Values(
        AcceptCase{"empty_list", R"({"plugins":[]})", {}},
        AcceptCase{"leading_bom", "\xEF\xBB\xBF{\"plugins\":[]}", {}},
        AcceptCase{"complete_entry", registryWith(goodEntry()), {goodPlugin()}},
        AcceptCase{"status_and_type_absent",
                   R"({"plugins":[{"hostMinVersion":"1","name":"n","path":"p","pluginId":"i",)"
                   R"("versionString":"2"}]})",
                   {Plugin("1", "n", "i", "2", QString("p"), "enabled", "uxp")}},
        AcceptCase{"status_and_type_null",
                   R"({"plugins":[{"hostMinVersion":"1","name":"n","path":"p","pluginId":"i",)"
                   R"("status":null,"type":null,"versionString":"2"}]})",
                   {Plugin("1", "n", "i", "2", QString("p"), "enabled", "uxp")}},
        // Whatever status and type say is kept, the empty text too.
        AcceptCase{"status_and_type_kept",
                   R"({"plugins":[{"hostMinVersion":"1","name":"n","path":"p","pluginId":"i",)"
                   R"("status":"disabled","type":"","versionString":"2"}]})",
                   {Plugin("1", "n", "i", "2", QString("p"), "disabled", "")}},
        AcceptCase{"empty_strings",
                   R"({"plugins":[{"hostMinVersion":"","name":"","path":"","pluginId":"",)"
                   R"("versionString":""}]})",
                   {Plugin("", "", "", "", QString(""))}},
        // Member order, whitespace and escapes in the file do not matter on reading.
        AcceptCase{"any_layout",
                   "{\n  \"plugins\" : [ {\"versionString\":\"2\", \"pluginId\":\"i\",\r\n"
                   "  \"path\":\"C:\\\\x\", \"name\":\"Caf\\u00e9 \xE6\x97\xA5\", "
                   "\"hostMinVersion\":\"1\"} ]\n}\n",
                   {Plugin("1", QString::fromUtf8("Café 日"), "i", "2", QString("C:\\x"))}},
        AcceptCase{"duplicate_member_keeps_last",
                   R"({"plugins":[{"hostMinVersion":"1","name":"first","name":"last","path":"p",)"
                   R"("pluginId":"i","versionString":"2"}]})",
                   {Plugin("1", "last", "i", "2", QString("p"))}}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

// ---- rejected files -------------------------------------------------------------------------

struct RejectCase {
    const char* label;
    QByteArray bytes;
    // Compared as a substring. Entry numbers count from 1, and the space ending "entry 2 " keeps
    // it from matching "entry 20".
    QString messagePart;
};

void PrintTo(const RejectCase& c, std::ostream* os) {
    *os << c.label;
}

class RejectTest : public MacHomeTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(RejectTest, FailsTheWholeLoadAndLeavesTheFile) {
    const RejectCase& c = GetParam();
    writeFile(psJsonPath(), c.bytes);
    try {
        run(PluginRegistry::loadRegistry());
        // FAIL() returns from the test, so the byte comparison below is skipped. An exception of
        // another type is not caught here and GoogleTest reports it as a failure.
        FAIL() << "the load succeeded";
    } catch (const RegistryFormatError& error) {
        EXPECT_TRUE(error.message().contains(c.messagePart)) << error.what();
        EXPECT_TRUE(error.message().contains(psJsonPath())) << error.what();
    }
    EXPECT_EQ(readFile(psJsonPath()), c.bytes);
}

// The three byte-level text cases cover a byte that UTF-8 never uses, an overlong form of "/" and
// half a surrogate pair written as an escape. In second_entry_bad the outer braces form an object,
// since their one element is a pair starting with a string, and the inner braces form an array of
// an object and a string.
INSTANTIATE_TEST_SUITE_P(
    Format, RejectTest,
    ::testing::Values(
        RejectCase{"empty_file", "", "not valid JSON"},
        RejectCase{"only_bom", "\xEF\xBB\xBF", "not valid JSON"},
        RejectCase{"trailing_data", R"({"plugins":[]} {})", "not valid JSON"},
        RejectCase{"invalid_utf8", registryWith(goodEntry()).replace("Sample", "Sa\xFFple"),
                   "not valid JSON"},
        RejectCase{"overlong_utf8", registryWith(goodEntry()).replace("Sample", "Sa\xC0\xAFple"),
                   "not valid JSON"},
        RejectCase{"lone_surrogate", registryWith(goodEntry()).replace("Sample", "Sa\\ud800ple"),
                   "not valid JSON"},
        RejectCase{"array_at_top", "[]", "top level"},
        // A number beyond a double's range is no parse error to the parser but must still be
        // a format error, not an escaping library exception.
        RejectCase{"number_overflow", R"({"plugins":[],"size":4555555555e5555555})",
                   "not valid JSON"},
        RejectCase{"plugins_absent", R"({"Plugins":[]})", "\"plugins\" must be an array"},
        RejectCase{"plugins_null", R"({"plugins":null})", "\"plugins\" must be an array"},
        RejectCase{"plugins_object", R"({"plugins":{}})", "\"plugins\" must be an array"},
        RejectCase{"entry_not_object", R"({"plugins":[[]]})", "entry 1 "},
        // A good entry before a bad one does not make a partial registry.
        RejectCase{
            "second_entry_bad",
            QByteArray::fromStdString(ordered_json{{"plugins", {goodEntry(), "a1b2c3d4"}}}.dump()),
            "entry 2 "},
        RejectCase{"hostMinVersion_absent", entryWithout("hostMinVersion"),
                   "\"hostMinVersion\" is missing"},
        RejectCase{"name_absent", entryWithout("name"), "\"name\" is missing"},
        // Required although its value would be replaced on other systems.
        RejectCase{"path_absent", entryWithout("path"), "\"path\" is missing"},
        RejectCase{"pluginId_absent", entryWithout("pluginId"), "\"pluginId\" is missing"},
        RejectCase{"versionString_absent", entryWithout("versionString"),
                   "\"versionString\" is missing"},
        RejectCase{"name_null", entryWith("name", nullptr), "\"name\" must be a string"},
        RejectCase{"pluginId_null", entryWith("pluginId", nullptr),
                   "\"pluginId\" must be a string"},
        RejectCase{"hostMinVersion_number", entryWith("hostMinVersion", 23),
                   "\"hostMinVersion\" must be a string"},
        RejectCase{"path_array", entryWith("path", ordered_json::array()),
                   "\"path\" must be a string"},
        RejectCase{"versionString_number", entryWith("versionString", 1.5),
                   "\"versionString\" must be a string"},
        RejectCase{"status_number", entryWith("status", 1), "\"status\" must be a string or null"},
        RejectCase{"status_boolean", entryWith("status", true),
                   "\"status\" must be a string or null"},
        RejectCase{"type_object", entryWith("type", ordered_json::object()),
                   "\"type\" must be a string or null"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

} // namespace
