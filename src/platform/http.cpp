#include "platform/http.h"

#include "platform/devmode.h"
#include "platform/logging.h"
#include "platform/proxyauth.h"
#include "platform/stop.h"
#include "platform/systemproxy.h"

#include <QHash>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include <qcoro/qcoronetworkreply.h>

#include <coroutine>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace http {
namespace {

constexpr qint64 kStreamReadBufferBytes = 1024 * 1024;
// A stream's chunks are this large, or what has come within kChunkGatherTime of their first byte.
// Each chunk costs the reader a hand-over to a worker thread and a status event; a network that
// trickles the body in small pieces would otherwise make thousands of them.
constexpr qint64 kStreamChunkBytes = 256 * 1024;
constexpr std::chrono::milliseconds kChunkGatherTime{50};
// A collected body is taken out of the reply as it comes, so Qt never holds much of it.
constexpr qint64 kCollectReadBufferBytes = 64 * 1024;
// The limit, set on a reply that the idle watchdog aborted: tells that from any other abort.
constexpr char kIdleTimedOut[] = "velmarIdleTimedOut";
// Set on a reply once its TLS handshake is done: whatever proxy stands between got out of the way.
constexpr char kEncrypted[] = "velmarEncrypted";

// The system's trust store plus the developer's own certificates. Adding to the default
// configuration would stop Qt from loading the system store on demand, so both are listed.
std::optional<QSslConfiguration> developerTlsConfiguration() {
    const auto caFile = developerSetting("VELMAR_CA_FILE");
    if (!caFile) {
        return std::nullopt;
    }
    const QList<QSslCertificate> extra = QSslCertificate::fromPath(*caFile, QSsl::Pem);
    if (extra.isEmpty()) {
        throw NetworkError(
            QStringLiteral("VELMAR_CA_FILE \"%1\" holds no PEM certificate").arg(*caFile), false);
    }
    // Parsing the system store blocks the UI thread for about 0.1 s: once per run is enough.
    static const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(system + extra);
    return configuration;
}

QNetworkRequest makeRequest(const QUrl& url) {
    QNetworkRequest request(url);
    // Qt's default policy already refuses https -> http; stated here because it matters.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    if (auto tls = developerTlsConfiguration()) {
        request.setSslConfiguration(*tls);
    }
    return request;
}

ClientFactory& clientFactory() {
    static ClientFactory factory;
    return factory;
}

QNetworkAccessManager* newManager() {
    // Users behind company proxies reach the servers through the system's settings.
    systemproxy::install();
    if (const ClientFactory& factory = clientFactory()) {
        return factory();
    }
    return new QNetworkAccessManager();
}

// Deleted later: the last reference may go while the reply is emitting a signal. A reply that
// is no longer wanted goes this way with its client instead of through abort(): abort() fails
// the reply with a cancellation, and what Qt's HTTP thread has already sent on its way (a 404
// is reported as a failure of its own) then fails it a second time, which Qt refuses with a
// warning. Deleting it stops the request and drops whatever was still on its way.
struct DeleteLater {
    void operator()(QObject* object) const {
        if (object) {
            object->deleteLater();
        }
    }
};

