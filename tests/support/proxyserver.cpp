#include "support/proxyserver.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>

#include <optional>

namespace testing_support {
namespace {

constexpr qsizetype kMaxHeadBytes = 64 * 1024;

QByteArray md5Hex(const QByteArray& text) {
    return QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex();
}

// The name=value pairs of a Digest header, values unquoted.
QHash<QByteArray, QByteArray> digestParameters(const QByteArray& text) {
    QHash<QByteArray, QByteArray> parameters;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        while (i < n && (text[i] == ' ' || text[i] == ',' || text[i] == '\t')) {
            ++i;
        }
        const qsizetype nameStart = i;
        while (i < n && text[i] != '=' && text[i] != ',') {
            ++i;
        }
        const QByteArray name = text.mid(nameStart, i - nameStart).trimmed().toLower();
        if (i >= n || text[i] != '=') {
            continue;
        }
        ++i;
        QByteArray value;
        if (i < n && text[i] == '"') {
            ++i;
            while (i < n && text[i] != '"') {
                if (text[i] == '\\' && i + 1 < n) {
                    ++i;
                }
                value += text[i];
                ++i;
            }
            ++i; // the closing quote
        } else {
            const qsizetype valueStart = i;
            while (i < n && text[i] != ',') {
                ++i;
            }
            value = text.mid(valueStart, i - valueStart).trimmed();
        }
        if (!name.isEmpty()) {
            parameters.insert(name, value);
        }
    }
    return parameters;
}

} // namespace

struct ProxyServer::Connection : QObject {
    explicit Connection(QTcpSocket* s, QObject* parent)
        : QObject(parent)
        , client(s) {
        client->setParent(this);
    }
    QTcpSocket* client;
    QPointer<QTcpSocket> origin;
    QByteArray buffer;
    bool challenged = false; // the last answer on this connection was a 407
    bool tunnelling = false;
};

ProxyServer::ProxyServer(Scheme scheme, QByteArray user, QByteArray password, QByteArray realm,
                         QObject* parent)
    : QObject(parent)
    , m_scheme(scheme)
    , m_user(std::move(user))
    , m_password(std::move(password))
    , m_realm(std::move(realm))
    , m_server(new QTcpServer(this)) {
    connect(m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket* socket = m_server->nextPendingConnection()) {
            accept(socket);
        }
    });
    if (!m_server->listen(QHostAddress::LocalHost, 0)) {
        qFatal("test proxy cannot listen: %s", qPrintable(m_server->errorString()));
    }
}

ProxyServer::~ProxyServer() = default;

quint16 ProxyServer::port() const {
    return m_server->serverPort();
}

QByteArray ProxyServer::address() const {
    return "http://127.0.0.1:" + QByteArray::number(port());
}

void ProxyServer::tunnelHost(const QString& host) {
    m_hosts.insert(host.toLower());
}

void ProxyServer::setAccount(QByteArray user, QByteArray password) {
    m_user = std::move(user);
    m_password = std::move(password);
}

void ProxyServer::setScheme(Scheme scheme) {
    m_scheme = scheme;
}

void ProxyServer::setCloseOnChallenge(bool close) {
    m_closeOnChallenge = close;
}

QList<ProxyServer::Carried> ProxyServer::carried() const {
    QList<Carried> all;
    for (const QByteArray& value : m_authorizations) {
        const qsizetype space = value.indexOf(' ');
        Carried each{value.left(space), {}, std::nullopt};
        const QByteArray rest = value.mid(space + 1).trimmed();
        if (each.scheme.compare("Basic", Qt::CaseInsensitive) == 0) {
            const QByteArray pair = QByteArray::fromBase64(rest);
            const qsizetype colon = pair.indexOf(':');
            each.user = pair.left(colon);
            each.password = pair.mid(colon + 1);
        } else {
            each.user = digestParameters(rest).value("username");
        }
        all.append(each);
    }
    return all;
}

void ProxyServer::accept(QTcpSocket* socket) {
    auto* connection = new Connection(socket, this);
    connect(socket, &QTcpSocket::readyRead, connection, [this, connection] {
        if (connection->tunnelling) {
            // Until the origin answers, the bytes wait in the client's socket.
            if (connection->origin &&
                connection->origin->state() == QAbstractSocket::ConnectedState) {
                connection->origin->write(connection->client->readAll());
            }
            return;
        }
        connection->buffer += connection->client->readAll();
        readRequest(connection);
    });
    connect(socket, &QTcpSocket::disconnected, connection, [connection] {
        if (connection->origin) {
            connection->origin->disconnectFromHost();
        }
        connection->deleteLater();
    });
}

void ProxyServer::readRequest(Connection* connection) {
    for (;;) {
        const qsizetype end = connection->buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            if (connection->buffer.size() > kMaxHeadBytes) {
                connection->client->abort();
            }
            return;
        }
        const QList<QByteArray> lines = connection->buffer.left(end).split('\n');
        connection->buffer.remove(0, end + 4);
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        if (requestLine.size() != 3 || requestLine[0] != "CONNECT") {
            connection->client->write("HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\n"
                                      "Connection: close\r\n\r\n");
            connection->client->disconnectFromHost();
            return;
        }
        QByteArray authorization;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare("Proxy-Authorization",
                                                                Qt::CaseInsensitive) == 0) {
                authorization = line.mid(colon + 1).trimmed();
            }
        }
        if (connection->challenged) {
            m_retriedOnSameConnection = true;
        }
        const QByteArray target = requestLine[1];
        if (authorization.isEmpty()) {
            challenge(connection, false);
            continue;
        }
        m_authorizations.append(authorization);
        if (!authorized(authorization, requestLine[0], target)) {
            challenge(connection, true);
            continue;
        }
        openTunnel(connection, target);
        return;
    }
}

