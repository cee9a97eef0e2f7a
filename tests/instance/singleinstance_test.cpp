#include "core/singleinstance.h"
#include "support/httpserver.h"
#include "support/process.h"
#include "support/wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#ifndef VELMAR_PROGRAM
#error "VELMAR_PROGRAM must name the program's executable"
#endif

namespace {
using testing_support::HttpReply;
using testing_support::HttpServer;
using testing_support::waitUntil;

// Copies of the real program in a sandbox of their own (HOME and TMPDIR inside a temporary
// folder), acting as macOS on the offscreen platform, fetching their manifest from a loopback
// server: each copy that gets as far as its start-up asks for the manifest once.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_sandbox.isValid());
        ASSERT_TRUE(QDir(m_sandbox.path()).mkpath(QStringLiteral("home")));
        ASSERT_TRUE(QDir(m_sandbox.path()).mkpath(QStringLiteral("tmp")));
        m_server.route(QStringLiteral("/manifest.json"),
                       HttpReply::ok(R"({"hostMinVersion":"23.0.0","name":"Velmar",)"
                                     R"("pluginId":"com.velmar.panel","versionString":"1.0.0",)"
                                     R"("url":"https://127.0.0.1:1/velmar.ccx"})",
                                     "application/json"));
    }
    void TearDown() override {
        for (const auto& copy : m_copies) {
            if (copy->state() != QProcess::NotRunning) {
                copy->kill();
                copy->waitForFinished(5000);
            }
        }
    }

    // Each copy's temporary folder is `temp`, or the sandbox's own.
    QProcess& start(const QString& temp = {}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), m_sandbox.filePath(QStringLiteral("home")));
        const QString tempFolder =
            temp.isEmpty() ? m_sandbox.filePath(QStringLiteral("tmp")) : temp;
        environment.insert(QStringLiteral("TMPDIR"), tempFolder);
        environment.insert(QStringLiteral("TEMP"), tempFolder);
        environment.insert(QStringLiteral("TMP"), tempFolder);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("VELMAR_HOST_OS"), QStringLiteral("macos"));
        environment.insert(QStringLiteral("VELMAR_MANIFEST_URL"),
                           m_server.url(QStringLiteral("/manifest.json")).toString());
        environment.insert(QStringLiteral("VELMAR_CA_FILE"), HttpServer::certificateFile());
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=true"));
        // A Windows program without a console otherwise writes its messages to the debugger.
        environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        auto copy = std::make_unique<QProcess>();
        copy->setProcessEnvironment(environment);
        EXPECT_TRUE(testing_support::startProcess(*copy, QStringLiteral(VELMAR_PROGRAM)))
            << "refused twice: " << copy->errorString().toStdString();
        m_copies.push_back(std::move(copy));
        return *m_copies.back();
    }

    qsizetype manifestRequests() const { return m_server.requests().size(); }

    static bool exitedQuietly(const QProcess& copy) {
        return copy.state() == QProcess::NotRunning && copy.exitStatus() == QProcess::NormalExit &&
               copy.exitCode() == 0;
    }
    // The copy went on to its start-up and is still running.
    void expectRunning(const QProcess& copy) const { EXPECT_EQ(copy.state(), QProcess::Running); }
    static QString output(QProcess& copy) {
        return QString::fromUtf8(copy.readAllStandardError() + copy.readAllStandardOutput());
    }
    // The first copy hears the knock and brings its window forward.
    static bool heardKnock(QProcess& copy, QString& seen) {
        seen += output(copy);
        return seen.contains(QStringLiteral("Another copy was started"));
    }

    QTemporaryDir m_sandbox;
    HttpServer m_server{HttpServer::secureWhereServable()};
    std::vector<std::unique_ptr<QProcess>> m_copies;
};

TEST_F(SingleInstanceTest, ASecondCopyHandsOverAndQuits) {
    QProcess& first = start();
    ASSERT_TRUE(waitUntil([&] { return manifestRequests() == 1; }, 30000)) << "no start-up";

    QProcess& second = start();
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(waitUntil([&] { return second.state() == QProcess::NotRunning; }, 10000));
    EXPECT_TRUE(exitedQuietly(second)) << output(second).toStdString();
    EXPECT_LT(timer.elapsed(), 5000);

    QString seen;
    EXPECT_TRUE(waitUntil([&] { return heardKnock(first, seen); }, 20000)) << seen.toStdString();
    expectRunning(first);
    // The second copy started nothing of its own.
    EXPECT_EQ(manifestRequests(), 1);
}