std::optional<qint64> digitsValue(QByteArrayView text) {
    if (text.isEmpty() || text.size() > 18) {
        return std::nullopt;
    }
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

QString durationText(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    return ms % 1000 == 0 ? QStringLiteral("%1 s").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
}

// Fails the reply once nothing has come from the server for the limit: not the response head
// (also while connecting), not a byte of the body. Every sign of life starts the wait again, so
// a slow transfer that keeps moving runs as long as it needs.
void watchIdle(QNetworkReply* reply, std::chrono::milliseconds limit) {
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    timer->setInterval(limit);
    const auto restart = [timer] { timer->start(); };
    QObject::connect(reply, &QNetworkReply::readyRead, timer, restart);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, timer, restart);
    QObject::connect(reply, &QNetworkReply::downloadProgress, timer, restart);
    QObject::connect(reply, &QNetworkReply::redirected, timer, restart);
    QObject::connect(reply, &QNetworkReply::encrypted, timer, [reply, restart] {
        reply->setProperty(kEncrypted, true);
        restart();
    });
    QObject::connect(reply, &QNetworkReply::finished, timer, &QTimer::stop);
    QObject::connect(timer, &QTimer::timeout, reply, [reply, limit] {
        // A reply that has failed already is about to finish; failing it again makes Qt warn.
        if (!reply->isFinished() && reply->error() == QNetworkReply::NoError) {
            reply->setProperty(kIdleTimedOut, QVariant::fromValue<qint64>(limit.count()));
            reply->abort();
        }
    });
    timer->start();
}

NetworkError transportError(const QUrl& url, const QNetworkReply* reply) {
    if (const std::optional<QString> stopped = stop::requested()) {
        return stop::StoppedError(*stopped);
    }
    if (const QVariant limit = reply->property(kIdleTimedOut); limit.isValid()) {
        const QString waited = durationText(std::chrono::milliseconds(limit.toLongLong()));
        const std::optional<QNetworkProxy> proxy = systemproxy::proxyFor(reply->url());
        if (proxy && proxy->type() == QNetworkProxy::HttpProxy &&
            reply->url().scheme() == QLatin1String("https") &&
            !reply->property(kEncrypted).isValid()) {
            // Qt 6.4 answers an NTLM proxy, and a Negotiate one it has no ticket for, by
            // sending its first message again and again without ever asking the program; a
            // new try would only do the same to the proxy.
            return NetworkError(QStringLiteral("GET %1 failed: the proxy %2:%3 did not let the "
                                               "request through within %4; it may ask for a "
                                               "sign-in (NTLM, Negotiate) that this computer "
                                               "cannot give it")
                                    .arg(logSafeUrl(url), proxy->hostName().toLower(),
                                         QString::number(proxy->port()), waited),
                                false, true);
        }
        // The host that went quiet, which after a redirect is not the one first asked.
        return NetworkError(QStringLiteral("GET %1 failed: %2 sent nothing for %3")
                                .arg(logSafeUrl(url), reply->url().host(), waited),
                            true, true);
    }
    // Qt's text may quote the address whole; errors are shown and logged, so its token goes.
    QString reason = reply->errorString();
    for (const QUrl& address : {url, reply->url()}) {
        reason.replace(address.toString(), logSafeUrl(address));
        reason.replace(address.toDisplayString(), logSafeUrl(address));
    }
    // Refusals that a new try would only meet again. A proxy that wants credentials is asked
    // with them (see proxyauth.h), never again without.
    static const QList<QNetworkReply::NetworkError> settled{
        QNetworkReply::SslHandshakeFailedError, QNetworkReply::InsecureRedirectError,
        QNetworkReply::TooManyRedirectsError, QNetworkReply::ProtocolUnknownError,
        QNetworkReply::ProxyAuthenticationRequiredError};
    // A request that went without a proxy because the system's settings did not answer in time
    // says so: its failure is likely that.
    for (const QUrl& address : {reply->url(), url}) {
        if (const QString note = systemproxy::requestNote(address); !note.isEmpty()) {
            reason += QStringLiteral(" (%1)").arg(note);
            break;
        }
    }
    return NetworkError(QStringLiteral("GET %1 failed: %2").arg(logSafeUrl(url), reason),
                        !settled.contains(reply->error()));
}

// "GET <address>", and what the request is for when that is known.
QString requestText(const QUrl& url, const QString& purpose) {
    return purpose.isEmpty() ? QStringLiteral("GET ") + logSafeUrl(url)
                             : QStringLiteral("GET %1 (%2)").arg(logSafeUrl(url), purpose);
}

