#include "app/myappsate.h"
#include "platform/devmode.h"
#include "platform/errors.h"
#include "platform/http.h"
#include "platform/logging.h"
#include "platform/paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cmath>

namespace {

// The temporary folder is a real folder of this machine, so its path takes this machine's style
// even when the host system is simulated.
constexpr HostOs kNativePathStyle =
#if defined(Q_OS_WIN)
    HostOs::Windows;
#else
    HostOs::MacOS;
#endif

void removeOldFile(const QString& path) {
    const QFileInfo info(path);
    bool removed = false;
    if (info.isDir() && !info.isSymLink()) {
        removed = QDir(path).removeRecursively();
    } else {
        QFile file(path);
        removed = file.remove();
        if (!removed) {
            throw FileSystemError(
                QStringLiteral("Unable to delete %1: %2").arg(path, file.errorString()));
        }
    }
    if (!removed) {
        throw FileSystemError(QStringLiteral("Unable to delete %1").arg(path));
    }
}

FileSystemError writeError(const QFile& file) {
    return FileSystemError(
        QStringLiteral("Unable to write %1: %2").arg(file.fileName(), file.errorString()));
}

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

    const std::unique_ptr<http::Stream> stream = co_await http::Stream::open(address);
    const http::Response& head = stream->response();
    const std::optional<qint64> announced = head.contentLength;
    qint64 received = 0;
    qint64 percentage = 0;

    // Whatever the status, a file left by an earlier download goes first.
    const QFileInfo old(targetFile);
    if (old.exists() || old.isSymLink()) {
        qCDebug(lcMain).noquote() << QStringLiteral("Removing old file ") + targetFile;
        removeOldFile(targetFile);
    }

    if (head.status != 200) {
        // HTTP/2 and some servers send no phrase; the user still gets a line to read.
        throw HttpStatusError(head.status, head.reasonPhrase.isEmpty()
                                               ? standardReasonPhrase(head.status)
                                               : head.reasonPhrase);
    }

    QFile file(targetFile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw FileSystemError(QStringLiteral("Unable to open %1 for writing: %2")
                                  .arg(targetFile, file.errorString()));
    }
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    try {
        while (const std::optional<QByteArray> chunk = co_await stream->nextChunk()) {
            if (file.write(*chunk) != chunk->size()) {
                throw writeError(file);
            }
            sha256.addData(*chunk);
            received += chunk->size();
            if (announced && *announced > 0) {
                percentage = static_cast<qint64>(std::floor(
                    static_cast<double>(received) / static_cast<double>(*announced) * 100.0));
                showStatus(_status.message, percentage);
            }
        }
        if (!file.flush()) {
            throw writeError(file);
        }
    } catch (...) {
        // The bytes received so far stay; the next download removes them.
        file.close();
        throw;
    }
    file.close();
    if (file.error() != QFileDevice::NoError) {
        throw writeError(file);
    }

    if (!packageSha256.isEmpty() && QString::fromLatin1(sha256.result().toHex()) != packageSha256) {
        QFile::remove(targetFile);
        throw PackageIntegrityError(QStringLiteral(
            "The downloaded package is corrupt or has been tampered with (its SHA-256 does not "
            "match the manifest)"));
    }
    co_return targetFile;
}
