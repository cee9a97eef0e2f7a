// The command line, through the real console program with no display: exit codes, what goes to
// standard output, and PS.json afterwards.
#include "clirun.h"
#include "platform/signature.h"
#include "support/signingkey.h"

#include <QRegularExpression>

namespace clitest {
namespace {

using testing_support::SigningKey;

const QString kMirrorPath = QStringLiteral("/mirror/PS.json");

struct CommandCase {
    const char* name;
    QStringList arguments;
    QByteArray atStart;                                     // PS.json; empty: none
    std::function<void(CommandLine&, TestServer&)> arrange; // none: the release as it stands
    int code;
    QString out;
    QByteArray after = {}; // PS.json afterwards; empty: as it was
    QString errFragment = {};
    int manifestRequests = -1; // how often the manifest was asked for; -1: whatever
    friend void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }
};

class Commands : public CommandLine, public ::testing::WithParamInterface<CommandCase> {
public:
    using CommandLine::extraEnv;
    using CommandLine::manifestBody;
    using CommandLine::package;
    using CommandLine::sha256;
};

TEST_P(Commands, ExitCodeOutputAndPsJson) {
    const CommandCase& c = GetParam();
    if (!c.atStart.isEmpty()) {
        ASSERT_TRUE(placeRegistry(c.atStart));
    }
    serve();
    if (c.arrange) {
        c.arrange(*this, server);
    }
    const Ran ran = run(c.arguments);
    EXPECT_EQ(ran.code, c.code) << ran.err.toStdString();
    EXPECT_EQ(ran.out, QString(c.out).replace("<plugins>", pluginsPath())) << ran.err.toStdString();
    EXPECT_EQ(readFile(psJsonPath()), c.after.isEmpty() ? c.atStart : c.after);
    if (!c.errFragment.isEmpty()) {
        EXPECT_TRUE(ran.err.contains(c.errFragment)) << ran.err.toStdString();
    }
    if (c.manifestRequests >= 0) {
        EXPECT_EQ(server.requestCount(kManifestPath), c.manifestRequests);
    }
    if (c.code == 1) {
        // One line says why, and where the log is.
        EXPECT_EQ(ran.err.count(QStringLiteral("Failed: ")), 1) << ran.err.toStdString();
        EXPECT_TRUE(ran.err.contains(QDir::toNativeSeparators("Library/Logs/Velmar Assistant")))
            << ran.err.toStdString();
    }
}

const QByteArray kMine110 = mineAt("1.1.0");
const QByteArray kNothing = registryOf({kOther});
const QByteArray kOlder = registryOf({kMine110, kOther});
const QByteArray kSame = registryOf({mineAt("1.2.0"), kOther});
const QByteArray kNewer = registryOf({mineAt("2.0.0"), kOther});
const QByteArray kDuplicates = registryOf({mineAt("1.0.0"), kOther, kMine110});
const QByteArray kOneNewEnough = registryOf({mineAt("1.0.0"), mineAt("1.2.5")});
const QByteArray kIncomparable = registryOf({mineAt("1.2.0-beta"), kOther});
const QByteArray kCorrupt = R"({"plugins":[{"pluginId":)";
const QByteArray kInstalled = registryOf({kOther, kMine});
const QByteArray kUpdated = registryOf({kMine, kOther});
// A version that holds a line break and what looks like another answer.
// (Its folder is an ordinary one, which every file system can hold.)
const QByteArray kForgedLine = registryOf(
    {QByteArray(mineAt("1.1.0"))
         .replace(R"("versionString":"1.1.0")", R"("versionString":"1.1.0\nregistered: 9.9.9")"),
     kOther});

void packageGone(CommandLine&, TestServer& routes) {
    routes.route(kPackagePath, HttpReply::withStatus(404, "<html>gone</html>"));
}
void manifestGone(CommandLine&, TestServer& routes) {
    routes.route(kManifestPath, HttpReply::withStatus(404, "<html>gone</html>"));
}
const QString kStatusOlder = QStringLiteral("registered: 1.1.0\navailable: 1.2.0\n");
const QString kOfflineOlder = QStringLiteral("registered: 1.1.0\navailable: unknown (--offline)\n");
const QString kOfflineNone = QStringLiteral("registered: none\navailable: unknown (--offline)\n");
// What a cleanup tool or a sync client does to a registered release.
std::function<void(CommandLine&, TestServer&)> folderGone(const char* version) {
    return [version](CommandLine& test, TestServer&) {
        ASSERT_TRUE(QDir(test.folderOf(QString::fromLatin1(version))).removeRecursively());
    };
}
const QString kOfflineSameGone =
    QStringLiteral("registered: 1.2.0\navailable: unknown (--offline)\n"
                   "damaged: the folder <plugins>/External/com.velmar.ps_1.2.0 is missing\n");
QStringList minimum(const char* version) {
    return {"--status", "--offline", "--minimum", version};
}

INSTANTIATE_TEST_SUITE_P(
    Table, Commands,
    ::testing::Values(
        // --install
        CommandCase{"InstallNothingRegistered",
                    {"--install"},
                    kNothing,
                    {},
                    0,
                    "Installed 1.2.0\n",
                    kInstalled},
        CommandCase{
            "InstallOverOlder", {"--install"}, kOlder, {}, 0, "Updated to 1.2.0\n", kUpdated},
        CommandCase{
            "InstallSame", {"--install"}, kSame, {}, 0, "Nothing to do: 1.2.0 is registered\n"},
        CommandCase{"InstallBelowNewer",
                    {"--install"},
                    kNewer,
                    {},
                    0,
                    "Nothing to do: 2.0.0 is registered\n"},
        CommandCase{"InstallOverDuplicates",
                    {"--install"},
                    kDuplicates,
                    {},
                    0,
                    "Updated to 1.2.0\n",
                    kUpdated},
        CommandCase{"InstallPackageNotFound",
                    {"--install"},
                    kNothing,
                    packageGone,
                    1,
                    "",
                    {},
                    "Failed: Not Found"},
        // Registered, but its files are gone: Photoshop loads nothing, so --install repairs.
        CommandCase{"InstallRepairsAFolderGone",
                    {"--install"},
                    kSame,
                    folderGone("1.2.0"),
                    0,
                    "Repaired 1.2.0\n",
                    kUpdated},
        CommandCase{"InstallRepairsWithTheNewerRelease",
                    {"--install"},
                    kOlder,
                    folderGone("1.1.0"),
                    0,
                    "Repaired by installing 1.2.0\n",
                    kUpdated},
        CommandCase{"InstallDamagedAndTheManifestOffersOlder",
                    {"--install"},
                    kNewer,
                    folderGone("2.0.0"),
                    1,
                    "",
                    {},
                    "no release to repair it with"},
        CommandCase{
            "InstallCorruptPsJson", {"--install"}, kCorrupt, {}, 1, "", {}, "could not be read"},
        CommandCase{
            "InstallNoFile", {"--install"}, {}, {}, 0, "Installed 1.2.0\n", registryOf({kMine})},
        // --uninstall needs only the id the build knows: no manifest is read.
        CommandCase{
            "UninstallOlder", {"--uninstall"}, kOlder, {}, 0, "Uninstalled\n", kNothing, {}, 0},
        CommandCase{"UninstallNothingRegistered",
                    {"--uninstall"},
                    kNothing,
                    {},
                    0,
                    "Nothing to do: the plug-in is not registered\n",
                    {},
                    {},
                    0},
        CommandCase{"UninstallDuplicates",
                    {"--uninstall"},
                    kDuplicates,
                    {},
                    0,
                    "Uninstalled\n",
                    kNothing,
                    {},
                    0},
        CommandCase{"UninstallWithoutManifest",
                    {"--uninstall"},
                    kOlder,
                    manifestGone,
                    0,
                    "Uninstalled\n",
                    kNothing,
                    {},
                    0},
        CommandCase{"UninstallCorruptPsJson", {"--uninstall"}, kCorrupt, {}, 1, "", {}},
        // --status
        CommandCase{"StatusNothingRegistered",
                    {"--status"},
                    kNothing,
                    {},
                    11,
                    "registered: none\navailable: 1.2.0\n"},
        CommandCase{"StatusOlder", {"--status"}, kOlder, {}, 10, kStatusOlder},
        CommandCase{
            "StatusSame", {"--status"}, kSame, {}, 0, "registered: 1.2.0\navailable: 1.2.0\n"},
        CommandCase{
            "StatusNewer", {"--status"}, kNewer, {}, 0, "registered: 2.0.0\navailable: 1.2.0\n"},
        CommandCase{"StatusDuplicates", {"--status"}, kDuplicates, {}, 10, kStatusOlder},
        CommandCase{"StatusManifestUnreadable",
                    {"--status"},
                    kOlder,
                    manifestGone,
                    0,
                    "registered: 1.1.0\navailable: unknown (The plug-in's release information "
                    "could not be loaded: Not Found)\n"},
        CommandCase{"StatusOffline",
                    {"--status", "--offline"},
                    kOlder,
                    manifestGone,
                    0,
                    kOfflineOlder,
                    {},
                    {},
                    0},
        CommandCase{"StatusOfflineNothingRegistered",
                    {"--status", "--offline"},
                    kNothing,
                    {},
                    11,
                    kOfflineNone},
        CommandCase{"StatusJson",
                    {"--status", "--json"},
                    kOlder,
                    {},
                    10,
                    R"({"pluginId":"com.velmar.ps","registered":"1.1.0","available":"1.2.0",)"
                    R"("updateAvailable":true,"damaged":false,"missingFiles":0,"minimum":null,)"
                    R"("command":"status","result":null,)"
                    R"("exitCode":10,"error":null})"
                    "\n"},
        CommandCase{"StatusJsonOfflineNothing",
                    {"--status", "--json", "--offline"},
                    kNothing,
                    {},
                    11,
                    R"({"pluginId":"com.velmar.ps","registered":null,"available":null,)"
                    R"("updateAvailable":false,"damaged":false,"missingFiles":0,"minimum":null,)"
                    R"("command":"status","result":null,)"
                    R"("exitCode":11,"error":null})"
                    "\n"},
        CommandCase{"StatusDamaged",
                    {"--status", "--offline"},
                    kSame,
                    folderGone("1.2.0"),
                    12,
                    kOfflineSameGone},
        CommandCase{"StatusDamagedBeforeAnUpdate",
                    {"--status"},
                    kOlder,
                    folderGone("1.1.0"),
                    12,
                    "registered: 1.1.0\navailable: 1.2.0\n"
                    "damaged: the folder <plugins>/External/com.velmar.ps_1.1.0 is missing\n"},
        CommandCase{"StatusJsonDamaged",
                    {"--status", "--json", "--offline"},
                    kSame,
                    folderGone("1.2.0"),
                    12,
                    R"({"pluginId":"com.velmar.ps","registered":"1.2.0","available":null,)"
                    R"("updateAvailable":false,"damaged":true,"missingFiles":1,"minimum":null,)"
                    R"("command":"status","result":null,"exitCode":12,"error":null})"
                    "\n"},
        CommandCase{"StatusCorruptPsJson", {"--status"}, kCorrupt, {}, 1, "", {}},
        // A value from PS.json is one line of the answer, whatever it holds.
        CommandCase{"StatusVersionWithLineBreak",
                    {"--status", "--offline"},
                    kForgedLine,
                    {},
                    0,
                    "registered: 1.1.0\\nregistered: 9.9.9\navailable: unknown (--offline)\n"},
        // --minimum: the release a detection rule asks for, without the network.
        CommandCase{"MinimumNothingRegistered", minimum("1.2.0"), kNothing, {}, 11, kOfflineNone},
        CommandCase{"MinimumOlder", minimum("1.2.0"), kOlder, {}, 10, kOfflineOlder},
        CommandCase{"MinimumSame",
                    minimum("1.2"),
                    kSame,
                    {},
                    0,
                    "registered: 1.2.0\navailable: unknown (--offline)\n"},
        // A release whose files are gone is not there for a detection rule either.
        CommandCase{"MinimumDamaged", minimum("1.2.0"), kSame, folderGone("1.2.0"), 12,
                    kOfflineSameGone},
        CommandCase{"MinimumMetByAnIntactOlderOne", minimum("1.0.0"), kOneNewEnough,
                    folderGone("1.2.5"), 0,
                    "registered: 1.2.5\navailable: unknown (--offline)\n"
                    "damaged: the folder <plugins>/External/com.velmar.ps_1.2.5 is missing\n"},
        CommandCase{"MinimumNewer",
                    minimum("1.2.0"),
                    kNewer,
                    {},
                    0,
                    "registered: 2.0.0\navailable: unknown (--offline)\n"},
        CommandCase{"MinimumOneOfDuplicatesNewEnough",
                    minimum("1.2.0"),
                    kOneNewEnough,
                    {},
                    0,
                    "registered: 1.2.5\navailable: unknown (--offline)\n"},
        // --install leaves a release it cannot compare alone, so detection counts it.
        CommandCase{"MinimumIncomparable",
                    minimum("1.2.0"),
                    kIncomparable,
                    {},
                    0,
                    "registered: 1.2.0-beta\navailable: unknown (--offline)\n"},
        // The minimum decides, not the manifest's newer release.
        CommandCase{"MinimumOnlineDecidesOverTheManifest",
                    {"--status", "--minimum", "1.1.0"},
                    kOlder,
                    {},
                    0,
                    kStatusOlder},
        CommandCase{"MinimumNotAVersion",
                    minimum("1.2.x"),
                    kOlder,
                    {},
                    2,
                    "",
                    {},
                    "--minimum takes a version"},
        CommandCase{"MinimumWithoutStatus",
                    {"--install", "--minimum", "1.2.0"},
                    kNothing,
                    {},
                    2,
                    "",
                    {},
                    "--status only"},
        // the command line itself
        CommandCase{"UnknownOption", {"--instal"}, kNothing, {}, 2, "", {}, "Unknown option"},
        CommandCase{
            "TwoCommands", {"--install", "--status"}, kNothing, {}, 2, "", {}, "Give one of"},
        CommandCase{"OfflineWithoutStatus",
                    {"--install", "--offline"},
                    kNothing,
                    {},
                    2,
                    "",
                    {},
                    "--status only"},
        CommandCase{"NoCommand", {}, kNothing, {}, 2, "", {}, "Give one of"},
        CommandCase{"TimeoutNotANumber",
                    {"--status", "--timeout", "soon"},
                    kNothing,
                    {},
                    2,
                    "",
                    {},
                    "--timeout takes a number"},
        CommandCase{"TimeoutZero",
                    {"--status", "--timeout", "0"},
                    kNothing,
                    {},
                    2,
                    "",
                    {},
                    "--timeout takes a number"},
        CommandCase{"PlainHttpMirror",
                    {"--install", "--manifest", "http://127.0.0.1:1/m.json"},
                    kNothing,
                    {},
                    2,
                    "",
                    {},
                    "https://"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// --json: one object on standard output however the command ends, its members always the same.
struct JsonCase {
    const char* name;
    QStringList arguments;
    QByteArray atStart;
    int code;
    QString result; // the "result" member; empty: null
    QString error;  // a fragment of the "error" member; empty: null
    friend void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }
};

class JsonOnEveryEnd : public CommandLine, public ::testing::WithParamInterface<JsonCase> {};

TEST_P(JsonOnEveryEnd, PrintsOneObjectWithTheExitCodeAndTheReason) {
    const JsonCase& c = GetParam();
    if (!c.atStart.isEmpty()) {
        ASSERT_TRUE(placeRegistry(c.atStart));
    }
    serve();
    const Ran ran = run(c.arguments);
    EXPECT_EQ(ran.code, c.code) << ran.err.toStdString();
    const std::optional<QJsonObject> object = onlyJsonObject(ran.out);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->keys(),
              QStringList({"available", "command", "damaged", "error", "exitCode", "minimum",
                           "missingFiles", "pluginId", "registered", "result", "updateAvailable"}));
    EXPECT_EQ(object->value("exitCode").toInt(-1), c.code);
    if (c.result.isEmpty()) {
        EXPECT_TRUE(object->value("result").isNull());
    } else {
        EXPECT_EQ(object->value("result").toString(), c.result);
    }
    if (c.error.isEmpty()) {
        EXPECT_TRUE(object->value("error").isNull()) << ran.out.toStdString();
    } else {
        EXPECT_TRUE(object->value("error").toString().contains(c.error)) << ran.out.toStdString();
        // The reason on standard error too, for the people reading a management tool's log.
        EXPECT_TRUE(ran.err.contains(c.error)) << ran.err.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonOnEveryEnd,
    ::testing::Values(
        JsonCase{"Installed", {"--install", "--json"}, kNothing, 0, "installed", {}},
        JsonCase{"Updated", {"--install", "--json"}, kOlder, 0, "updated", {}},
        JsonCase{"NothingToDo", {"--install", "--json"}, kSame, 0, "nothing to do", {}},
        JsonCase{"Uninstalled", {"--uninstall", "--json"}, kOlder, 0, "uninstalled", {}},
        JsonCase{"FailedToRead", {"--install", "--json"}, kCorrupt, 1, {}, "could not be read"},
        JsonCase{
            "StatusFailedToRead", {"--status", "--json"}, kCorrupt, 1, {}, "could not be read"},
        JsonCase{"NotUnderstood",
                 {"--status", "--json", "--frobnicate"},
                 kNothing,
                 2,
                 {},
                 "Unknown option"},
        JsonCase{"BadMinimum",
                 {"--status", "--json", "--minimum", "x"},
                 kNothing,
                 2,
                 {},
                 "--minimum takes a version"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// A mirror can serve the release, never change what gets installed: the maker's signature
// still decides.
TEST_F(CommandLine, AMirrorServesOnlyWhatTheMakerSigned) {
    if (!server.secure()) {
        GTEST_SKIP() << "needs an HTTPS server: --manifest takes only https addresses";
    }
    ASSERT_TRUE(placeRegistry(kNothing));
    serve();
    const SigningKey maker;
    extraEnv.insert("VELMAR_RELEASE_PUBLIC_KEY", maker.publicKey());
    server.route(kMirrorPath, HttpReply::ok(manifestBody(), "application/json"));
    const QStringList arguments = {"--install", "--manifest", server.url(kMirrorPath).toString()};

    Ran ran = run(arguments);
    EXPECT_EQ(ran.code, 1);
    EXPECT_TRUE(ran.err.contains("not signed by the plug-in's maker")) << ran.err.toStdString();
    EXPECT_EQ(readFile(psJsonPath()), kNothing);
    EXPECT_EQ(server.requestCount(kPackagePath), 0);
    EXPECT_EQ(server.requestCount(kManifestPath), 0) << "the mirror, not the built-in address";

    const QString signature = maker.sign(releaseSignedBytes(
        QStringLiteral("com.velmar.ps"), QStringLiteral("1.2.0"), QString::fromLatin1(sha256())));
    server.route(kMirrorPath, HttpReply::ok(manifestBody(signature), "application/json"));
    ran = run(arguments);
    EXPECT_EQ(ran.code, 0) << ran.err.toStdString();
    EXPECT_EQ(ran.out, "Installed 1.2.0\n");
    EXPECT_EQ(readFile(psJsonPath()), kInstalled);
}

// Scripts written for the window's program keep working: it takes the same commands.
struct WindowProgramCase {
    const char* name;
    QStringList arguments;
    int code;
    QString out; // empty: the help text
    friend void PrintTo(const WindowProgramCase& c, std::ostream* os) { *os << c.name; }
};

class WindowProgramCommands : public CommandLine,
                              public ::testing::WithParamInterface<WindowProgramCase> {};

TEST_P(WindowProgramCommands, AnswerAsTheConsoleProgramDoes) {
    const WindowProgramCase& c = GetParam();
    ASSERT_TRUE(placeRegistry(kOlder));
    serve();
    const Ran ran = run(c.arguments, kWindowProgram);
    EXPECT_EQ(ran.code, c.code) << ran.err.toStdString();
    if (c.out.isEmpty()) {
        EXPECT_TRUE(ran.out.contains("Exit codes:")) << ran.out.toStdString();
    } else {
        EXPECT_EQ(ran.out, c.out) << ran.err.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowProgramCommands,
    ::testing::Values(
        WindowProgramCase{"StatusOffline", {"--status", "--offline"}, 0, kOfflineOlder},
        WindowProgramCase{"Install", {"--install"}, 0, "Updated to 1.2.0\n"},
        WindowProgramCase{"Help", {"-h"}, 0, {}},
        WindowProgramCase{"Version", {"--version"}, 0, "Velmar Assistant " VELMAR_VERSION "\n"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// --help lists the exit codes and only options that work: each one it names is taken.
TEST_F(CommandLine, HelpListsOnlyOptionsThatWork) {
    serve();
    const Ran help = run({"--help"});
    EXPECT_EQ(help.code, 0);
    for (const char* line : {"Exit codes:", "  10  --status: registered",
                             "  11  --status: not registered", "  4   refused"}) {
        EXPECT_TRUE(help.out.contains(QString::fromLatin1(line))) << line;
    }
    QStringList options;
    auto matches = QRegularExpression(QStringLiteral("^\\s+(?:-\\w, )?(--[a-z-]+)( <\\w+>)?"),
                                      QRegularExpression::MultilineOption)
                       .globalMatch(help.out);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        options.append(match.captured(1) +
                       (match.captured(2).isEmpty() ? QString() : QStringLiteral("=1")));
    }
    for (const char* expected :
         {"--install", "--uninstall", "--status", "--offline", "--json", "--minimum=1",
          "--manifest=1", "--timeout=1", "--help", "--version"}) {
        EXPECT_TRUE(options.contains(QString::fromLatin1(expected))) << expected;
    }
    for (const QString& option : options) {
        const Ran ran = run({option});
        EXPECT_FALSE(ran.err.contains(QStringLiteral("Unknown option")))
            << option.toStdString() << ": " << ran.err.toStdString();
    }
    const Ran version = run({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, QStringLiteral("Velmar Assistant %1\n").arg(VELMAR_VERSION));
}

} // namespace
} // namespace clitest