QNetworkReply* startGet(QNetworkAccessManager& manager, const QNetworkRequest& request,
                        const QString& purpose) {
    // Read before the request goes out, so a bad setting fails it at once.
    const std::chrono::milliseconds limit = idleTimeout();
    stop::throwIfRequested();
    QNetworkReply* reply = manager.get(request);
    watchIdle(reply, limit);
    QObject::connect(&stop::notifier(), &stop::Notifier::requested, reply, [reply] {
        if (!reply->isFinished()) {
            reply->abort();
        }
    });
    // The address each hop was asked at: when Qt reports a redirect, the reply already names
    // the next one.
    auto asked = std::make_shared<QUrl>(request.url());
    QObject::connect(
        reply, &QNetworkReply::redirected, reply, [reply, purpose, asked](const QUrl& next) {
            qCInfo(lcNetwork).noquote()
                << QStringLiteral("%1: %2 %3; Location: %4")
                       .arg(requestText(*asked, purpose),
                            reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toString(),
                            reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString(),
                            logSafeUrl(next));
            *asked = next;
        });
    return reply;
}

// Errors that Qt derives from the status code alone: the response itself arrived.
bool isStatusError(const QNetworkReply* reply) {
    const int error = reply->error();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (error >= QNetworkReply::ContentAccessDenied &&
        error <= QNetworkReply::UnknownContentError) {
        return true;
    }
    if (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError) {
        return true;
    }
    if (error == QNetworkReply::ProtocolInvalidOperationError) {
        return status >= 400;
    }
    if (error == QNetworkReply::ProxyAuthenticationRequiredError) {
        return status == 407;
    }
    return false;
}

bool isFollowedRedirect(const QNetworkReply* reply) {
    static const QList<int> redirects{301, 302, 303, 305, 307, 308};
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return redirects.contains(status) && reply->hasRawHeader("Location");
}

// After a try that a proxy refused for want of credentials: whether the run can answer the proxy
// now (the provider gave a credential, or another request's question brought one), so that
// another try is worth it. Throws the transport's error, settled, when it cannot.
QCoro::Task<bool> answerProxy(proxyauth::RequestAuth& auth, const QUrl& url,
                              const QNetworkReply* reply) {
    if (reply->error() != QNetworkReply::ProxyAuthenticationRequiredError) {
        co_return false;
    }
    if (!auth.unanswered()) {
        // Nothing the run could answer: a server's own 407 (its tunnel's proxy was answered), or
        // a proxy that named no scheme Qt speaks. Nothing is refused for it and nobody is asked.
        co_return false;
    }
    const NetworkError failure = transportError(url, reply);
    const proxyauth::Challenge challenge = *auth.unanswered();
    // Built outside the co_await expression: g++ 12 destroys temporaries in one twice.
    QCoro::Task<bool> asking = auth.ask();
    if (!co_await asking) {
        throw proxyauth::ProxyAuthenticationError(failure.message(), challenge);
    }
    co_return true;
}

// The status line and headers of the response that ends the redirect chain have arrived.
bool finalHeadersArrived(const QNetworkReply* reply) {
    if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
        return false;
    }
    if (reply->isFinished()) {
        return reply->error() == QNetworkReply::NoError || isStatusError(reply);
    }
    return !isFollowedRedirect(reply);
}

// The end of one try, once its final headers are in or it has failed: true when a proxy's
// question was answered and another try is worth it. Throws the transport's error when the try
// failed; otherwise the proxies on its way have accepted what they were given.
QCoro::Task<bool> endTry(proxyauth::RequestAuth& auth, const QUrl& url,
                         const QNetworkReply* reply) {
    // Built outside the co_await expression: g++ 12 destroys temporaries in one twice.
    QCoro::Task<bool> answering = answerProxy(auth, url, reply);
    if (co_await answering) {
        co_return true;
    }
    if (!finalHeadersArrived(reply)) {
        throw transportError(url, reply);
    }
    auth.passed();
    co_return false;
}