TEST_F(SingleInstanceTest, OfTwoStartedAtOnceExactlyOneRuns) {
    QProcess& one = start();
    QProcess& other = start();
    ASSERT_TRUE(waitUntil(
        [&] {
            return one.state() == QProcess::NotRunning || other.state() == QProcess::NotRunning;
        },
        15000));
    QProcess& gone = one.state() == QProcess::NotRunning ? one : other;
    QProcess& kept = &gone == &one ? other : one;
    EXPECT_TRUE(exitedQuietly(gone)) << output(gone).toStdString();
    ASSERT_TRUE(waitUntil([&] { return manifestRequests() >= 1; }, 30000));
    // Long enough for a second start-up to have asked as well.
    waitUntil([] { return false; }, 1000);
    EXPECT_EQ(manifestRequests(), 1);
    expectRunning(kept);
}

TEST_F(SingleInstanceTest, ACrashedCopyLeavesNothingThatStopsTheNextStart) {
    QProcess& crashed = start();
    ASSERT_TRUE(waitUntil([&] { return manifestRequests() == 1; }, 30000)) << "no start-up";
    crashed.kill();
    ASSERT_TRUE(crashed.waitForFinished(5000));
    // What it held is still there for the next copy to take over.
    const QStringList left =
        QDir(m_sandbox.filePath(QStringLiteral("tmp")))
            .entryList({QStringLiteral("velmar-assistant-*")}, QDir::AllEntries | QDir::System);
    EXPECT_EQ(left.filter(QStringLiteral(".lock")).size(), 1) << left.join(' ').toStdString();

    QProcess& next = start();
    ASSERT_TRUE(waitUntil([&] { return manifestRequests() == 2; }, 30000))
        << output(next).toStdString();
    expectRunning(next);

    QProcess& third = start();
    ASSERT_TRUE(waitUntil([&] { return third.state() == QProcess::NotRunning; }, 10000));
    EXPECT_TRUE(exitedQuietly(third)) << output(third).toStdString();
    QString seen;
    EXPECT_TRUE(waitUntil([&] { return heardKnock(next, seen); }, 20000)) << seen.toStdString();
    EXPECT_EQ(manifestRequests(), 2);
}

// A temporary folder of a given length, made below the system's shortest one so that the
// length is what the row says wherever the build lies.
struct TempLengthCase {
    const char* name;
    int length;
    bool socketInTemp; // where a Unix socket's path has room (always on Windows: pipe names)
    // Given to the short socket folder before the start; none leaves it as it is.
    QFile::Permissions shortFolder = {};
    friend void PrintTo(const TempLengthCase& c, std::ostream* out) { *out << c.name; }
};

// Qt keeps sun_path's last byte for the null and, on Linux, one more for an abstract name's
// leading null; the program keeps both everywhere.
#if defined(Q_OS_MACOS)
constexpr int kLongestSocketPath = 104 - 2;
#else
constexpr int kLongestSocketPath = 108 - 2;
#endif
// The longest temporary folder whose socket, "/velmar-assistant-" and 16 hex digits, still fits.
constexpr int kLongestTempForSocket = kLongestSocketPath - 34;

constexpr QFile::Permissions kOwnerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                          QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;

// Puts the short socket folder's permissions back as the program makes them, for the next copy.
struct ShortFolderRestore {
    QString folder;
    ~ShortFolderRestore() {
        if (!folder.isEmpty()) {
            QFile::setPermissions(folder, kOwnerOnly);
        }
    }
};

class SocketPlaceTest : public SingleInstanceTest,
                        public ::testing::WithParamInterface<TempLengthCase> {};

