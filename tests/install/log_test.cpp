// What an install leaves in the log, and that a log which cannot be written changes nothing.
#include "installfixture.h"

#include "platform/logfile.h"

namespace installtest {
namespace {

enum class LogPlace { Writable, FileWhereTheFolderShouldBe, ReadOnlyFolder };

const char* nameOf(LogPlace place) {
    switch (place) {
    case LogPlace::Writable:
        return "Writable";
    case LogPlace::FileWhereTheFolderShouldBe:
        return "FileWhereTheFolderShouldBe";
    case LogPlace::ReadOnlyFolder:
        return "ReadOnlyFolder";
    }
    return "";
}

void PrintTo(LogPlace place, std::ostream* out) {
    *out << nameOf(place);
}

class InstallLog : public InstallTest, public ::testing::WithParamInterface<LogPlace> {
protected:
    QString logsFolder() const { return home.filePath(QStringLiteral("Library/Logs")); }
    QString logFile() const {
        return logsFolder() + QStringLiteral("/Velmar Assistant/") + logfile::kFileName;
    }
};

TEST_P(InstallLog, TheInstallSucceedsAndTheLogHoldsItsStepsWhenItCan) {
    const LogPlace place = GetParam();
    if (place == LogPlace::FileWhereTheFolderShouldBe) {
        ASSERT_TRUE(writeFile(logsFolder(), "not a folder"));
    } else if (place == LogPlace::ReadOnlyFolder) {
        ASSERT_TRUE(QDir().mkpath(logsFolder()));
        QFile::setPermissions(logsFolder(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        if (QDir().mkpath(logsFolder() + QStringLiteral("/probe"))) {
            GTEST_SKIP() << "this user writes into read-only folders (root)";
        }
    }
    ASSERT_TRUE(writeFile(psJsonPath(), registryOf({kOther})));
    serveManifest(packageSha256());
    server.route(kPackagePath, HttpReply::ok(package));
    std::optional<logfile::Session> session(std::in_place, hostSystem());
    launch();
    press();
    ASSERT_TRUE(finished(*installs));
    EXPECT_EQ(labelText(), kInstalled);
    EXPECT_EQ(readFile(psJsonPath()), registryOf({kOther, kMine}));
    session.reset();
    QFile::setPermissions(logsFolder(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    if (place != LogPlace::Writable) {
        EXPECT_FALSE(QFileInfo::exists(logFile()));
        return;
    }
    const QString text = QString::fromUtf8(readFile(logFile()));
    const QString address = server.url(kPackagePath).toString();
    for (const QString& needed :
         {QStringLiteral(" INFO [main] Reading the plug-in registry"),
          QStringLiteral(" INFO [network] GET %1 (package download, try 1 of 5): HTTP/1.1 200 OK; "
                         "Content-Type: application/octet-stream; Content-Length: %2; ETag absent; "
                         "Last-Modified absent\n")
              .arg(address, QString::number(package.size())),
          QStringLiteral(" INFO [main] Install started"),
          QStringLiteral(" INFO [main] Downloaded %1 bytes in ").arg(package.size()),
          QStringLiteral(" INFO [main] SHA-256 expected %1, computed %1")
              .arg(QString::fromLatin1(packageSha256())),
          QStringLiteral(" INFO [plugin] Wrote %1: 2 plug-in(s)").arg(psJsonPath()),
          QStringLiteral(" VERBOSE [main] install finished")}) {
        EXPECT_TRUE(text.contains(needed)) << needed.toStdString() << "\nin\n"
                                           << text.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Places, InstallLog,
                         ::testing::Values(LogPlace::Writable, LogPlace::FileWhereTheFolderShouldBe,
                                           LogPlace::ReadOnlyFolder),
                         [](const auto& paramInfo) {
                             return std::string(nameOf(paramInfo.param));
                         });

} // namespace
} // namespace installtest