QString presence(const QByteArray& header) {
    return header.isEmpty() ? QStringLiteral("absent") : QStringLiteral("present");
}

// The range as numbers: the header's own text is the server's and stays out of the log.
QString contentRangeText(const QByteArray& header) {
    if (header.isEmpty()) {
        return QStringLiteral("(none)");
    }
    const std::optional<ContentRange> range = parseContentRange(header);
    if (!range) {
        return QStringLiteral("unreadable");
    }
    return QStringLiteral("bytes %1-%2 of %3")
        .arg(QString::number(range->first), QString::number(range->last),
             range->complete ? QString::number(*range->complete)
                             : QStringLiteral("an unknown length"));
}

void fillHead(Response& response, const QNetworkReply* reply, const QString& purpose) {
    response.url = reply->url();
    response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.reasonPhrase = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid()) {
        response.contentLength = length.toLongLong();
    }
    response.contentType = reply->rawHeader("Content-Type");
    response.etag = reply->rawHeader("ETag");
    response.lastModified = reply->rawHeader("Last-Modified");
    response.contentRange = reply->rawHeader("Content-Range");
    response.acceptRanges = reply->rawHeader("Accept-Ranges");
    // Of the headers, only these, and of the validators only whether they came: others may
    // carry cookies or tokens. Content-Range shows only when it came.
    // One arg() call: an address may hold "%2" and the like, which a later arg() would fill.
    const QString range =
        response.contentRange.isEmpty()
            ? QString()
            : QStringLiteral("; Content-Range: ") + contentRangeText(response.contentRange);
    qCInfo(lcNetwork).noquote()
        << QStringLiteral("%1: %2 %3 %4; Content-Type: %5; Content-Length: %6%7; ETag %8; "
                          "Last-Modified %9")
               .arg(requestText(response.url, purpose),
                    reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool()
                        ? QStringLiteral("HTTP/2")
                        : QStringLiteral("HTTP/1.1"),
                    QString::number(response.status), response.reasonPhrase,
                    response.contentType.isEmpty() ? QStringLiteral("(none)")
                                                   : QString::fromLatin1(response.contentType),
                    response.contentLength ? QString::number(*response.contentLength)
                                           : QStringLiteral("(none)"),
                    range, presence(response.etag), presence(response.lastModified));
}

// Resumes the awaiting coroutine at the reply's next readyRead, finished or metaDataChanged, or
// when the timer, if one is given, times out. A readyRead for which `enough`, if given, is false
// is let pass: a body arrives in thousands of small pieces, and waking for each was a good part
// of the download's cost.
class NextReplyEvent {
public:
    explicit NextReplyEvent(QNetworkReply* reply, QTimer* timer = nullptr,
                            std::function<bool()> enough = {})
        : m_reply(reply)
        , m_timer(timer)
        , m_enough(std::move(enough)) {}
    ~NextReplyEvent() { disconnectAll(); }

    bool await_ready() const noexcept { return m_reply == nullptr || m_reply->isFinished(); }
    void await_suspend(std::coroutine_handle<> handle) {
        auto resume = [this, handle]() {
            disconnectAll();
            handle.resume();
        };
        m_connections.push_back(
            QObject::connect(m_reply, &QNetworkReply::readyRead, [this, resume]() {
                if (!m_enough || m_enough()) {
                    resume();
                }
            }));
        m_connections.push_back(QObject::connect(m_reply, &QNetworkReply::finished, resume));
        m_connections.push_back(QObject::connect(m_reply, &QNetworkReply::metaDataChanged, resume));
        if (m_timer) {
            m_connections.push_back(QObject::connect(m_timer, &QTimer::timeout, resume));
        }
    }
    void await_resume() const noexcept {}

private:
    void disconnectAll() {
        for (const auto& connection : m_connections) {
            QObject::disconnect(connection);
        }
        m_connections.clear();
    }

