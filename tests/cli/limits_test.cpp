// Every command ends: at its time limit against a server that trickles or says nothing, at a
// signal, and a package that a killed run left is removed by the next one. Through the real
// console program.
#include "clirun.h"

#if !defined(Q_OS_WIN)
#include <csignal>
#endif

namespace clitest {
namespace {

// A body that comes one byte every half second: the idle time-out never fires.
HttpReply trickling(int bytes) {
    HttpReply reply;
    reply.contentLength = bytes;
    for (int i = 0; i < bytes; ++i) {
        reply.body.append(BodyStep::bytes(" "));
        reply.body.append(BodyStep::pause(500));
    }
    return reply;
}

HttpReply silent() {
    HttpReply reply;
    reply.contentLength = 1000;
    reply.body.append(BodyStep::stall());
    return reply;
}

struct LimitCase {
    const char* name;
    QStringList arguments;
    QString path; // what the server holds back
    std::function<HttpReply()> reply;
    friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
};

class TimeLimit : public CommandLine, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(TimeLimit, EndsAtTheLimitWithTheReasonAndLeavesNothing) {
    needScriptedBodies();
    if (IsSkipped()) {
        return;
    }
    const LimitCase& c = GetParam();
    const QByteArray atStart = registryOf({kOther});
    ASSERT_TRUE(placeRegistry(atStart));
    serve();
    server.route(c.path, c.reply());
    const Ran ran = run(c.arguments);
    EXPECT_EQ(ran.code, 1) << ran.err.toStdString();
    EXPECT_TRUE(ran.err.contains(QStringLiteral("Failed: did not finish within 4 s")))
        << ran.err.toStdString();
    // At the limit, by the run's own end: not at the idle time-out (60 s), not after the body
    // (minutes), not by the watchdog that ends a held process 15 s after the limit.
    EXPECT_GE(ran.milliseconds, 3800);
    EXPECT_LT(ran.milliseconds, 12000) << readFile(logPath()).toStdString();
    EXPECT_EQ(readFile(psJsonPath()), atStart);
    EXPECT_FALSE(QFileInfo::exists(packageInTmp())) << "the partial package stayed";
    EXPECT_TRUE(readFile(logPath()).contains("did not finish within 4 s"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimeLimit,
    ::testing::Values(
        LimitCase{"StatusTricklingManifest",
                  {"--status", "--timeout", "4"},
                  kManifestPath,
                  [] { return trickling(100000); }},
        LimitCase{"StatusSilentManifest", {"--status", "--timeout", "4"}, kManifestPath, silent},
        LimitCase{"InstallTricklingPackage",
                  {"--install", "--timeout", "4"},
                  kPackagePath,
                  [] { return trickling(100000); }},
        LimitCase{"InstallSilentPackage", {"--install", "--timeout", "4"}, kPackagePath, silent}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

#if !defined(Q_OS_WIN)
struct SignalCase {
    const char* name;
    int number;
    const char* named;
    friend void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }
};

class Interrupted : public CommandLine, public ::testing::WithParamInterface<SignalCase> {};

// Ctrl-C and a management tool's stop end the download, remove the partial package, leave PS.json
// as it was, and say so on standard error and in the log.
TEST_P(Interrupted, DuringTheDownloadLeavesNothingBehind) {
    needScriptedBodies();
    if (IsSkipped()) {
        return;
    }
    const SignalCase& c = GetParam();
    const QByteArray atStart = registryOf({kOther});
    ASSERT_TRUE(placeRegistry(atStart));
    serve();
    HttpReply held = HttpReply::ok(package);
    const qsizetype half = package.size() / 2;
    held.body = {BodyStep::bytes(package.left(half)), BodyStep::stall()};
    held.contentLength = package.size();
    server.route(kPackagePath, held);
    QProcess command;
    ASSERT_TRUE(start(command, {QStringLiteral("--install")}, kCliProgram));
    ASSERT_TRUE(waitUntil([&] { return server.local()->bytesServed() >= half; }, 30000))
        << "the download never began";
    // The package file is there once the first chunk came in.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(packageInTmp()); }, 10000));

    ::kill(static_cast<pid_t>(command.processId()), c.number);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(waitUntil([&] { return command.state() == QProcess::NotRunning; }, 30000));
    // By the run's own end, not by the watchdog that ends a held process 15 s later.
    EXPECT_LT(clock.elapsed(), 10000) << readFile(logPath()).toStdString();
    Ran ran;
    collect(command, ran);
    EXPECT_EQ(ran.code, 1) << ran.err.toStdString();
    const QString reason = QStringLiteral("stopped by %1 before it finished").arg(c.named);
    EXPECT_TRUE(ran.err.contains(reason)) << ran.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(packageInTmp()));
    EXPECT_EQ(readFile(psJsonPath()), atStart);
    EXPECT_TRUE(readFile(logPath()).contains(reason.toUtf8()));
}

INSTANTIATE_TEST_SUITE_P(Table, Interrupted,
                         ::testing::Values(SignalCase{"CtrlC", SIGINT, "Ctrl-C (SIGINT)"},
                                           SignalCase{"Terminate", SIGTERM, "SIGTERM"}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });
#endif

// A run that was killed (nothing can clean up after SIGKILL or TerminateProcess) leaves its
// package; the next run that may change things removes it. A reading beside a running copy
// must not: that copy may be downloading into it.
TEST_F(CommandLine, AKilledRunsPackageGoesWithTheNextChange) {
    ASSERT_TRUE(placeRegistry(registryOf({kOther})));
    serve();
    ASSERT_TRUE(writeFile(packageInTmp(), "half a package"));

    Ran ran = run({"--status", "--offline"});
    EXPECT_EQ(ran.code, 11) << ran.err.toStdString();
    EXPECT_TRUE(QFileInfo::exists(packageInTmp())) << "--status removed another copy's package";

    ran = run({"--uninstall"});
    EXPECT_EQ(ran.code, 0) << ran.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(packageInTmp()));
    EXPECT_TRUE(readFile(logPath()).contains("Removed the package an earlier run left behind"));
}

} // namespace
} // namespace clitest
