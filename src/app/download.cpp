#include "app/myappsate.h"
#include "platform/devmode.h"
#include "platform/errors.h"
#include "platform/http.h"
#include "platform/logging.h"
#include "platform/paths.h"
#include "platform/retry.h"
#include "platform/sha256.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <cmath>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

namespace {

// The temporary folder is a real folder of this machine, so its path takes this machine's style
// even when the host system is simulated.
constexpr HostOs kNativePathStyle =
#if defined(Q_OS_WIN)
    HostOs::Windows;
#else
    HostOs::MacOS;
#endif

// A scanner or a second program may still hold the old package for a moment on Windows.
QCoro::Task<> removeOldFile(QString path) {
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink()) {
        if (!QDir(path).removeRecursively()) {
            throw FileSystemError(QStringLiteral("Unable to delete %1").arg(path));
        }
        co_return;
    }
    // Built outside the co_await expression: g++ 12 destroys temporaries in one twice.
    const Attempt remove = [&path]() -> std::optional<AttemptFailure> {
        std::error_code error;
        std::filesystem::remove(nativePath(path), error);
        return attemptOutcome(error);
    };
    if (const std::optional<AttemptFailure> failure = co_await retryHeldFileAsync(remove)) {
        throw FileSystemError(QStringLiteral("Unable to delete %1: %2").arg(path, failure->reason));
    }
}

FileSystemError writeError(const QFile& file) {
    return FileSystemError(
        QStringLiteral("Unable to write %1: %2").arg(file.fileName(), file.errorString()));
}

// Where the download's chunks go, on a worker thread. Only one chunk is handled at a time.
struct Sink {
    explicit Sink(const QString& path)
        : file(path) {}

    bool take(const QByteArray& chunk) {
        if (file.write(chunk) != chunk.size()) {
            return false;
        }
        sha256.addData(chunk);
        return true;
    }

    QFile file;
    Sha256 sha256;
};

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
        co_await removeOldFile(targetFile);
    }

    if (head.status != 200) {
        // HTTP/2 and some servers send no phrase; the user still gets a line to read.
        throw HttpStatusError(head.status, head.reasonPhrase.isEmpty()
                                               ? standardReasonPhrase(head.status)
                                               : head.reasonPhrase);
    }

    // The file sink: each chunk is written and hashed on a worker thread, so neither the disk nor
    // SHA-256 holds up the UI thread. One chunk at a time is in flight; the next waits in the
    // reply's bounded buffer, so memory does not grow with the package.
    const auto sink = std::make_shared<Sink>(targetFile);
    if (!sink->file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw FileSystemError(QStringLiteral("Unable to open %1 for writing: %2")
                                  .arg(targetFile, sink->file.errorString()));
    }
    QFuture<bool> writing;
    std::exception_ptr failure;
    try {
        for (;;) {
            // Awaited in a statement of its own: g++ 12 mishandles co_await inside a condition.
            const std::optional<QByteArray> chunk = co_await stream->nextChunk();
            if (!chunk) {
                break;
            }
            if (writing.isValid()) {
                const bool written = co_await writing;
                if (!written) {
                    throw writeError(sink->file);
                }
            }
            QFuture<bool> next =
                QtConcurrent::run([sink, data = *chunk] { return sink->take(data); });
            writing = next;
            received += chunk->size();
            if (announced && *announced > 0) {
                percentage = static_cast<qint64>(std::floor(
                    static_cast<double>(received) / static_cast<double>(*announced) * 100.0));
                showStatus(_status.message, percentage);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The chunk in flight lands before the file is closed, also after a failure: the bytes
    // received so far stay, and the next download removes them.
    if (writing.isValid()) {
        const bool written = co_await writing;
        if (!written && !failure) {
            failure = std::make_exception_ptr(writeError(sink->file));
        }
    }
    if (!failure && !sink->file.flush()) {
        failure = std::make_exception_ptr(writeError(sink->file));
    }
    sink->file.close();
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (sink->file.error() != QFileDevice::NoError) {
        throw writeError(sink->file);
    }

    if (!packageSha256.isEmpty() &&
        QString::fromLatin1(sink->sha256.hexResult()) != packageSha256) {
        QFile::remove(targetFile);
        throw PackageIntegrityError(QStringLiteral(
            "The downloaded package is corrupt or has been tampered with (its SHA-256 does not "
            "match the manifest)"));
    }
    co_return targetFile;
}