    QPointer<QNetworkReply> m_reply;
    QTimer* m_timer;
    std::function<bool()> m_enough;
    std::vector<QMetaObject::Connection> m_connections;
};

} // namespace

QCoro::Task<Response> get(QUrl url, qint64 maxBodyBytes, QString purpose) {
    const auto tooLarge = [&](const QString& what) {
        return ResponseTooLargeError(
            QStringLiteral("GET %1 failed: %2").arg(logSafeUrl(url), what));
    };
    proxyauth::RequestAuth auth;
    // One pass per try: a proxy that asks for credentials is asked again with them.
    for (;;) {
        std::unique_ptr<QNetworkAccessManager, DeleteLater> manager(newManager());
        auth.watch(*manager);
        QNetworkReply* reply = startGet(*manager, makeRequest(url), purpose);
        reply->setReadBufferSize(kCollectReadBufferBytes);
        // The client, and with it the reply, goes as the exception leaves: see DeleteLater.
        Response response;
        bool headRead = false;
        for (;;) {
            if (!headRead && finalHeadersArrived(reply)) {
                fillHead(response, reply, purpose);
                headRead = true;
                if (response.contentLength && *response.contentLength > maxBodyBytes) {
                    throw tooLarge(
                        QStringLiteral("the response announces %1 bytes, more than the %2 "
                                       "accepted")
                            .arg(*response.contentLength)
                            .arg(maxBodyBytes));
                }
            }
            if (headRead && reply->bytesAvailable() > 0) {
                // One byte more than allowed is enough to know.
                response.body += reply->read(maxBodyBytes + 1 - response.body.size());
                if (response.body.size() > maxBodyBytes) {
                    throw tooLarge(
                        QStringLiteral("the response goes on past the %1 bytes accepted; "
                                       "reading stopped there")
                            .arg(maxBodyBytes));
                }
                continue;
            }
            if (reply->isFinished()) {
                break;
            }
            NextReplyEvent event(reply);
            co_await event;
        }
        // Built outside the co_await expression: g++ 12 destroys temporaries in one twice.
        QCoro::Task<bool> ending = endTry(auth, url, reply);
        if (co_await ending) {
            continue;
        }
        co_return response;
    }
}

QCoro::Task<std::unique_ptr<Stream>> Stream::open(QUrl url, RequestHeaders headers,
                                                  QString purpose) {
    QNetworkRequest request = makeRequest(url);
    for (const auto& [name, value] : headers) {
        request.setRawHeader(name, value);
    }
    // Our own value keeps Qt from asking for and silently decoding a compressed transfer, which
    // would change the bytes on disk and drop Content-Length.
    request.setRawHeader("Accept-Encoding", "identity");
    proxyauth::RequestAuth auth;
    // One pass per try: a proxy that asks for credentials is asked again with them.
    for (;;) {
        std::unique_ptr<Stream> stream(new Stream);
        stream->m_manager = newManager();
        auth.watch(*stream->m_manager);
        stream->m_reply = startGet(*stream->m_manager, request, purpose);
        // When the reader falls behind, the connection waits instead of the body piling up in
        // memory.
        stream->m_reply->setReadBufferSize(kStreamReadBufferBytes);
        QNetworkReply* reply = stream->m_reply;
        while (!reply->isFinished() && !finalHeadersArrived(reply)) {
            NextReplyEvent event(reply);
            co_await event;
        }
        // Built outside the co_await expression: g++ 12 destroys temporaries in one twice.
        QCoro::Task<bool> ending = endTry(auth, url, reply);
        if (co_await ending) {
            continue;
        }
        fillHead(stream->m_response, reply, purpose);
        co_return stream;
    }
}

Stream::~Stream() {
    // The reply goes with its client, unfinished or not: see DeleteLater.
    DeleteLater{}(m_manager);
}

