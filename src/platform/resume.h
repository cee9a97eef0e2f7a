#pragma once

#include "platform/http.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

// What the package download does when its response breaks off, and how often a request is tried.
// A dropped package download goes on where it stopped (Range with If-Range naming the first
// response's validator), or starts again from zero when the server cannot promise the same file.
// Each try, its range and the decision go to the log, and the transport's line for each answer
// names the try.

inline constexpr int kMaxDownloadTries = 5;
inline constexpr int kMaxManifestTries = 3;
// The wait before the second try; each later wait doubles it (1, 2, 4, 8 s).
inline constexpr std::chrono::milliseconds kRetryBase{1000};

// kRetryBase, or in developer mode the positive number of milliseconds in VELMAR_RETRY_BASE_MS
// (tests use a short one); throws NetworkError for any other value.
std::chrono::milliseconds retryBase();

// The package download's tries: which request to make next, what to do with its answer, and
// whether another try is worth it.
class DownloadTries {
public:
    enum class Decision {
        Append,       // a 206 for exactly the missing bytes: they follow what was written
        ReadFromZero, // the whole file: what was written goes, the body is this response's
        AskFromZero,  // a 206 for other bytes: what was written goes, the next try asks for all
        Fail,         // any other status: the download fails with it
    };

    // Reads the retry base: throws NetworkError for a bad VELMAR_RETRY_BASE_MS.
    explicit DownloadTries(QUrl address);

    // Starts the next try (the first needs no call to nextHeaders) and logs it.
    void begin(const http::RequestHeaders& headers);
    int tries() const { return m_tries; }
    // The try as the transport's line for its answer names it.
    QString purpose() const;

    // The first try's 200: its validator and length are what later tries hold to.
    void firstAnswer(const http::Response& response);
    // The request of the next try, given the bytes now in the file: a range after them when the
    // first answer named a validator, else the whole body.
    http::RequestHeaders nextHeaders(qint64 written) const;
    // What to do with a later try's answer, given the bytes in the file; logged. A 200 becomes
    // the response later tries hold to.
    Decision judge(const http::Response& response, qint64 written);

    // The whole file's length, when known: the percentage's base.
    std::optional<qint64> total() const { return m_total; }
    // After a body that ended normally: the error when an appended part left the file short of
    // (or past) its announced length; such an end counts as a break.
    std::optional<QString> incomplete(qint64 written) const;

    // A try broke off with `error` once `written` bytes were in the file: true when another try
    // is worth it (this one got further than any before and tries are left); logged either way.
    bool anotherAfterBreak(qint64 written, const QString& error);
    // True when tries are left after one that got no body; logged either way.
    bool anotherAfterRefusal(const QString& why);
    // The wait before the next try.
    std::chrono::milliseconds nextWait() const;

private:
    QUrl m_address;
    std::chrono::milliseconds m_base;
    int m_tries = 0;
    qint64 m_furthest = 0;
    bool m_appending = false;
    std::optional<qint64> m_total;
    QByteArray m_validator; // a strong ETag or a Last-Modified date; empty: none
};

// A GET that is tried up to kMaxManifestTries times, 1 and 2 s apart (see retryBase), while it
// fails with a NetworkError worth retrying before its response has arrived; a second idle
// time-out in a row ends it. A response with any
// status, and a body too large, end it at once.
QCoro::Task<http::Response> getWithRetries(QUrl url, qint64 maxBodyBytes);
