#include "support/httpserver.h"

#include "support/wine.h"

#include "platform/httperrors.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace testing_support {

// One client connection; owns its socket and is the context of its timers, so nothing fires
// after it is gone.
struct HttpServer::Connection : QObject {
    explicit Connection(QTcpSocket* s, QObject* parent)
        : QObject(parent)
        , socket(s) {
        socket->setParent(this);
    }
    QTcpSocket* socket;
    QByteArray buffer;
    bool responding = false;
    bool stalled = false;
    HttpReply reply;
    qsizetype step = 0;
};

QByteArray HttpReply::bodyBytes() const {
    QByteArray all;
    for (const auto& step : body) {
        if (step.kind == BodyStep::Kind::Data) {
            all += step.data;
        }
    }
    return all;
}

HttpReply HttpReply::ok(QByteArray body, QByteArray contentType) {
    HttpReply reply;
    reply.header("Content-Type", std::move(contentType));
    reply.body.append(BodyStep::bytes(std::move(body)));
    return reply;
}

HttpReply HttpReply::withStatus(int status, QByteArray body) {
    HttpReply reply;
    reply.status = status;
    if (!body.isEmpty()) {
        reply.body.append(BodyStep::bytes(std::move(body)));
    }
    return reply;
}

HttpReply HttpReply::redirect(const QString& location, int status) {
    HttpReply reply;
    reply.status = status;
    reply.header("Location", location.toUtf8());
    return reply;
}

QByteArray HttpRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

HttpServer::HttpServer(Mode mode, QObject* parent, quint16 port)
    : QObject(parent)
    , m_mode(mode) {
    if (mode == Mode::Tls) {
        auto* tls = new QSslServer(this);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        QFile cert(certificateFile());
        QFile key(keyFile());
        if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
            qFatal("test TLS certificate or key missing");
        }
        configuration.setLocalCertificate(QSslCertificate(cert.readAll(), QSsl::Pem));
        configuration.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec, QSsl::Pem));
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        tls->setSslConfiguration(configuration);
        m_server = tls;
    } else {
        m_server = new QTcpServer(this);
    }
    connect(m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket* socket = m_server->nextPendingConnection()) {
            accept(socket);
        }
    });
    if (!m_server->listen(QHostAddress::LocalHost, port)) {
        qFatal("test HTTP server cannot listen: %s", qPrintable(m_server->errorString()));
    }
}

HttpServer::~HttpServer() = default;

quint16 HttpServer::port() const {
    return m_server->serverPort();
}

QUrl HttpServer::url(const QString& path) const {
    return QUrl(QStringLiteral("%1://127.0.0.1:%2%3")
                    .arg(m_mode == Mode::Tls ? QStringLiteral("https") : QStringLiteral("http"))
                    .arg(port())
                    .arg(path));
}

void HttpServer::route(const QString& path, HttpReply reply) {
    m_routes.insert(path, [reply](const HttpRequest&) { return reply; });
}

void HttpServer::route(const QString& path, Handler handler) {
    m_routes.insert(path, std::move(handler));
}

int HttpServer::requestCount(const QString& path) const {
    int count = 0;
    for (const auto& request : m_requests) {
        if (QString::fromUtf8(request.target) == path) {
            ++count;
        }
    }
    return count;
}

QString HttpServer::certificateFile() {
    return QStringLiteral(VELMAR_SOURCE_DIR "/tests/fixtures/tls/loopback-cert.pem");
}

QString HttpServer::keyFile() {
    return QStringLiteral(VELMAR_SOURCE_DIR "/tests/fixtures/tls/loopback-key.pem");
}

std::optional<QString> HttpServer::tlsServingProblem() {
    if (underWine()) {
        return QStringLiteral(
            "Wine's Schannel makes no TLS handshake as a server, so no HTTPS server runs inside a "
            "test program; the whole install under Wine fetches over HTTPS from a server outside");
    }
    return std::nullopt;
}

HttpServer::Mode HttpServer::secureWhereServable() {
    return tlsServingProblem() ? Mode::Plain : Mode::Tls;
}