QCoro::Task<std::optional<QByteArray>> Stream::nextChunk() {
    QTimer gathering;
    gathering.setSingleShot(true);
    bool gathered = false;
    // Connected before any wait's own connection, so the flag is set when the wait resumes.
    QObject::connect(&gathering, &QTimer::timeout, [&gathered] { gathered = true; });
    while (m_reply) {
        QNetworkReply* reply = m_reply;
        // An aborted reply is closed but may still count bytes it can no longer give.
        const qint64 available = reply->isOpen() ? reply->bytesAvailable() : 0;
        if (available > 0 && !gathered && available < kStreamChunkBytes && !reply->isFinished()) {
            if (!gathering.isActive()) {
                gathering.start(kChunkGatherTime);
            }
        } else if (available > 0) {
            QByteArray chunk = reply->readAll();
            m_received += chunk.size();
            co_return chunk;
        }
        if (reply->isFinished()) {
            if (reply->error() != QNetworkReply::NoError) {
                throw transportError(m_response.url, reply);
            }
            // Qt now and then reports a body that the server cut short as complete.
            const bool chunked =
                reply->rawHeader("Transfer-Encoding").toLower().contains("chunked");
            if (!chunked && m_response.contentLength && m_received < *m_response.contentLength) {
                throw NetworkError(
                    QStringLiteral("GET %1 failed: the connection closed after %2 of %3 bytes")
                        .arg(logSafeUrl(m_response.url), QString::number(m_received),
                             QString::number(*m_response.contentLength)));
            }
            co_return std::nullopt;
        }
        // Once a chunk has begun, only a full one, the gathering's end or the body's end count.
        NextReplyEvent event(reply, &gathering, [&gathering, reply] {
            return !gathering.isActive() || reply->bytesAvailable() >= kStreamChunkBytes;
        });
        co_await event;
    }
    co_return std::nullopt;
}

std::chrono::milliseconds millisecondsSetting(const char* name, std::chrono::milliseconds fallback,
                                              qint64 max) {
    const auto setting = developerSetting(name);
    if (!setting) {
        return fallback;
    }
    bool ok = false;
    const qint64 ms = setting->trimmed().toLongLong(&ok);
    if (!ok || ms <= 0 || ms > max) {
        throw NetworkError(QStringLiteral("%1 \"%2\" is not a positive number of milliseconds")
                               .arg(QLatin1String(name), *setting),
                           false);
    }
    return std::chrono::milliseconds(ms);
}

std::chrono::milliseconds idleTimeout() {
    return millisecondsSetting("VELMAR_HTTP_IDLE_TIMEOUT_MS", kIdleTimeout,
                               std::numeric_limits<int>::max());
}

ClientFactory setClientFactory(ClientFactory factory) {
    return std::exchange(clientFactory(), std::move(factory));
}

std::optional<ContentRange> parseContentRange(const QByteArray& value) {
    const QByteArray text = value.trimmed();
    if (!text.toLower().startsWith("bytes ")) {
        return std::nullopt;
    }
    const QByteArray rangeText = text.mid(6).trimmed();
    const qsizetype dash = rangeText.indexOf('-');
    const qsizetype slash = rangeText.indexOf('/');
    if (dash <= 0 || slash <= dash) {
        return std::nullopt;
    }
    const auto first = digitsValue(QByteArrayView(rangeText).first(dash));
    const auto last = digitsValue(QByteArrayView(rangeText).sliced(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) {
        return std::nullopt;
    }
    ContentRange range{*first, *last, std::nullopt};
    const QByteArrayView complete = QByteArrayView(rangeText).sliced(slash + 1);
    if (complete != "*") {
        range.complete = digitsValue(complete);
        if (!range.complete || *range.complete <= *last) {
            return std::nullopt;
        }
    }
    return range;
}

bool isLoopbackHost(const QUrl& url) {
    const QString host = url.host();
    QHostAddress address;
    if (address.setAddress(host)) {
        return address.isLoopback();
    }
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
}

void requireSecureUrl(const QUrl& url, bool allowLoopbackHttp) {
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) {
        return;
    }
    if (allowLoopbackHttp && scheme == QLatin1String("http") && isLoopbackHost(url)) {
        return;
    }
    throw InsecureUrlError(
        QStringLiteral("Refusing to download the package from \"%1\": the address must use https")
            .arg(logSafeUrl(url)));
}

} // namespace http

