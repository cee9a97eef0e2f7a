// Only a person, in their own home: a HOME that is not the running user's (root's, after
// `sudo -u` without -H), or that does not exist, is refused before anything is read or made.
// Through the real console program; Windows takes the profile from the account instead.
#include "clirun.h"

namespace clitest {
namespace {

struct HomeCase {
    const char* name;
    // The HOME given, from the test's own home folder; empty: unset.
    std::function<QString(const QString& own)> home;
    int code;
    const char* says; // part of the refusal; empty when the command runs
    friend void PrintTo(const HomeCase& c, std::ostream* os) { *os << c.name; }
};

class HomeRule : public CommandLine, public ::testing::WithParamInterface<HomeCase> {};

TEST_P(HomeRule, RefusesAHomeThatIsNotThePersonsOwnAndMakesNothing) {
#if defined(Q_OS_WIN)
    GTEST_SKIP() << "Windows takes the profile from the account's known folders, not from HOME";
#else
    const HomeCase& c = GetParam();
    ASSERT_TRUE(placeRegistry(registryOf({kOther})));
    serve();
    const QString given = c.home(home.path());
    const bool existed = !given.isEmpty() && QFileInfo::exists(given);
    QProcessEnvironment env = environment();
    if (given.isEmpty()) {
        env.remove("HOME");
    } else {
        env.insert("HOME", given);
    }
    for (const QStringList& arguments :
         {QStringList{"--install"}, QStringList{"--status", "--offline", "--json"}}) {
        const Ran ran = runProgram(kCliProgram, env, arguments);
        if (c.code != 4) {
            EXPECT_NE(ran.code, 4) << ran.err.toStdString();
            continue;
        }
        EXPECT_EQ(ran.code, 4) << ran.err.toStdString();
        EXPECT_TRUE(ran.err.contains(QString::fromLatin1(c.says))) << ran.err.toStdString();
        // How to run it right: as the person, with the person's home.
        EXPECT_TRUE(ran.err.contains("sudo -H -u")) << ran.err.toStdString();
        if (arguments.contains("--json")) {
            const std::optional<QJsonObject> object = onlyJsonObject(ran.out);
            ASSERT_TRUE(object);
            EXPECT_EQ(object->value("exitCode").toInt(), 4);
        }
        EXPECT_EQ(server.requestCount(kManifestPath), 0);
        if (!given.isEmpty()) {
            EXPECT_EQ(QFileInfo::exists(given), existed) << "the missing home was made";
        }
    }
    EXPECT_EQ(readFile(psJsonPath()), registryOf(c.code == 4 ? QList<QByteArray>{kOther}
                                                             : QList<QByteArray>{kOther, kMine}));
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Table, HomeRule,
    ::testing::Values(
        // sudo -u without -H keeps root's HOME.
        HomeCase{"Roots", [](const QString&) { return QStringLiteral("/root"); }, 4,
                 "belongs to someone else"},
        HomeCase{"AnotherUsers", [](const QString&) { return QStringLiteral("/"); }, 4,
                 "belongs to someone else"},
        HomeCase{"Missing", [](const QString& own) { return own + "/gone/home"; }, 4,
                 "does not exist"},
        HomeCase{"AFile",
                 [](const QString& own) {
                     writeFile(own + "/a-file", "not a folder");
                     return own + "/a-file";
                 },
                 4, "is not a folder"},
        HomeCase{"Unset", [](const QString&) { return QString(); }, 4, "HOME is not set"},
        HomeCase{"ThePersonsOwn", [](const QString& own) { return own; }, 0, ""}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

} // namespace
} // namespace clitest
