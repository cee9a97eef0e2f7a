#include "platform/download.h"

#include "platform/async.h"
#include "platform/errors.h"
#include "platform/http.h"
#include "platform/logging.h"
#include "platform/paths.h"
#include "platform/retry.h"
#include "platform/sha256.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

namespace {

// A scanner or a second program may still hold the old file for a moment on Windows.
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

// Where the chunks go, on a worker thread. Only one chunk is handled at a time.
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

QCoro::Task<QByteArray> downloadToFile(QUrl address, QString targetFile,
                                       DownloadProgress progress) {
    const std::unique_ptr<http::Stream> stream = co_await http::Stream::open(address);
    const http::Response& head = stream->response();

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

    // One chunk at a time is in flight; the next waits in the reply's bounded buffer.
    const auto sink = std::make_shared<Sink>(targetFile);
    if (!sink->file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw FileSystemError(QStringLiteral("Unable to open %1 for writing: %2")
                                  .arg(targetFile, sink->file.errorString()));
    }
    std::optional<QCoro::Task<bool>> writing;
    std::exception_ptr failure;
    qint64 received = 0;
    try {
        for (;;) {
            // Awaited in a statement of its own: g++ 12 mishandles co_await inside a condition.
            const std::optional<QByteArray> chunk = co_await stream->nextChunk();
            if (!chunk) {
                break;
            }
            if (writing) {
                const bool written = co_await *writing;
                writing.reset();
                if (!written) {
                    throw writeError(sink->file);
                }
            }
            writing.emplace(onWorkerThread([sink, data = *chunk] { return sink->take(data); }));
            received += chunk->size();
            if (progress) {
                progress(received, head.contentLength);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The chunk in flight lands before the file is closed, also after a failure.
    if (writing) {
        const bool written = co_await *writing;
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
    co_return sink->sha256.hexResult();
}