void HttpServer::accept(QTcpSocket* socket) {
    auto* connection = new Connection(socket, this);
    connect(socket, &QTcpSocket::readyRead, connection, [this, connection] {
        connection->buffer += connection->socket->readAll();
        readRequests(connection);
    });
    connect(socket, &QTcpSocket::disconnected, connection, &QObject::deleteLater);
    if (socket->bytesAvailable() > 0) {
        connection->buffer += socket->readAll();
        readRequests(connection);
    }
}

void HttpServer::readRequests(Connection* connection) {
    if (connection->responding || connection->stalled) {
        return;
    }
    const qsizetype end = connection->buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        return;
    }
    const QByteArray head = connection->buffer.left(end);
    connection->buffer.remove(0, end + 4);

    HttpRequest request;
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0) {
            request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
    }
    m_requests.append(request);

    const QString target = QString::fromUtf8(request.target);
    const QString path = target.section(QLatin1Char('?'), 0, 0);
    Handler handler = m_routes.value(target, m_routes.value(path));
    const HttpReply reply =
        handler ? handler(request) : HttpReply::withStatus(404, QByteArrayLiteral("no route"));
    startReply(connection, reply);
}

void HttpServer::startReply(Connection* connection, const HttpReply& reply) {
    connection->responding = true;
    connection->reply = reply;
    connection->step = 0;

    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ';
    head += reply.reason ? *reply.reason : standardReasonPhrase(reply.status).toLatin1();
    head += "\r\n";
    for (const auto& [name, value] : reply.headers) {
        head += name + ": " + value + "\r\n";
    }
    switch (reply.framing) {
    case HttpReply::Framing::ContentLength:
        head += "Content-Length: " +
                QByteArray::number(reply.contentLength.value_or(reply.bodyBytes().size())) + "\r\n";
        break;
    case HttpReply::Framing::Chunked:
        head += "Transfer-Encoding: chunked\r\n";
        break;
    case HttpReply::Framing::CloseDelimited:
        head += "Connection: close\r\n";
        break;
    }
    head += "\r\n";
    connection->socket->write(head);
    continueBody(connection);
}

void HttpServer::continueBody(Connection* connection) {
    const HttpReply& reply = connection->reply;
    while (connection->step < reply.body.size()) {
        const BodyStep& step = reply.body[connection->step];
        switch (step.kind) {
        case BodyStep::Kind::Data:
            ++connection->step;
            m_bytesServed += step.data.size();
            if (reply.framing == HttpReply::Framing::Chunked) {
                if (!step.data.isEmpty()) {
                    connection->socket->write(QByteArray::number(step.data.size(), 16) + "\r\n" +
                                              step.data + "\r\n");
                }
            } else {
                connection->socket->write(step.data);
            }
            break;
        case BodyStep::Kind::Raw:
            ++connection->step;
            m_bytesServed += step.data.size();
            connection->socket->write(step.data);
            break;
        case BodyStep::Kind::Pause:
            ++connection->step;
            QTimer::singleShot(step.milliseconds, connection,
                               [this, connection] { continueBody(connection); });
            return;
        case BodyStep::Kind::WaitUntil:
            if (!step.condition()) {
                QTimer::singleShot(5, connection, [this, connection] { continueBody(connection); });
                return;
            }
            ++connection->step;
            break;
        case BodyStep::Kind::Drop:
            connection->stalled = true;
            connection->socket->disconnectFromHost();
            return;
        case BodyStep::Kind::Stall:
            connection->stalled = true;
            return;
        }
    }
    connection->responding = false;
    switch (reply.framing) {
    case HttpReply::Framing::Chunked:
        connection->socket->write("0\r\n\r\n");
        break;
    case HttpReply::Framing::CloseDelimited:
        connection->stalled = true;
        connection->socket->disconnectFromHost();
        return;
    case HttpReply::Framing::ContentLength:
        break;
    }
    // Keep-alive: a request that came in meanwhile is answered now.
    readRequests(connection);
}

ScopedEnv::ScopedEnv(const char* name, const QByteArray& value)
    : m_name(name) {
    if (qEnvironmentVariableIsSet(name)) {
        m_previous = qgetenv(name);
    }
    qputenv(name, value);
}

ScopedEnv::~ScopedEnv() {
    if (m_previous) {
        qputenv(m_name.constData(), *m_previous);
    } else {
        qunsetenv(m_name.constData());
    }
}

} // namespace testing_support
