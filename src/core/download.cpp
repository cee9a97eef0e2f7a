#include "platform/download.h"
#include "core/myappsate.h"
#include "platform/devmode.h"
#include "platform/errors.h"
#include "platform/http.h"
#include "platform/logging.h"
#include "platform/paths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <optional>

QString packageFilePath() {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (folder.isEmpty()) {
        folder = QDir::tempPath();
    }
    // The platform's folder may be missing (Windows creates it on demand); one we cannot make is
    // as good as none.
    if (folder.isEmpty() || !QDir().mkpath(folder)) {
        throw FileSystemError(QStringLiteral("Unable to get temporary directory"));
    }
    return joinPath(kNativePathStyle,
                    {QDir::toNativeSeparators(folder), QStringLiteral("velmar.ccx")});
}

void removeLeftoverPackage() {
    QString path;
    try {
        path = packageFilePath();
    } catch (const std::exception&) {
        return;
    }
    if (!QFileInfo::exists(path)) {
        return;
    }
    QFile file(path);
    if (file.remove()) {
        qCInfo(lcMain).noquote() << QStringLiteral(
                                        "Removed the package an earlier run left behind: ") +
                                        path;
    } else {
        qCWarning(lcMain).noquote() << QStringLiteral("Cannot remove the package an earlier run "
                                                      "left behind, %1: %2")
                                           .arg(path, file.errorString());
    }
}

QCoro::Task<QString> MyAppSate::getPackageFilePath() {
    co_return packageFilePath();
}

QCoro::Task<QString> MyAppSate::downloadPackageFile(QString url, QString targetFile) {
    showStatus(QStringLiteral("Downloading plugin package..."), 0);
    qCDebug(lcMain).noquote() << QStringLiteral("Downloading package file ") +
                                     logSafeUrl(QUrl(url));
    qCInfo(lcMain).noquote() << QStringLiteral("The package goes to ") + targetFile;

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
    QElapsedTimer clock;
    clock.start();
    const QByteArray sha256 = co_await download;
    const qint64 size = QFileInfo(targetFile).size();
    const double seconds = static_cast<double>(std::max<qint64>(clock.elapsed(), 1)) / 1000.0;
    qCInfo(lcMain).noquote() << QStringLiteral("Downloaded %1 bytes in %2 s (%3 MB/s)")
                                    .arg(QString::number(size), QString::number(seconds, 'f', 2),
                                         QString::number(static_cast<double>(size) / seconds / 1e6,
                                                         'f', 2));
    qCInfo(lcMain).noquote() << QStringLiteral("SHA-256 expected %1, computed %2")
                                    .arg(packageSha256.isEmpty()
                                             ? QStringLiteral("(none in the manifest)")
                                             : packageSha256,
                                         QString::fromLatin1(sha256));

    if (!packageSha256.isEmpty() && QString::fromLatin1(sha256) != packageSha256) {
        QFile::remove(targetFile);
        throw PackageIntegrityError(QStringLiteral(
            "The downloaded package is corrupt or has been tampered with (its SHA-256 does not "
            "match the manifest)"));
    }
    co_return targetFile;
}