QString standardReasonPhrase(int status) {
    static const QHash<int, QString> phrases{
        {100, QStringLiteral("Continue")},
        {101, QStringLiteral("Switching Protocols")},
        {102, QStringLiteral("Processing")},
        {103, QStringLiteral("Early Hints")},
        {200, QStringLiteral("OK")},
        {201, QStringLiteral("Created")},
        {202, QStringLiteral("Accepted")},
        {203, QStringLiteral("Non-Authoritative Information")},
        {204, QStringLiteral("No Content")},
        {205, QStringLiteral("Reset Content")},
        {206, QStringLiteral("Partial Content")},
        {207, QStringLiteral("Multi-Status")},
        {208, QStringLiteral("Already Reported")},
        {226, QStringLiteral("IM Used")},
        {300, QStringLiteral("Multiple Choices")},
        {301, QStringLiteral("Moved Permanently")},
        {302, QStringLiteral("Found")},
        {303, QStringLiteral("See Other")},
        {304, QStringLiteral("Not Modified")},
        {305, QStringLiteral("Use Proxy")},
        {307, QStringLiteral("Temporary Redirect")},
        {308, QStringLiteral("Permanent Redirect")},
        {400, QStringLiteral("Bad Request")},
        {401, QStringLiteral("Unauthorized")},
        {402, QStringLiteral("Payment Required")},
        {403, QStringLiteral("Forbidden")},
        {404, QStringLiteral("Not Found")},
        {405, QStringLiteral("Method Not Allowed")},
        {406, QStringLiteral("Not Acceptable")},
        {407, QStringLiteral("Proxy Authentication Required")},
        {408, QStringLiteral("Request Timeout")},
        {409, QStringLiteral("Conflict")},
        {410, QStringLiteral("Gone")},
        {411, QStringLiteral("Length Required")},
        {412, QStringLiteral("Precondition Failed")},
        {413, QStringLiteral("Content Too Large")},
        {414, QStringLiteral("URI Too Long")},
        {415, QStringLiteral("Unsupported Media Type")},
        {416, QStringLiteral("Range Not Satisfiable")},
        {417, QStringLiteral("Expectation Failed")},
        {421, QStringLiteral("Misdirected Request")},
        {422, QStringLiteral("Unprocessable Content")},
        {423, QStringLiteral("Locked")},
        {424, QStringLiteral("Failed Dependency")},
        {425, QStringLiteral("Too Early")},
        {426, QStringLiteral("Upgrade Required")},
        {428, QStringLiteral("Precondition Required")},
        {429, QStringLiteral("Too Many Requests")},
        {431, QStringLiteral("Request Header Fields Too Large")},
        {451, QStringLiteral("Unavailable For Legal Reasons")},
        {500, QStringLiteral("Internal Server Error")},
        {501, QStringLiteral("Not Implemented")},
        {502, QStringLiteral("Bad Gateway")},
        {503, QStringLiteral("Service Unavailable")},
        {504, QStringLiteral("Gateway Timeout")},
        {505, QStringLiteral("HTTP Version Not Supported")},
        {506, QStringLiteral("Variant Also Negotiates")},
        {507, QStringLiteral("Insufficient Storage")},
        {508, QStringLiteral("Loop Detected")},
        {510, QStringLiteral("Not Extended")},
        {511, QStringLiteral("Network Authentication Required")},
    };
    return phrases.value(status, QStringLiteral("HTTP %1").arg(status));
}
