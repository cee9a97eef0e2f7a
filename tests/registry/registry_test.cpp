/*
 * Follows plugin records from construction through edits of the list to the bytes in PS.json and
 * back. The list test works in memory alone; the file tests load or build a registry, change it,
 * save it and compare the whole file byte for byte. Members the program does not know must survive
 * a load and save, so the expected texts fix their order as well as their values. The last tests
 * make the save fail and require the earlier file to stay complete, with no extra file beside it.
 */
#include "registryfixture.h"

#include "platform/errors.h"
#include "plugin/registryerrors.h"
#include "support/inodeflag.h"

#include <QDir>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#endif

using namespace registrytest;

namespace {

// ---- Plugin ---------------------------------------------------------------------------------

struct DerivedCase {
    const char* label;
    HostOs os;
    QString expected;
};

void PrintTo(const DerivedCase& c, std::ostream* os) {
    *os << c.label;
}

class DerivedPathTest : public ::testing::TestWithParam<DerivedCase> {};

TEST_P(DerivedPathTest, NewRecordGetsTheDerivedPathAndDefaults) {
    // No variables are set: the derived path needs the operating system but neither HOME nor
    // APPDATA.
    ScopedHostSystem host(fakeHost(GetParam().os, {}));
    const Plugin plugin("23.0.0", "Sample Tools", "a1b2c3d4", "1.2.0");
    EXPECT_EQ(plugin.path(), GetParam().expected);
    EXPECT_EQ(plugin.status(), "enabled");
    EXPECT_EQ(plugin.type(), "uxp");

    // A path that is given (as read from PS.json) is the host's and is kept on every system.
    const Plugin stored("23.0.0", "Sample Tools", "a1b2c3d4", "1.2.0", QString("D:\\elsewhere"));
    EXPECT_EQ(stored.path(), "D:\\elsewhere");
}

// The path is built from the id and the version, so "a1b2c3d4" and "1.2.0" end it as
// a1b2c3d4_1.2.0, joined with the separator of the faked system. An unsupported system gives an
// empty path here and not an exception.
INSTANTIATE_TEST_SUITE_P(Systems, DerivedPathTest,
                         ::testing::Values(DerivedCase{"windows", HostOs::Windows,
                                                       "$localPlugins\\External\\a1b2c3d4_1.2.0"},
                                           DerivedCase{"macos", HostOs::MacOS,
                                                       "$localPlugins/External/a1b2c3d4_1.2.0"},
                                           DerivedCase{"other", HostOs::Other, ""}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

// ---- the list -------------------------------------------------------------------------------

// A PS.json written by someone else may list one id twice; ours never does after a change.
TEST(RegistryListTest, AddReplacesTheEntryWithItsIdInPlaceAndRemoveTakesEveryOne) {
    const Plugin first("1", "first", "dup", "1.0", QString("p1"));
    const Plugin other("1", "other", "solo", "1.0", QString("p2"));
    const Plugin second("1", "second", "dup", "2.0", QString("p3"));
    const Plugin last("1", "last", "tail", "1.0", QString("p4"));
    const Plugin newer("1", "newer", "dup", "3.0", QString("p5"));
    // The ids run dup, solo, dup, tail. The duplicates are kept apart by another entry, which
    // shows whether a change disturbs the order of the rest.
    const PluginRegistry stored({first, other, second, last});

    // With a duplicate id the lookup gives the first entry in list order.
    EXPECT_EQ(stored.getPlugin("dup"), first);
    // Exact comparison: no case folding, no trimming.
    EXPECT_FALSE(stored.getPlugin("DUP").has_value());

    PluginRegistry added = stored;
    // newer takes index 0, and the second "dup" at index 2 is dropped, so four entries become
    // three; the unlisted id added next brings the count back to four.
    added.addPlugin(newer);
    EXPECT_EQ(added.plugins(), (QList<Plugin>{newer, other, last})) << "in the first one's place";
    added.addPlugin(Plugin("1", "fresh", "new", "1.0", QString("p6")));
    EXPECT_EQ(added.plugins().size(), 4) << "an id not listed is appended";
    EXPECT_EQ(added.plugins().last().pluginId(), "new");

    // Starts again from stored, which the changes to added must not have touched.
    PluginRegistry removed = stored;
    // The result tells whether anything was removed. The leading space makes this a different id,
    // so the four entries stay.
    EXPECT_FALSE(removed.removePlugin(" dup"));
    EXPECT_EQ(removed.plugins().size(), 4);
    EXPECT_TRUE(removed.removePlugin("dup"));
    EXPECT_EQ(removed.plugins(), (QList<Plugin>{other, last}));
    EXPECT_FALSE(removed.getPlugin("dup").has_value());
    // Fails the second time because the first call took out both duplicates, not just one.
    EXPECT_FALSE(removed.removePlugin("dup"));
}

// ---- the file -------------------------------------------------------------------------------

using RegistryFileTest = MacHomeTest;

// Joins the names into one string, so a comparison with "PS.json" also proves that no other entry,
// hidden or not, is left in the folder.
QString folderEntries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(",");
}

TEST_F(RegistryFileTest, MissingFileLoadsEmptyAndIsMadeOnlyBySave) {
    PluginRegistry registry = run(PluginRegistry::loadRegistry());
    EXPECT_TRUE(registry.plugins().isEmpty());
    EXPECT_FALSE(registry.getPlugin("a1b2c3d4").has_value());
    EXPECT_TRUE(QFileInfo(externalPath()).isDir());
    EXPECT_TRUE(QFileInfo(infoPath()).isDir());
    // Loading makes the two folders but not the file, so a mere look at the registry leaves no
    // empty PS.json behind.
    EXPECT_FALSE(QFileInfo::exists(psJsonPath()));

    registry.addPlugin(Plugin("23.0.0", "Sample Tools", "a1b2c3d4", "1.2.0"));
    run(registry.saveRegistry());
    EXPECT_EQ(readFile(psJsonPath()),
              R"({"plugins":[{"hostMinVersion":"23.0.0","name":"Sample Tools",)"
              R"("path":"$localPlugins/External/a1b2c3d4_1.2.0","pluginId":"a1b2c3d4",)"
              R"("status":"enabled","type":"uxp","versionString":"1.2.0"}]})");
    // Nothing used while writing may stay behind next to the result.
    EXPECT_EQ(folderEntries(infoPath()), "PS.json");
}

TEST_F(RegistryFileTest, WritesTheExactCompactForm) {
    PluginRegistry registry;
    {
        // The path is derived when the Plugin is constructed, so this entry keeps its backslashes
        // although the scope ends before the save; the next entry gets forward slashes.
        ScopedHostSystem windows(fakeHost(HostOs::Windows, {}));
        // The slash after \x7f also ends the hex escape; a letter such as "e" there would be read
        // as another hex digit.
        registry.addPlugin(Plugin("23.0.0", "Quote \" back \\ ctl \b\t\n\f\r \x01\x1f\x7f/end",
                                  "a1b2c3d4", "1.2.0"));
    }
    // The NUL is added as a QChar because fromUtf8 stops at the end of the C string. The nullopt
    // path asks for the derived one while still giving status and type.
    registry.addPlugin(Plugin("24", QString::fromUtf8("Café 日本 😀 ") + QChar(0) + "!", "id2",
                              "2.0", std::nullopt, "disabled", "other"));
    const QByteArray expected =
        R"({"plugins":[{"hostMinVersion":"23.0.0","name":"Quote \" back \\ ctl \b\t\n\f\r )"
        R"(\u0001\u001f)"
        "\x7f"
        R"(/end","path":"$localPlugins\\External\\a1b2c3d4_1.2.0","pluginId":"a1b2c3d4",)"
        R"("status":"enabled","type":"uxp","versionString":"1.2.0"},)"
        R"({"hostMinVersion":"24","name":")"
        "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 "
        R"(\u0000!","path":"$localPlugins/External/id2_2.0","pluginId":"id2",)"
        R"("status":"disabled","type":"other","versionString":"2.0"}]})";

    EXPECT_EQ(registry.encode(), expected);
    run(registry.saveRegistry());
    EXPECT_EQ(readFile(psJsonPath()), expected);
    // Reading back must undo the escaping, the NUL in the second name included.
    EXPECT_EQ(run(PluginRegistry::loadRegistry()), registry);
}

