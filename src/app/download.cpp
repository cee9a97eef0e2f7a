#include "platform/download.h"
#include "app/myappsate.h"
#include "platform/devmode.h"
#include "platform/errors.h"
#include "platform/http.h"
#include "platform/logging.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cmath>
#include <optional>

namespace {

// The temporary folder is a real folder of this machine, so its path takes this machine's style
// even when the host system is simulated.
constexpr HostOs kNativePathStyle =
#if defined(Q_OS_WIN)
    HostOs::Windows;
#else
    HostOs::MacOS;
#endif

} // namespace

QCoro::Task<QString> MyAppSate::getPackageFilePath() {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (folder.isEmpty()) {
        folder = QDir::tempPath();
    }
    // The platform's folder may be missing (Windows creates it on demand); one we cannot make is
    // as good as none.
    if (folder.isEmpty() || !QDir().mkpath(folder)) {
        throw FileSystemError(QStringLiteral("Unable to get temporary directory"));
    }
    co_return joinPath(kNativePathStyle,
                       {QDir::toNativeSeparators(folder), QStringLiteral("velmar.ccx")});
}

QCoro::Task<QString> MyAppSate::downloadPackageFile(QString url, QString targetFile) {
    showStatus(QStringLiteral("Downloading plugin package..."), 0);
    qCDebug(lcMain).noquote() << QStringLiteral("Downloading package file ") + url;

    // Downloaded code is never fetched in the clear.
    const QUrl address(url);
    http::requireSecureUrl(address, kDeveloperMode);

    DownloadProgress progress = [this](qint64 received, std::optional<qint64> announced) {
        if (announced && *announced > 0) {
            showStatus(_status.message,
                       static_cast<qint64>(std::floor(static_cast<double>(received) /
                                                      static_cast<double>(*announced) * 100.0)));
        }
    };
    // Started outside the co_await expression: g++ 12 destroys temporaries in one twice.
    QCoro::Task<QByteArray> download = downloadToFile(address, targetFile, std::move(progress));
    const QByteArray sha256 = co_await download;

    if (!packageSha256.isEmpty() && QString::fromLatin1(sha256) != packageSha256) {
        QFile::remove(targetFile);
        throw PackageIntegrityError(QStringLiteral(
            "The downloaded package is corrupt or has been tampered with (its SHA-256 does not "
            "match the manifest)"));
    }
    co_return targetFile;
}
