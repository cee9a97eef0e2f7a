// The command line, through the real program with no display: exit codes, what goes to standard
// output, and PS.json afterwards.
#include "clirun.h"
#include "install/installfixture.h"
#include "platform/signature.h"
#include "support/process.h"
#include "support/signingkey.h"

#include <QProcess>
#include <QProcessEnvironment>

#if !defined(Q_OS_WIN)
#include <unistd.h>
#endif

namespace clitest {
namespace {

using installtest::kMine;
using installtest::kOther;
using installtest::readFile;
using installtest::registryOf;
using installtest::writeFile;
using testing_support::HttpReply;
using testing_support::HttpServer;
using testing_support::SigningKey;
using testing_support::waitUntil;

const QString kManifestPath = QStringLiteral("/apps/psx/77ee3966_PS.json");
const QString kMirrorPath = QStringLiteral("/mirror/PS.json");
const QString kPackagePath = QStringLiteral("/packages/velmar-1.2.0.ccx");

QByteArray mineAt(const char* version) {
    return QByteArray(R"({"hostMinVersion":"22.0.0","name":"Velmar",)"
                      R"("path":"$localPlugins/External/com.velmar.ps_)") +
           version + R"(","pluginId":"com.velmar.ps","status":"enabled","type":"uxp",)" +
           R"("versionString":")" + version + "\"}";
}

// A home of its own acting as macOS, the manifest and package on a loopback HTTPS server, and
// the program started with neither a display nor a platform plug-in named.
class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
#if !defined(Q_OS_WIN)
        if (::getuid() == 0) {
            GTEST_SKIP() << "runs as root, as whom the program rightly refuses every command "
                            "(scripts/test runs the tests as an unprivileged user)";
        }
#endif
    }
    QString psJsonPath() const {
        return home.path() + "/Library/Application Support/Adobe/UXP/PluginsInfo/v1/PS.json";
    }

    QByteArray manifestBody(const QString& signature = {}) const {
        QByteArray body =
            R"({"hostMinVersion":"23.0.0","name":"Velmar","pluginId":"com.velmar.ps",)"
            R"("versionString":"1.2.0","url":")" +
            server.url(kPackagePath).toEncoded() + R"(","sha256":")" + sha256() + "\"";
        if (!signature.isEmpty()) {
            body += R"(,"signature":")" + signature.toUtf8() + "\"";
        }
        return body + "}";
    }
    QByteArray sha256() const {
        return QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex();
    }
    void serve() {
        server.route(kManifestPath, HttpReply::ok(manifestBody(), "application/json"));
        server.route(kPackagePath, HttpReply::ok(package));
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = baseEnvironment();
        env.insert("HOME", home.path());
        env.insert("TMPDIR", tmp.path());
        env.insert("VELMAR_HOST_OS", "macos");
        env.insert("VELMAR_MANIFEST_URL", server.url(kManifestPath).toString());
        env.insert("VELMAR_CA_FILE", HttpServer::certificateFile());
        env.insert("VELMAR_PLUGIN_ID", "com.velmar.ps");
        for (auto it = extraEnv.cbegin(); it != extraEnv.cend(); ++it) {
            env.insert(it.key(), it.value());
        }
        return env;
    }

    // Runs the program to its end, serving requests meanwhile.
    Ran run(const QStringList& arguments) {
        return runProgram(environment(), arguments);
    }

    QTemporaryDir home;
    QTemporaryDir tmp;
    HttpServer server{HttpServer::secureWhereServable()};
    const QByteArray package = installtest::buildPackage();
    QMap<QString, QString> extraEnv;
};