// A file in the written form, with members this program does not know and paths that are not
// the ones it would derive.
const QByteArray kHostFile =
    R"({"plugins":[{"hostMinVersion":"22.0","name":"Other","path":"$localPlugins\\External\\o_9",)"
    R"("pluginId":"other","status":"disabled","type":"uxp","versionString":"9",)"
    R"("zeta":{"b":1,"a":[true,null,1.5]},"alpha":"x"},)"
    R"({"hostMinVersion":"1","name":"Dev","path":"/Volumes/Work/dev plugin","pluginId":"dev",)"
    R"("status":"enabled","type":"uxp","versionString":"0.1"}],)"
    R"("version":2,"meta":{"z":"last","a":"first"}})";

// The unknown members are not in alphabetical order ("zeta" before "alpha", "z" before "a"), so a
// store that sorts its keys would change the bytes and fail here.
TEST_F(RegistryFileTest, LoadAndSaveKeepTheHostsBytes) {
    writeFile(psJsonPath(), kHostFile);
    PluginRegistry registry = run(PluginRegistry::loadRegistry());

    ASSERT_EQ(registry.plugins().size(), 2);
    EXPECT_EQ(registry.plugins()[0].path(), "$localPlugins\\External\\o_9");
    EXPECT_EQ(registry.plugins()[1].path(), "/Volumes/Work/dev plugin");
    run(registry.saveRegistry());
    EXPECT_EQ(readFile(psJsonPath()), kHostFile);

    // Installing appends one entry and rewrites none of the others.
    registry.addPlugin(Plugin("23.0.0", "Sample Tools", "a1b2c3d4", "1.2.0"));
    run(registry.saveRegistry());
    QByteArray expected = kHostFile;
    // replace() changes each match, but this text occurs once in kHostFile, where the plugin list
    // ends; the new entry therefore lands after the last one.
    expected.replace(R"(],"version")",
                     R"(,{"hostMinVersion":"23.0.0","name":"Sample Tools",)"
                     R"("path":"$localPlugins/External/a1b2c3d4_1.2.0","pluginId":"a1b2c3d4",)"
                     R"("status":"enabled","type":"uxp","versionString":"1.2.0"}],"version")");
    EXPECT_EQ(readFile(psJsonPath()), expected);

    // Uninstalling takes out exactly that entry.
    EXPECT_TRUE(registry.removePlugin("a1b2c3d4"));
    run(registry.saveRegistry());
    // Adding and then removing an entry must give back the starting bytes, with no trace in the
    // unknown members either.
    EXPECT_EQ(readFile(psJsonPath()), kHostFile);
}