TEST_P(SocketPlaceTest, FirstCopyListensWhereASecondFindsIt) {
#if defined(Q_OS_WIN)
    const QString base = QDir::tempPath();
#else
    const QString base = QStringLiteral("/tmp");
#endif
    QTemporaryDir top(base + QStringLiteral("/vi-XXXXXX"));
    ASSERT_TRUE(top.isValid());
    QString temp = QDir::cleanPath(top.path());
#if defined(Q_OS_WIN)
    if (temp.size() + 2 > GetParam().length) {
        GTEST_SKIP() << "the temporary folder of this Windows user is already longer than "
                     << GetParam().length << " characters";
    }
#endif
    ASSERT_LE(temp.size() + 2, GetParam().length);
    temp += QLatin1Char('/') + QString(GetParam().length - temp.size() - 1, QLatin1Char('t'));
    ASSERT_TRUE(QDir().mkpath(temp));
    ASSERT_EQ(temp.size(), GetParam().length);

    ShortFolderRestore restore;
    const auto sockets = [&restore] {
        return QDir(restore.folder)
            .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    };
    QStringList socketsBefore;
    if (GetParam().shortFolder) {
#if defined(Q_OS_WIN)
        GTEST_SKIP() << "Windows' pipe names need no folder";
#else
        restore.folder = SingleInstance::shortSocketFolder();
        QDir().mkdir(restore.folder);
        ASSERT_TRUE(QFile::setPermissions(restore.folder, GetParam().shortFolder));
        socketsBefore = sockets();
#endif
    }

    QProcess& first = start(temp);
    ASSERT_TRUE(waitUntil([&] { return manifestRequests() == 1; }, 30000)) << "no start-up";
    QString seen;
    const QString listening = QStringLiteral("Listening for other copies at ");
    if (GetParam().shortFolder) {
        // Others may enter it: another user could listen in our place or reach our socket.
        ASSERT_TRUE(waitUntil(
            [&] {
                seen += output(first);
                return seen.contains(QStringLiteral("is not a folder of this user's alone"));
            },
            5000))
            << seen.toStdString();
        EXPECT_FALSE(seen.contains(listening)) << seen.toStdString();
        // Nothing of its own: earlier copies' sockets may lie there.
        EXPECT_EQ(sockets(), socketsBefore);
        EXPECT_EQ(QFile::permissions(restore.folder), GetParam().shortFolder);
        expectRunning(first);
        return;
    }
    ASSERT_TRUE(waitUntil(
        [&] {
            seen += output(first);
            return seen.contains(listening);
        },
        5000))
        << seen.toStdString();
    const qsizetype at = seen.indexOf(listening) + listening.size();
    const QString place = seen.mid(at, seen.indexOf(QLatin1Char('\n'), at) - at).trimmed();
#if defined(Q_OS_WIN)
    EXPECT_TRUE(place.startsWith(QStringLiteral("\\\\.\\pipe\\"))) << place.toStdString();
#else
    if (GetParam().socketInTemp) {
        EXPECT_EQ(place.left(temp.size() + 1), temp + QLatin1Char('/')) << place.toStdString();
    } else {
        EXPECT_TRUE(place.startsWith(QStringLiteral("/tmp/velmar-assistant-")))
            << place.toStdString();
        EXPECT_LE(place.toUtf8().size(), 103) << place.toStdString();
    }
#endif

    QProcess& second = start(temp);
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(waitUntil([&] { return second.state() == QProcess::NotRunning; }, 10000));
    EXPECT_TRUE(exitedQuietly(second)) << output(second).toStdString();
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_TRUE(waitUntil([&] { return heardKnock(first, seen); }, 20000)) << seen.toStdString();
    EXPECT_EQ(manifestRequests(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    TempLengths, SocketPlaceTest,
    ::testing::Values(TempLengthCase{"Short", 20, true},
                      TempLengthCase{"LongestForASocket", kLongestTempForSocket, true},
                      TempLengthCase{"OneByteTooLong", kLongestTempForSocket + 1, false},
                      TempLengthCase{"Long", 90, false}, TempLengthCase{"VeryLong", 200, false},
                      TempLengthCase{"LongWithTheShortFolderOpenToTheGroup", 90, false,
                                     kOwnerOnly | QFile::ReadGroup | QFile::ExeGroup}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

} // namespace
