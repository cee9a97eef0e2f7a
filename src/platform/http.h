#pragma once

#include "platform/httperrors.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QNetworkAccessManager;
class QNetworkReply;

// GET requests on the UI thread. Every request has a client of its own: one client for the run
// would keep Qt's proxy credential cache, which hands what a proxy's host and port were given to
// whatever scheme they ask for next, Basic included, without asking (see proxyauth.h); it would
// save one tunnel and TLS handshake per later request to a host. Redirects are followed
// (at most 5, never from https to http); a request fails once no byte has arrived for
// idleTimeout(), but a transfer that keeps moving is never cut; the system's proxy settings
// apply; TLS trusts the system's store plus, in developer mode, the PEM file in VELMAR_CA_FILE.
namespace http {

inline constexpr int kMaxRedirects = 5;
inline constexpr std::chrono::milliseconds kIdleTimeout{60000};

// kIdleTimeout, or in developer mode the positive number of milliseconds in
// VELMAR_HTTP_IDLE_TIMEOUT_MS (tests use a short one); throws NetworkError for any other value.
std::chrono::milliseconds idleTimeout();

// The developer-mode setting `name` as a positive number of milliseconds up to `max`, or
// `fallback` when it is not set; throws NetworkError (not worth retrying) for any other value.
std::chrono::milliseconds millisecondsSetting(const char* name, std::chrono::milliseconds fallback,
                                              qint64 max);

struct Response {
    QUrl url; // after redirects
    int status = 0;
    QString reasonPhrase; // as the server sent it; empty when it sent none
    std::optional<qint64> contentLength;
    QByteArray contentType; // the raw Content-Type header, empty when absent
    // Raw headers a resumed download needs; empty when absent.
    QByteArray etag;
    QByteArray lastModified;
    QByteArray contentRange;
    QByteArray acceptRanges;
    QByteArray body; // collected GET only
};

// Extra request headers, name and value, sent as given.
using RequestHeaders = QList<std::pair<QByteArray, QByteArray>>;

// Each response goes to the log in one line: the address, `purpose` when given (what the request
// is for, such as "try 2 of 3"), the status line, Content-Type, Content-Length, Content-Range as
// numbers, and whether ETag and Last-Modified came; no other header. So does each redirect.
// Whatever status arrives, the response is returned; only a failed transfer throws NetworkError.
// A body longer than maxBodyBytes throws ResponseTooLargeError as soon as that shows (from the
// announced length, or once one byte too many has arrived) and the transfer is stopped, so memory
// stays bounded whatever the server sends.
QCoro::Task<Response> get(QUrl url, qint64 maxBodyBytes, QString purpose = {});

// A GET whose body is read chunk by chunk, so it is never held whole in memory. The bytes are
// the ones the server sent: no transfer decoding, so Content-Length stays true.
class Stream {
public:
    // Resolves once the final response's status line and headers have arrived. `headers` go with
    // the request and with every redirect it follows.
    static QCoro::Task<std::unique_ptr<Stream>> open(QUrl url, RequestHeaders headers = {},
                                                     QString purpose = {});
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    const Response& response() const { return m_response; }
    // The next bytes of the body; none once it has ended. Throws NetworkError when it breaks.
    QCoro::Task<std::optional<QByteArray>> nextChunk();

private:
    Stream() = default;

    Response m_response;
    QNetworkAccessManager* m_manager = nullptr;
    QPointer<QNetworkReply> m_reply;
    qint64 m_received = 0;
};

// Makes the client of each request: Qt's own unless replaced. Tests replace it to hand the adapter
// replies that no real server produces (a body reported complete short of its length).
using ClientFactory = std::function<QNetworkAccessManager*()>;
// Installs the factory (an empty one restores Qt's own client) and returns the previous one.
ClientFactory setClientFactory(ClientFactory factory);

// A Content-Range value: "bytes first-last/complete", or "bytes first-last/*" (no complete).
struct ContentRange {
    qint64 first = 0;
    qint64 last = 0;
    std::optional<qint64> complete;
};
// None for anything else, and for a range that contradicts itself.
std::optional<ContentRange> parseContentRange(const QByteArray& value);

// Whether the host is a loopback address (127.0.0.0/8, ::1) or "localhost".
bool isLoopbackHost(const QUrl& url);

// Throws InsecureUrlError unless the address is https, or http on a loopback host when
// allowLoopbackHttp (developer mode) is set.
void requireSecureUrl(const QUrl& url, bool allowLoopbackHttp);

} // namespace http