struct CommandCase {
    const char* name;
    QStringList arguments;
    QByteArray atStart;                                     // PS.json; empty: none
    std::function<void(CommandLine&, HttpServer&)> arrange; // none: the release as it stands
    int code;
    QString out;
    QByteArray after = {}; // PS.json afterwards; empty: as it was
    QString errFragment = {};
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
    if (const auto problem = HttpServer::tlsServingProblem()) {
        GTEST_SKIP() << "needs a loopback HTTPS server: " << problem->toStdString();
    }
    if (!c.atStart.isEmpty()) {
        ASSERT_TRUE(writeFile(psJsonPath(), c.atStart));
    }
    serve();
    if (c.arrange) {
        c.arrange(*this, server);
    }
    const Ran ran = run(c.arguments);
    EXPECT_EQ(ran.code, c.code) << ran.err.toStdString();
    EXPECT_EQ(ran.out, c.out) << ran.err.toStdString();
    EXPECT_EQ(readFile(psJsonPath()), c.after.isEmpty() ? c.atStart : c.after);
    if (!c.errFragment.isEmpty()) {
        EXPECT_TRUE(ran.err.contains(c.errFragment)) << ran.err.toStdString();
    }
    if (c.code == 1) {
        // One line says why, and where the log is.
        EXPECT_EQ(ran.err.count(QStringLiteral("Failed: ")), 1) << ran.err.toStdString();
        EXPECT_TRUE(ran.err.contains(QStringLiteral("Library/Logs/Velmar Assistant")))
            << ran.err.toStdString();
    }
}

const QByteArray kMine110 = mineAt("1.1.0");
const QByteArray kNothing = registryOf({kOther});
const QByteArray kOlder = registryOf({kMine110, kOther});
const QByteArray kSame = registryOf({mineAt("1.2.0"), kOther});
const QByteArray kNewer = registryOf({mineAt("2.0.0"), kOther});
const QByteArray kDuplicates = registryOf({mineAt("1.0.0"), kOther, kMine110});
const QByteArray kCorrupt = R"({"plugins":[{"pluginId":)";
const QByteArray kInstalled = registryOf({kOther, kMine});
const QByteArray kUpdated = registryOf({kMine, kOther});

