#include "platform/logfile.h"
#include "platform/logging.h"
#include "support/fakehost.h"
#include "support/logcapture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace {

using testing_support::fakeHost;

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// ---- one line per event ----------------------------------------------------------------------

struct LineCase {
    const char* name;
    QtMsgType type;
    const char* category;
    QString text;
    QByteArray expected;
    friend void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }
};

class LogLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(LogLine, TimeLevelCategoryTextOnOneLine) {
    const LineCase& c = GetParam();
    // 18:43:42.007 at UTC+1 is 17:43:42.007 UTC: the log is always in UTC.
    const QDateTime when(QDate(2026, 12, 15), QTime(18, 43, 42, 7), QTimeZone(3600));
    EXPECT_EQ(logfile::formatLine(when, c.type, c.category, c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogLine,
    ::testing::Values(
        LineCase{"Verbose", QtDebugMsg, "main", QStringLiteral("startup finished"),
                 "2026-12-15T17:43:42.007Z VERBOSE [main] startup finished\n"},
        LineCase{"Info", QtInfoMsg, "network", QStringLiteral("GET https://h/p: HTTP/1.1 200 OK"),
                 "2026-12-15T17:43:42.007Z INFO [network] GET https://h/p: HTTP/1.1 200 OK\n"},
        LineCase{"Warning", QtWarningMsg, "plugin", QStringLiteral("odd"),
                 "2026-12-15T17:43:42.007Z WARN [plugin] odd\n"},
        LineCase{"ErrorKeepsItsWholeText", QtCriticalMsg, "main", QString(3000, QLatin1Char('x')),
                 "2026-12-15T17:43:42.007Z ERROR [main] " + QByteArray(3000, 'x') + "\n"},
        LineCase{"LineBreaksStayOnOneLine", QtCriticalMsg, "main",
                 QStringLiteral("first\r\nsecond\nthird"),
                 "2026-12-15T17:43:42.007Z ERROR [main] first\\r\\nsecond\\nthird\n"},
        LineCase{"NonAsciiInUtf8", QtInfoMsg, "main", QStringLiteral("/Users/Zoë Ångström/Räume"),
                 "2026-12-15T17:43:42.007Z INFO [main] /Users/Zo\xc3\xab \xc3\x85ngstr\xc3\xb6m/"
                 "R\xc3\xa4ume\n"},
        LineCase{"NoCategory", QtWarningMsg, nullptr, QStringLiteral("qt"),
                 "2026-12-15T17:43:42.007Z WARN [default] qt\n"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// ---- where the log goes ----------------------------------------------------------------------

struct FolderCase {
    const char* name;
    HostOs os;
    std::map<QString, QString> variables;
    const char* expected; // null: no log
    friend void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }
};

class LogFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(LogFolder, EachSystemsPlaceUnderTheVariableTheRunWasGiven) {
    const FolderCase& c = GetParam();
    const std::optional<QString> folder = logfile::folderFor(fakeHost(c.os, c.variables));
    if (!c.expected) {
        EXPECT_FALSE(folder) << folder->toStdString();
        return;
    }
    ASSERT_TRUE(folder);
    // A real folder of this machine, in its own style.
    EXPECT_EQ(*folder, QDir::toNativeSeparators(QString::fromUtf8(c.expected)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogFolder,
    ::testing::Values(
        FolderCase{"MacOS",
                   HostOs::MacOS,
                   {{"HOME", "/Users/Zoë Ång"}},
                   "/Users/Zoë Ång/Library/Logs/Velmar Assistant"},
        FolderCase{"MacOSIgnoresLocalAppData", HostOs::MacOS, {{"LOCALAPPDATA", "/x"}}, nullptr},
        FolderCase{"MacOSEmptyHome", HostOs::MacOS, {{"HOME", ""}}, nullptr},
        FolderCase{"Windows",
                   HostOs::Windows,
                   {{"LOCALAPPDATA", "/sandbox/Local App Data"}},
                   "/sandbox/Local App Data/Velmar Assistant/Logs"},
        FolderCase{"WindowsIgnoresHome", HostOs::Windows, {{"HOME", "/home/u"}}, nullptr},
        FolderCase{"OtherState",
                   HostOs::Other,
                   {{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}},
                   "/s/Velmar Assistant"},
        FolderCase{
            "OtherHome", HostOs::Other, {{"HOME", "/h"}}, "/h/.local/state/Velmar Assistant"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// ---- addresses without secrets ---------------------------------------------------------------

struct UrlCase {
    const char* name;
    const char* url;
    const char* logged;
    friend void PrintTo(const UrlCase& c, std::ostream* out) { *out << c.name; }
};

class LogSafeUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(LogSafeUrl, NoUserPasswordQueryOrFragment) {
    const UrlCase& c = GetParam();
    EXPECT_EQ(logSafeUrl(QUrl(QString::fromUtf8(c.url))), QString::fromUtf8(c.logged));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogSafeUrl,
    ::testing::Values(
        UrlCase{"Plain", "https://cdn.example.com/p/v.ccx", "https://cdn.example.com/p/v.ccx"},
        UrlCase{"UserAndPassword", "https://bob:s3cret@cdn.example.com/v.ccx",
                "https://cdn.example.com/v.ccx"},
        UrlCase{"UserOnly", "https://token@cdn.example.com/v.ccx", "https://cdn.example.com/v.ccx"},
        UrlCase{"SignedQuery", "https://cdn.example.com/v.ccx?X-Amz-Signature=ab12&Expires=9",
                "https://cdn.example.com/v.ccx"},
        UrlCase{"Fragment", "https://cdn.example.com/v.ccx#access_token=x",
                "https://cdn.example.com/v.ccx"},
        UrlCase{"AllAtOnceWithPort", "https://u:p@127.0.0.1:8443/a%20b/v.ccx?t=1#f",
                "https://127.0.0.1:8443/a b/v.ccx"},
        UrlCase{"Ipv6", "http://[::1]:9/m.json?k=v", "http://[::1]:9/m.json"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// ---- the writer ------------------------------------------------------------------------------

QByteArray numberedLine(int i) {
    return QByteArray::number(i).rightJustified(6, '0') + ' ' + QByteArray(90, 'L') + '\n';
}

TEST(LogWriter, MovesTheFullFileAsideAtTheBoundAndKeepsOneEarlier) {
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("Logs Ü"));
    const QString current = QDir(folder).filePath(logfile::kFileName);
    const QString earlier = QDir(folder).filePath(logfile::kEarlierFileName);
    // Two and a half bounds' worth: the first file is dropped, the second kept as the earlier.
    const int lines = static_cast<int>(logfile::kMaxBytes * 5 / 2 / numberedLine(0).size());
    {
        logfile::Writer writer(folder);
        for (int i = 0; i < lines; ++i) {
            writer.append(numberedLine(i));
        }
    }
    const QByteArray now = readAll(current);
    const QByteArray before = readAll(earlier);
    EXPECT_LE(now.size(), logfile::kMaxBytes);
    EXPECT_LE(before.size(), logfile::kMaxBytes);
    EXPECT_GT(before.size(), logfile::kMaxBytes - 200) << "the earlier file was full";
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 2);
    // Nothing lost between the two, and each line whole.
    EXPECT_TRUE(now.endsWith(numberedLine(lines - 1)));
    const int firstNow = now.left(6).toInt();
    EXPECT_TRUE(before.endsWith(numberedLine(firstNow - 1)));
    EXPECT_TRUE(before.startsWith(numberedLine(before.left(6).toInt())));
    EXPECT_GT(before.left(6).toInt(), 0) << "the oldest lines are gone";
}

TEST(LogWriter, AFullFileFromAnEarlierRunMovesAsideAtTheFirstLine) {
    QTemporaryDir dir;
    const QString current = dir.filePath(logfile::kFileName);
    QFile old(current);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    ASSERT_EQ(old.write(QByteArray(logfile::kMaxBytes, 'o')), logfile::kMaxBytes);
    old.close();
    {
        logfile::Writer writer(dir.path());
        writer.append("new run\n");
    }
    EXPECT_EQ(readAll(current), QByteArray("new run\n"));
    EXPECT_EQ(readAll(dir.filePath(logfile::kEarlierFileName)).size(), logfile::kMaxBytes);
}

TEST(LogWriter, AppendsToTheFileOfAnEarlierRun) {
    QTemporaryDir dir;
    {
        logfile::Writer writer(dir.path());
        writer.append("first run\n");
    }
    {
        logfile::Writer writer(dir.path());
        writer.append("second run\n");
        writer.flush();
        // Flushed means on disk, while the writer still runs.
        EXPECT_EQ(readAll(dir.filePath(logfile::kFileName)), QByteArray("first run\nsecond run\n"));
    }
}

TEST(LogWriter, APlaceThatCannotBeWrittenCostsNothing) {
    QTemporaryDir dir;
    // A file where the folder should be.
    const QString blocked = dir.filePath(QStringLiteral("Logs"));
    QFile file(blocked);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    logfile::Writer writer(blocked + QStringLiteral("/Velmar Assistant"));
    for (int i = 0; i < 1000; ++i) {
        writer.append(numberedLine(i));
    }
    writer.flush();
    EXPECT_TRUE(QFileInfo(blocked).isFile());
    EXPECT_FALSE(QFileInfo::exists(writer.filePath()));
}

// ---- the session -----------------------------------------------------------------------------

TEST(LogSession, EveryCategoryGoesToTheFileAndStillToTheConsoleOfADeveloperBuild) {
    QTemporaryDir home;
    LogCapture console;
    {
        const logfile::Session session(
            fakeHost(HostOs::MacOS, {{QStringLiteral("HOME"), home.path()}}));
        ASSERT_TRUE(session.folder());
        EXPECT_EQ(logfile::currentFolder(), session.folder());
        qCInfo(lcMain) << "a step";
        qCCritical(lcPlugin).noquote() << "a failure\nwith two lines";
        qCDebug(lcNetwork) << "an answer";
        session.writer()->flush();
    }
    const QList<QByteArray> lines =
        readAll(
            home.filePath(QStringLiteral("Library/Logs/Velmar Assistant/") + logfile::kFileName))
            .split('\n');
    ASSERT_EQ(lines.size(), 4) << lines.join('|').toStdString();
    EXPECT_TRUE(lines[0].endsWith(" INFO [main] a step")) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith(" ERROR [plugin] a failure\\nwith two lines"));
    EXPECT_TRUE(lines[2].endsWith(" VERBOSE [network] an answer"));
    EXPECT_EQ(console.messages(QStringLiteral("main")), QStringList{QStringLiteral("a step")})
        << "developer builds keep their console diagnostics";
}

TEST(LogSession, WithoutTheVariableThereIsNoFile) {
    const logfile::Session session(fakeHost(HostOs::Windows, {{QStringLiteral("HOME"), "/h"}}));
    EXPECT_FALSE(session.folder());
    EXPECT_EQ(session.writer(), nullptr);
    qCInfo(lcMain) << "goes nowhere, and nothing breaks";
}

} // namespace
