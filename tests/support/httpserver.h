#pragma once

#include "support/awaittask.h" // awaitTask, used with the servers
#include "support/wait.h"      // waitUntil and the EVENTUALLY checks

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <exception>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QTcpServer;
class QTcpSocket;

namespace testing_support {

// One step of a scripted response body.
struct BodyStep {
    enum class Kind { Data, Raw, Pause, WaitUntil, Drop, Stall };
    Kind kind = Kind::Data;
    QByteArray data;
    int milliseconds = 0;
    std::function<bool()> condition;

    static BodyStep bytes(QByteArray data) { return {Kind::Data, std::move(data), 0, {}}; }
    // Written as they stand, whatever the framing (a chunk cut in half, say).
    static BodyStep raw(QByteArray data) { return {Kind::Raw, std::move(data), 0, {}}; }
    static BodyStep pause(int ms) { return {Kind::Pause, {}, ms, {}}; }
    // Holds the rest of the body until the condition holds (polled on the event loop), so a test
    // can let the client see one chunk before the next is sent.
    static BodyStep waitUntil(std::function<bool()> condition) {
        return {Kind::WaitUntil, {}, 0, std::move(condition)};
    }
    // Closes the connection at once, whatever the headers promised.
    static BodyStep drop() { return {Kind::Drop, {}, 0, {}}; }
    // Sends nothing more and keeps the connection open until the server goes.
    static BodyStep stall() { return {Kind::Stall, {}, 0, {}}; }
};

// A scripted HTTP/1.1 response.
struct HttpReply {
    enum class Framing {
        ContentLength, // Content-Length: the body's size, or `contentLength` when set
        Chunked,       // Transfer-Encoding: chunked, one chunk per Data step
        CloseDelimited // neither header; the body ends when the connection closes
    };

    int status = 200;
    // Sent verbatim after the code; absent gives the standard phrase, "" gives "HTTP/1.1 404 ".
    std::optional<QByteArray> reason;
    QList<std::pair<QByteArray, QByteArray>> headers;
    Framing framing = Framing::ContentLength;
    std::optional<qint64> contentLength; // a wrong length on purpose
    QList<BodyStep> body;

    HttpReply& header(QByteArray name, QByteArray value) {
        headers.append({std::move(name), std::move(value)});
        return *this;
    }
    QByteArray bodyBytes() const;

    static HttpReply ok(QByteArray body, QByteArray contentType = "application/octet-stream");
    static HttpReply withStatus(int status, QByteArray body = {});
    static HttpReply redirect(const QString& location, int status = 302);
};

struct HttpRequest {
    QByteArray method;
    QByteArray target; // path and query as sent
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray header(const QByteArray& name) const; // case-insensitive; empty when absent
};

// An HTTP/1.1 server on 127.0.0.1 (a free port) inside the test process, plain or TLS, serving
// scripted responses by path. It runs on the thread that made it, through the event loop: tests
// wait with waitUntil or by awaiting, never by blocking. Unknown paths get 404.
class HttpServer : public QObject {
    Q_OBJECT
public:
    enum class Mode { Plain, Tls };
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    // Listens on `port`, or on a free one when it is 0.
    explicit HttpServer(Mode mode = Mode::Plain, QObject* parent = nullptr, quint16 port = 0);
    ~HttpServer() override;

    quint16 port() const;
    // "http(s)://127.0.0.1:<port>" + path
    QUrl url(const QString& path) const;

    void route(const QString& path, HttpReply reply);
    void route(const QString& path, Handler handler);

    const QList<HttpRequest>& requests() const { return m_requests; }
    int requestCount(const QString& path) const;
    // Body bytes written to clients so far (a chunked body's framing not counted).
    qint64 bytesServed() const { return m_bytesServed; }

    // The PEM certificate (self-signed, CN 127.0.0.1, SAN 127.0.0.1 and localhost) that the TLS
    // mode presents: give it to the client as VELMAR_CA_FILE.
    static QString certificateFile();
    static QString keyFile();

    // Why a TLS server cannot run inside a test program here, or nothing: under Wine, Schannel
    // completes handshakes as a client but none as a server.
    static std::optional<QString> tlsServingProblem();
    // For tests to which HTTPS is only the way the program fetches: TLS where a test can serve
    // it, else plain HTTP over loopback, which developer builds accept.
    static Mode secureWhereServable();

private:
    struct Connection;
    void accept(QTcpSocket* socket);
    void readRequests(Connection* connection);
    void startReply(Connection* connection, const HttpReply& reply);
    void continueBody(Connection* connection);

    Mode m_mode;
    QTcpServer* m_server = nullptr;
    QHash<QString, Handler> m_routes;
    QList<HttpRequest> m_requests;
    qint64 m_bytesServed = 0;
};

// Sets an environment variable for the lifetime of the object and restores the old value.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    QByteArray m_name;
    std::optional<QByteArray> m_previous;
};

// Lets every event already posted (queued deliveries, deferred deletes) run.
inline void drainEvents() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
    }
}

} // namespace testing_support