// The mark is dropped on reading, so saving an unchanged registry still shortens such a file by
// three bytes.
TEST_F(RegistryFileTest, ByteOrderMarkIsReadButNotWritten) {
    writeFile(psJsonPath(), "\xEF\xBB\xBF" + kHostFile);
    const PluginRegistry registry = run(PluginRegistry::loadRegistry());
    EXPECT_EQ(registry.plugins().size(), 2);
    run(registry.saveRegistry());
    EXPECT_EQ(readFile(psJsonPath()), kHostFile);
}

// "extra" stands before the list in the input and after it in the output. "later" stays ahead of
// "earlier", and the null of the unknown "earlier" is kept, while the null type turns into "uxp".
TEST_F(RegistryFileTest, SaveWritesTheWrittenFormOfAnyReadableFile) {
    // Known members come first in table order, unknown ones after them in the order read;
    // absent status and type are written with their defaults.
    writeFile(psJsonPath(),
              "{ \"extra\": [1, 2],\n \"plugins\": [ { \"later\": 1, \"versionString\": "
              "\"2\", \"pluginId\": \"i\", \"path\": \"p\", \"earlier\": null, "
              "\"name\": \"n\", \"hostMinVersion\": \"1\", \"type\": null } ] }\n");
    run(run(PluginRegistry::loadRegistry()).saveRegistry());
    EXPECT_EQ(readFile(psJsonPath()),
              R"({"plugins":[{"hostMinVersion":"1","name":"n","path":"p","pluginId":"i",)"
              R"("status":"enabled","type":"uxp","versionString":"2","later":1,"earlier":null}],)"
              R"("extra":[1,2]})");
}

