#include "platform/download.h"
#include "platform/stop.h"

#include "platform/async.h"
#include "platform/errors.h"
#include "platform/http.h"
#include "platform/httperrors.h"
#include "platform/logging.h"
#include "platform/paths.h"
#include "platform/resume.h"
#include "platform/retry.h"
#include "platform/sha256.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <qcoro/qcorotimer.h>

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

HttpStatusError statusError(const http::Response& head) {
    // HTTP/2 and some servers send no phrase; the user still gets a line to read.
    return HttpStatusError(head.status, head.reasonPhrase.isEmpty()
                                            ? standardReasonPhrase(head.status)
                                            : head.reasonPhrase);
}

// Where the chunks go, on a worker thread. Only one chunk is handled at a time, and the file is
// only emptied between chunks.
struct Sink {
    explicit Sink(const QString& path)
        : file(path)
        , sha256(std::make_unique<Sha256>()) {}

    bool take(const QByteArray& chunk) {
        if (file.write(chunk) != chunk.size()) {
            return false;
        }
        sha256->addData(chunk);
        written += chunk.size();
        return true;
    }
    // Back to an empty file: the digest covers only what the file ends up holding.
    bool discard() {
        sha256 = std::make_unique<Sha256>();
        written = 0;
        return file.resize(0) && file.seek(0);
    }

    QFile file;
    std::unique_ptr<Sha256> sha256;
    qint64 written = 0; // in the file and in the digest
};

// Hands one response's body to the sink and yields what ended it early, if anything. The chunk
// in flight has landed either way, so sink->written is what the file holds. A failed write wins
// over a broken transfer: the file no longer matches its count, so nothing may follow it.
// QCoro's task cannot carry an exception_ptr as its value.
struct Ended {
    std::exception_ptr failure;
};

QCoro::Task<Ended> receive(http::Stream& stream, std::shared_ptr<Sink> sink,
                           const DownloadProgress& progress, std::optional<qint64> total) {
    std::optional<QCoro::Task<bool>> writing;
    std::exception_ptr failure;
    qint64 received = sink->written;
    try {
        for (;;) {
            // Awaited in a statement of its own: g++ 12 mishandles co_await inside a condition.
            const std::optional<QByteArray> chunk = co_await stream.nextChunk();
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
                progress(received, total);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (writing) {
        const bool written = co_await *writing;
        if (!written) {
            failure = std::make_exception_ptr(writeError(sink->file));
        }
    }
    co_return Ended{failure};
}

struct Opened {
    std::unique_ptr<http::Stream> stream;
    std::exception_ptr failure;
};

QCoro::Task<Opened> openQuietly(QUrl address, http::RequestHeaders headers, QString purpose) {
    Opened opened;
    try {
        QCoro::Task<std::unique_ptr<http::Stream>> opening =
            http::Stream::open(address, std::move(headers), std::move(purpose));
        opened.stream = co_await opening;
    } catch (...) {
        opened.failure = std::current_exception();
    }
    co_return opened;
}

// The text of a transfer that broke, or none for any other failure.
std::optional<QString> networkErrorText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const NetworkError& error) {
        return error.message();
    } catch (...) {
        return std::nullopt;
    }
}

QCoro::Task<> emptyFile(std::shared_ptr<Sink> sink) {
    // Built outside the co_await expression: g++ 12 destroys temporaries in one twice.
    QCoro::Task<bool> emptying = onWorkerThread([sink] { return sink->discard(); });
    const bool emptied = co_await emptying;
    if (!emptied) {
        throw writeError(sink->file);
    }
}

} // namespace

QCoro::Task<QByteArray> downloadToFile(QUrl address, QString targetFile,
                                       DownloadProgress progress) {
    DownloadTries tries(address);
    tries.begin({});
    // Started outside the co_await expression: g++ 12 destroys temporaries in one twice.
    QCoro::Task<std::unique_ptr<http::Stream>> opening =
        http::Stream::open(address, {}, tries.purpose());
    std::unique_ptr<http::Stream> stream = co_await opening;
    const http::Response& head = stream->response();

    const QFileInfo old(targetFile);
    if (old.exists() || old.isSymLink()) {
        qCDebug(lcMain).noquote() << QStringLiteral("Removing old file ") + targetFile;
        co_await removeOldFile(targetFile);
    }

    tries.firstAnswer(head);
    if (head.status != 200) {
        throw statusError(head);
    }

    // One chunk at a time is in flight; the next waits in the reply's bounded buffer.
    const auto sink = std::make_shared<Sink>(targetFile);
    if (!sink->file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw FileSystemError(QStringLiteral("Unable to open %1 for writing: %2")
                                  .arg(targetFile, sink->file.errorString()));
    }
    // Whatever ends the download, the file is closed with what it holds.
    std::exception_ptr failure;
    while (stream) {
        const Ended ended = co_await receive(*stream, sink, progress, tries.total());
        failure = ended.failure;
        stream.reset();
        if (!failure) {
            if (const std::optional<QString> cut = tries.incomplete(sink->written)) {
                failure = std::make_exception_ptr(NetworkError(*cut));
            }
        }
        if (!failure) {
            break;
        }
        const std::optional<QString> broken = networkErrorText(failure);
        if (!broken || stop::requested() || !tries.anotherAfterBreak(sink->written, *broken)) {
            break;
        }
        failure = nullptr;
        // Each pass is one try; it ends with a body to read, or with the download's failure.
        while (!stream && !failure) {
            co_await QCoro::sleepFor(tries.nextWait());
            const http::RequestHeaders headers = tries.nextHeaders(sink->written);
            tries.begin(headers);
            QCoro::Task<Opened> reopening = openQuietly(address, headers, tries.purpose());
            Opened opened = co_await reopening;
            if (opened.failure) {
                // No byte came, so this try got no further than the last.
                failure = opened.failure;
                if (const auto text = networkErrorText(failure)) {
                    tries.anotherAfterBreak(sink->written, *text);
                }
                break;
            }
            const http::Response& answer = opened.stream->response();
            switch (tries.judge(answer, sink->written)) {
            case DownloadTries::Decision::Append:
                stream = std::move(opened.stream);
                break;
            case DownloadTries::Decision::ReadFromZero:
                co_await emptyFile(sink);
                if (progress) {
                    progress(0, tries.total());
                }
                stream = std::move(opened.stream);
                break;
            case DownloadTries::Decision::AskFromZero: {
                co_await emptyFile(sink);
                if (progress) {
                    progress(0, tries.total());
                }
                const QString why =
                    QStringLiteral("GET %1 failed: the server sent another part of the file than "
                                   "the one asked for")
                        .arg(logSafeUrl(address));
                if (!tries.anotherAfterRefusal(why)) {
                    failure = std::make_exception_ptr(NetworkError(why));
                }
                break;
            }
            case DownloadTries::Decision::Fail:
                failure = std::make_exception_ptr(statusError(answer));
                break;
            }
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
    co_return sink->sha256->hexResult();
}