bool ProxyServer::authorized(const QByteArray& header, const QByteArray& method,
                             const QByteArray& target) {
    const qsizetype space = header.indexOf(' ');
    if (space <= 0) {
        return false;
    }
    const QByteArray scheme = header.left(space).toLower();
    const QByteArray rest = header.mid(space + 1).trimmed();
    switch (m_scheme) {
    case Scheme::Basic:
        return scheme == "basic" && QByteArray::fromBase64(rest) == m_user + ':' + m_password;
    case Scheme::Digest:
        return scheme == "digest" && digestAuthorized(rest, method, target);
    }
    return false;
}

bool ProxyServer::digestAuthorized(const QByteArray& text, const QByteArray& method,
                                   const QByteArray& target) {
    const QHash<QByteArray, QByteArray> p = digestParameters(text);
    const QByteArray nonce = p.value("nonce");
    if (p.value("username") != m_user || p.value("realm") != m_realm || !m_nonces.contains(nonce) ||
        p.value("uri") != target || p.value("qop").toLower() != "auth" ||
        p.value("cnonce").isEmpty() ||
        (p.contains("algorithm") && p.value("algorithm").toUpper() != "MD5")) {
        return false;
    }
    bool ok = false;
    const quint32 count = p.value("nc").toUInt(&ok, 16);
    // A nonce count that does not grow is a replay.
    if (!ok || p.value("nc").size() != 8 || count <= m_nonces.value(nonce)) {
        return false;
    }
    const QByteArray ha1 = md5Hex(m_user + ':' + m_realm + ':' + m_password);
    const QByteArray ha2 = md5Hex(method + ':' + target);
    const QByteArray expected = md5Hex(ha1 + ':' + nonce + ':' + p.value("nc") + ':' +
                                       p.value("cnonce") + ':' + p.value("qop") + ':' + ha2);
    if (p.value("response").toLower() != expected) {
        return false;
    }
    m_nonces.insert(nonce, count);
    return true;
}

void ProxyServer::challenge(Connection* connection, bool refused) {
    ++m_challenges;
    if (refused) {
        ++m_refusals;
    }
    QByteArray offer;
    switch (m_scheme) {
    case Scheme::Basic:
        offer = "Basic realm=\"" + m_realm + '"';
        break;
    case Scheme::Digest: {
        const QByteArray nonce = QByteArray::number(QRandomGenerator::global()->generate64(), 16)
                                     .rightJustified(16, '0');
        m_nonces.insert(nonce, 0);
        offer = "Digest realm=\"" + m_realm + "\", qop=\"auth\", algorithm=MD5, nonce=\"" + nonce +
                "\", opaque=\"velmar\"";
        break;
    }
    }
    const QByteArray body = "Proxy authentication required\n";
    connection->client->write("HTTP/1.1 407 Proxy Authentication Required\r\n"
                              "Proxy-Authenticate: " +
                              offer +
                              "\r\n"
                              "Content-Type: text/plain\r\n"
                              "Content-Length: " +
                              QByteArray::number(body.size()) + "\r\n" +
                              (m_closeOnChallenge ? "Proxy-Connection: close\r\n\r\n"
                                                  : "Proxy-Connection: keep-alive\r\n\r\n") +
                              body);
    connection->challenged = true;
    if (m_closeOnChallenge) {
        connection->client->disconnectFromHost();
    }
}

void ProxyServer::openTunnel(Connection* connection, const QByteArray& target) {
    const qsizetype colon = target.lastIndexOf(':');
    bool ok = false;
    const quint16 port = colon > 0 ? target.mid(colon + 1).toUShort(&ok) : 0;
    const QString host = QString::fromLatin1(target.left(colon)).toLower();
    connection->challenged = false;
    if (!ok || !m_hosts.contains(host)) {
        connection->client->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n"
                                  "Connection: close\r\n\r\n");
        connection->client->disconnectFromHost();
        return;
    }
    ++m_tunnels;
    connection->tunnelling = true;
    auto* origin = new QTcpSocket(connection);
    connection->origin = origin;
    const QByteArray early = std::exchange(connection->buffer, {});
    connect(origin, &QTcpSocket::connected, connection, [connection, origin, early] {
        connection->client->write("HTTP/1.1 200 Connection established\r\n\r\n");
        if (!early.isEmpty()) {
            origin->write(early);
        }
        if (connection->client->bytesAvailable() > 0) {
            origin->write(connection->client->readAll());
        }
    });
    connect(origin, &QTcpSocket::readyRead, connection,
            [connection, origin] { connection->client->write(origin->readAll()); });
    connect(origin, &QTcpSocket::disconnected, connection,
            [connection] { connection->client->disconnectFromHost(); });
    connect(origin, &QTcpSocket::errorOccurred, connection, [connection, origin] {
        if (origin->state() != QAbstractSocket::ConnectedState) {
            connection->client->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n"
                                      "Connection: close\r\n\r\n");
            connection->client->disconnectFromHost();
        }
    });
    origin->connectToHost(QHostAddress::LocalHost, port);
}

} // namespace testing_support
