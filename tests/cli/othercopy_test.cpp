// Commands beside the person's window or another command, and what the window's program does
// with arguments that are not its own. Through the real programs.
#include "clirun.h"

namespace clitest {
namespace {

// What a copy logs when another one knocked to bring its window forward.
const QString kKnocked = QStringLiteral("Another copy was started");

enum class Other { Window, Command };

struct BesideCase {
    const char* name;
    Other other;
    QStringList arguments;
    int code;
    QString out; // "{json}": one JSON object whose exitCode is `code`
    friend void PrintTo(const BesideCase& c, std::ostream* os) { *os << c.name; }
};

class BesideAnotherCopy : public CommandLine, public ::testing::WithParamInterface<BesideCase> {};

// Reading is never refused and touches nothing; a change waits for no one and changes nothing.
TEST_P(BesideAnotherCopy, ReadsAnswerChangesWaitAndNothingIsRaised) {
    const BesideCase& c = GetParam();
    const QByteArray atStart = registryOf({mineAt("1.1.0"), kOther});
    ASSERT_TRUE(placeRegistry(atStart));
    serve();
    QProcess other;
    bool release = false;
    if (c.other == Other::Window) {
        ASSERT_TRUE(start(other, {}, kWindowProgram));
        // The window's copy holds the lock once it has fetched the manifest.
        ASSERT_TRUE(waitUntil([&] { return server.requestCount(kManifestPath) > 0; }, 30000));
    } else {
        needScriptedBodies();
        if (IsSkipped()) {
            return;
        }
        HttpReply held = HttpReply::ok(package);
        held.body.prepend(BodyStep::waitUntil([&] { return release; }));
        server.route(kPackagePath, held);
        ASSERT_TRUE(start(other, {QStringLiteral("--install")}, kCliProgram));
        ASSERT_TRUE(waitUntil([&] { return server.requestCount(kPackagePath) > 0; }, 30000));
    }

    const Ran ran = run(c.arguments);
    EXPECT_EQ(ran.code, c.code) << ran.err.toStdString();
    if (c.out == QLatin1String("{json}")) {
        const std::optional<QJsonObject> object = onlyJsonObject(ran.out);
        ASSERT_TRUE(object);
        EXPECT_EQ(object->value("exitCode").toInt(-1), c.code);
        EXPECT_EQ(object->value("registered").toString(), "1.1.0");
    } else {
        EXPECT_EQ(ran.out, c.out) << ran.err.toStdString();
    }
    if (c.code == 3) {
        EXPECT_TRUE(ran.err.contains("Another copy")) << ran.err.toStdString();
        EXPECT_EQ(readFile(psJsonPath()), atStart);
    }
    release = true;
    if (c.other == Other::Command) {
        // The other command is undisturbed and finishes its own change.
        EXPECT_TRUE(waitUntil([&] { return other.state() == QProcess::NotRunning; }, 60000));
        EXPECT_EQ(other.exitCode(), 0) << other.readAllStandardError().toStdString();
    }
    endProcess(other);
    // Nobody knocked: the window was not brought forward (the other copy logs every knock).
    EXPECT_FALSE(readFile(logPath()).contains(kKnocked.toUtf8()));
}

const QString kOffline = QStringLiteral("registered: 1.1.0\navailable: unknown (--offline)\n");

INSTANTIATE_TEST_SUITE_P(
    Table, BesideAnotherCopy,
    ::testing::Values(
        BesideCase{"WindowStatusOffline", Other::Window, {"--status", "--offline"}, 0, kOffline},
        BesideCase{"WindowStatusOfflineJson",
                   Other::Window,
                   {"--status", "--offline", "--json"},
                   0,
                   "{json}"},
        BesideCase{"WindowStatusOnline",
                   Other::Window,
                   {"--status"},
                   10,
                   "registered: 1.1.0\navailable: 1.2.0\n"},
        BesideCase{"WindowInstall", Other::Window, {"--install"}, 3, ""},
        BesideCase{"WindowUninstall", Other::Window, {"--uninstall"}, 3, ""},
        BesideCase{"CommandStatusOffline", Other::Command, {"--status", "--offline"}, 0, kOffline},
        BesideCase{"CommandStatusOfflineJson",
                   Other::Command,
                   {"--status", "--offline", "--json"},
                   0,
                   "{json}"},
        BesideCase{"CommandInstall", Other::Command, {"--install"}, 3, ""}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// Arguments that are not the program's own open the window, as none do: the Finder's first start
// of a downloaded program adds -psn_0_<n>, file managers add what they add.
struct ArgumentCase {
    const char* name;
    QStringList arguments;
    friend void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }
};

class WindowProgramArguments : public CommandLine,
                               public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(WindowProgramArguments, OpenTheWindow) {
    ASSERT_TRUE(placeRegistry(registryOf({kOther})));
    serve();
    QProcess window;
    ASSERT_TRUE(start(window, GetParam().arguments, kWindowProgram));
    // The window's start-up fetches the manifest; a command line would have ended with usage.
    EXPECT_TRUE(waitUntil(
        [&] {
            return server.requestCount(kManifestPath) > 0 || window.state() == QProcess::NotRunning;
        },
        30000));
    EXPECT_EQ(window.state(), QProcess::Running) << "ended with " << window.exitCode() << ": "
                                                 << window.readAllStandardError().toStdString();
    EXPECT_GT(server.requestCount(kManifestPath), 0);
    endProcess(window);
    EXPECT_FALSE(window.readAllStandardError().contains("Usage:"));
}

INSTANTIATE_TEST_SUITE_P(Table, WindowProgramArguments,
                         ::testing::Values(ArgumentCase{"None", {}},
                                           ArgumentCase{"FinderProcessSerialNumber",
                                                        {"-psn_0_1234567"}},
                                           ArgumentCase{"UnknownOption", {"--frobnicate"}},
                                           ArgumentCase{"AFile", {"/tmp/somewhere/velmar.ccx"}}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// The other way round: a window started while a command runs ends as a second copy does, before
// it fetches anything, and the command goes on.
TEST_F(CommandLine, AWindowStartedDuringACommandEndsAsASecondCopy) {
    needScriptedBodies();
    if (IsSkipped()) {
        return;
    }
    ASSERT_TRUE(placeRegistry(registryOf({kOther})));
    serve();
    bool windowEnded = false;
    HttpReply held = HttpReply::ok(package);
    held.body.prepend(BodyStep::waitUntil([&] { return windowEnded; }));
    server.route(kPackagePath, held);
    QProcess command;
    ASSERT_TRUE(start(command, {QStringLiteral("--install")}, kCliProgram));
    ASSERT_TRUE(waitUntil([&] { return server.requestCount(kPackagePath) > 0; }, 30000));

    QProcess window;
    ASSERT_TRUE(start(window, {}, kWindowProgram));
    EXPECT_TRUE(waitUntil([&] { return window.state() == QProcess::NotRunning; }, 30000));
    windowEnded = true;
    EXPECT_EQ(window.exitCode(), 0);
    EXPECT_EQ(server.requestCount(kManifestPath), 1) << "the window fetched nothing";

    ASSERT_TRUE(waitUntil([&] { return command.state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(command.exitCode(), 0) << command.readAllStandardError().toStdString();
    Ran ran;
    collect(command, ran);
    EXPECT_EQ(ran.out, "Installed 1.2.0\n");
    EXPECT_EQ(readFile(psJsonPath()), registryOf({kOther, kMine}));
    endProcess(window);
}

} // namespace
} // namespace clitest