void packageGone(CommandLine&, HttpServer& routes) {
    routes.route(kPackagePath, HttpReply::withStatus(404, "<html>gone</html>"));
}
void manifestGone(CommandLine&, HttpServer& routes) {
    routes.route(kManifestPath, HttpReply::withStatus(404, "<html>gone</html>"));
}
const QString kStatusOlder = QStringLiteral("registered: 1.1.0\navailable: 1.2.0\n");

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
        CommandCase{
            "InstallCorruptPsJson", {"--install"}, kCorrupt, {}, 1, "", {}, "could not be read"},
        CommandCase{
            "InstallNoFile", {"--install"}, {}, {}, 0, "Installed 1.2.0\n", registryOf({kMine})},
        // --uninstall
        CommandCase{"UninstallOlder", {"--uninstall"}, kOlder, {}, 0, "Uninstalled\n", kNothing},
        CommandCase{"UninstallNothingRegistered",
                    {"--uninstall"},
                    kNothing,
                    {},
                    0,
                    "Nothing to do: the plug-in is not registered\n"},
        CommandCase{
            "UninstallDuplicates", {"--uninstall"}, kDuplicates, {}, 0, "Uninstalled\n", kNothing},
        CommandCase{"UninstallWithoutManifest",
                    {"--uninstall"},
                    kOlder,
                    manifestGone,
                    0,
                    "Uninstalled\n",
                    kNothing},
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
                    "registered: 1.1.0\navailable: unknown (--offline)\n"},
        CommandCase{"StatusOfflineNothingRegistered",
                    {"--status", "--offline"},
                    kNothing,
                    {},
                    11,
                    "registered: none\navailable: unknown (--offline)\n"},
        CommandCase{"StatusJson",
                    {"--status", "--json"},
                    kOlder,
                    {},
                    10,
                    R"({"pluginId":"com.velmar.ps","registered":"1.1.0","available":"1.2.0",)"
                    R"("updateAvailable":true})"
                    "\n"},
        CommandCase{"StatusJsonOfflineNothing",
                    {"--status", "--json", "--offline"},
                    kNothing,
                    {},
                    11,
                    R"({"pluginId":"com.velmar.ps","registered":null,"available":null,)"
                    R"("updateAvailable":false})"
                    "\n"},
        CommandCase{"StatusCorruptPsJson", {"--status"}, kCorrupt, {}, 1, "", {}},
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
        CommandCase{"PlainHttpMirror",
                    {"--install", "--manifest", "http://127.0.0.1:1/m.json"},
                    kNothing,
                    {},
                    2,
                    "",
                    {},
                    "https://"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// A mirror can serve the release, never change what gets installed: the maker's signature
// still decides.
TEST_F(CommandLine, AMirrorServesOnlyWhatTheMakerSigned) {
    if (const auto problem = HttpServer::tlsServingProblem()) {
        GTEST_SKIP() << "needs a loopback HTTPS server: " << problem->toStdString();
    }
    ASSERT_TRUE(writeFile(psJsonPath(), kNothing));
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

// While another copy runs (here the window, on the offscreen platform), a command does nothing.
TEST_F(CommandLine, AnotherCopyRunningMeansNothingDone) {
    if (const auto problem = HttpServer::tlsServingProblem()) {
        GTEST_SKIP() << "needs a loopback HTTPS server: " << problem->toStdString();
    }
    ASSERT_TRUE(writeFile(psJsonPath(), kNothing));
    serve();
    QProcess window;
    QProcessEnvironment env = environment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    window.setProcessEnvironment(env);
    ASSERT_TRUE(testing_support::startProcess(window, QStringLiteral(VELMAR_PROGRAM)));
    // The window's copy holds the lock once it has fetched the manifest.
    ASSERT_TRUE(waitUntil([&] { return server.requestCount(kManifestPath) > 0; }, 30000));

    const Ran ran = run({"--install"});
    window.kill();
    window.waitForFinished(10000);
    EXPECT_EQ(ran.code, 3) << ran.err.toStdString();
    EXPECT_TRUE(ran.out.isEmpty());
    EXPECT_TRUE(ran.err.contains("Another copy")) << ran.err.toStdString();
    EXPECT_EQ(readFile(psJsonPath()), kNothing);
    EXPECT_EQ(server.requestCount(kPackagePath), 0);
}

// And the other way round: a window started while a command runs ends as a second copy does,
// before it fetches anything, and the command goes on.
TEST_F(CommandLine, AWindowStartedDuringACommandEndsAsASecondCopy) {
    if (const auto problem = HttpServer::tlsServingProblem()) {
        GTEST_SKIP() << "needs a loopback HTTPS server: " << problem->toStdString();
    }
    ASSERT_TRUE(writeFile(psJsonPath(), kNothing));
    serve();
    bool windowEnded = false;
    HttpReply held = HttpReply::ok(package);
    held.body.prepend(testing_support::BodyStep::waitUntil([&] { return windowEnded; }));
    server.route(kPackagePath, held);
    QProcess command;
    command.setProcessEnvironment(environment());
    ASSERT_TRUE(testing_support::startProcess(command, QStringLiteral(VELMAR_PROGRAM),
                                              {QStringLiteral("--install")}));
    ASSERT_TRUE(waitUntil([&] { return server.requestCount(kPackagePath) > 0; }, 30000));

    QProcess window;
    QProcessEnvironment env = environment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    window.setProcessEnvironment(env);
    ASSERT_TRUE(testing_support::startProcess(window, QStringLiteral(VELMAR_PROGRAM)));
    EXPECT_TRUE(waitUntil([&] { return window.state() == QProcess::NotRunning; }, 30000));
    windowEnded = true;
    EXPECT_EQ(window.exitCode(), 0);
    EXPECT_EQ(server.requestCount(kManifestPath), 1) << "the window fetched nothing";

    ASSERT_TRUE(waitUntil([&] { return command.state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(command.exitCode(), 0) << command.readAllStandardError().toStdString();
    EXPECT_EQ(QString::fromUtf8(command.readAllStandardOutput()), "Installed 1.2.0\n");
    EXPECT_EQ(readFile(psJsonPath()), kInstalled);
}

TEST_F(CommandLine, HelpListsTheExitCodesAndVersionSaysWhichBuild) {
    const Ran help = run({"--help"});
    EXPECT_EQ(help.code, 0);
    for (const char* line : {"--install", "--uninstall", "--status", "--offline", "--json",
                             "--manifest <url>", "Exit codes:", "  10  --status: registered",
                             "  11  --status: not registered", "  4   refused"}) {
        EXPECT_TRUE(help.out.contains(QString::fromLatin1(line))) << line;
    }
    const Ran version = run({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, QStringLiteral("Velmar Assistant %1\n").arg(VELMAR_VERSION));
}

} // namespace
} // namespace clitest