// The new text is much shorter than the old one, so writing over the file without cutting it off
// would leave a tail. The emptied list is still written as [], and the unknown top-level members
// stay.
TEST_F(RegistryFileTest, SaveLeavesNothingOfTheFormerContent) {
    writeFile(psJsonPath(), kHostFile);
    PluginRegistry registry = run(PluginRegistry::loadRegistry());
    ASSERT_TRUE(registry.removePlugin("other"));
    ASSERT_TRUE(registry.removePlugin("dev"));
    run(registry.saveRegistry());
    EXPECT_EQ(readFile(psJsonPath()),
              R"({"plugins":[],"version":2,"meta":{"z":"last","a":"first"}})");
    EXPECT_EQ(folderEntries(infoPath()), "PS.json");
}

TEST_F(RegistryFileTest, FolderInPlaceOfTheFileFailsLoadAndSave) {
    // The inner folder keeps the obstacle from being empty, so it cannot simply be removed or
    // replaced by a rename.
    ASSERT_TRUE(QDir().mkpath(psJsonPath() + "/inside"));
    // A folder at the file's path must not pass for a missing file, which would load as an empty
    // registry.
    EXPECT_THROW(run(PluginRegistry::loadRegistry()), FileSystemError);
    try {
        run(PluginRegistry().saveRegistry());
        FAIL() << "the save succeeded";
    } catch (const FileSystemError& error) {
        EXPECT_TRUE(error.message().contains(psJsonPath())) << error.what();
    }
    EXPECT_TRUE(QFileInfo(psJsonPath() + "/inside").isDir());
}

TEST_F(RegistryFileTest, SaveIntoReadOnlyFolderKeepsTheOldFile) {
    writeFile(psJsonPath(), kHostFile);
    PluginRegistry registry = run(PluginRegistry::loadRegistry());
    registry.addPlugin(Plugin("23.0.0", "Sample Tools", "a1b2c3d4", "1.2.0"));

    // Locked after the file is written and loaded, since making entries in the folder is refused
    // from here on.
    testing_support::LockedFolder lock(infoPath());
    // Where the lock does not take hold the save could succeed, so the test would prove nothing.
    if (!lock.effective()) {
        GTEST_SKIP() << "cannot make a folder read-only on this file system";
    }
    // The file itself could be overwritten in place; only the replace is impossible.
    ASSERT_TRUE(QFile(psJsonPath()).open(QIODevice::ReadWrite));

    EXPECT_THROW(run(registry.saveRegistry()), FileSystemError);
    EXPECT_EQ(readFile(psJsonPath()), kHostFile);
    EXPECT_EQ(folderEntries(infoPath()), "PS.json");
}

TEST_F(RegistryFileTest, FailedWriteKeepsTheOldFile) {
#ifndef Q_OS_UNIX
    GTEST_SKIP() << "a full disk is simulated with a file size limit (setrlimit), which this "
                    "system does not have";
#else
    writeFile(psJsonPath(), kHostFile);
    PluginRegistry registry = run(PluginRegistry::loadRegistry());
    registry.addPlugin(Plugin("23.0.0", "Sample Tools", "a1b2c3d4", "1.2.0"));

    // A file size limit stands in for a full disk: the write stops after a few bytes.
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Copies the hard limit unchanged; an unprivileged process that lowers it cannot raise it
    // again, and the restore below would fail.
    rlimit small = previous;
    small.rlim_cur = 16;
    // Going over the limit raises SIGXFSZ, which ends the process by default. Once it is ignored,
    // the write returns an error that the save can report.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is only noted here and checked after the restore, because the limit holds for the
    // whole process and could cut off a report that GoogleTest writes to a file.
    bool failed = false;
    try {
        run(registry.saveRegistry());
    } catch (const FileSystemError&) {
        failed = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_TRUE(failed);
    EXPECT_EQ(readFile(psJsonPath()), kHostFile);
    // The partly written data must not stay in the folder under another name.
    EXPECT_EQ(folderEntries(infoPath()), "PS.json");
#endif
}

} // namespace
