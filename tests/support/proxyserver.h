#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <optional>

class QTcpServer;
class QTcpSocket;

namespace testing_support {

// Why the proxy tests skip off Linux: there the program takes its proxy from https_proxy, which
// a test sets for itself; elsewhere from the user's own settings, which a test does not change.
#if defined(Q_OS_WIN)
inline constexpr char kProxySettingsNotOurs[] =
    "Windows reads the proxy from the user's Internet Settings, which a test does not change; "
    "tools/check_proxy.py runs the program behind Squid with them set in Wine's prefix";
#else
inline constexpr char kProxySettingsNotOurs[] =
    "macOS reads the proxy from its network settings, which a test does not change";
#endif

// A company proxy on 127.0.0.1 (a free port) inside the test process: it tunnels CONNECT requests
// to loopback servers once the client has proved who it is, Basic or Digest (RFC 7616: MD5,
// qop=auth), and answers 407 otherwise. As Squid does, a 407 keeps the connection open for the
// client's next try. A tunnel goes only to a host named with tunnelHost(), always to 127.0.0.1 at
// the port asked for: nothing leaves this machine. Runs on the event loop of the thread that made
// it, as HttpServer does.
class ProxyServer : public QObject {
    Q_OBJECT
public:
    enum class Scheme { Basic, Digest };

    ProxyServer(Scheme scheme, QByteArray user, QByteArray password,
                QByteArray realm = "Velmar test proxy", QObject* parent = nullptr);
    ~ProxyServer() override;

    quint16 port() const;
    // "http://127.0.0.1:<port>", as https_proxy names a proxy.
    QByteArray address() const;
    // A host name that the proxy tunnels to 127.0.0.1; any other is refused with 403.
    void tunnelHost(const QString& host);
    // From now on the proxy accepts these instead (the account's password was changed).
    void setAccount(QByteArray user, QByteArray password);
    // From now on the proxy asks for this scheme (another proxy answering for the same address).
    void setScheme(Scheme scheme);
    // From now on a 407 says "Proxy-Connection: close" and the proxy hangs up, so the client
    // asks again on a new connection.
    void setCloseOnChallenge(bool close);

    // 407s answered: to requests without credentials and to those with wrong ones.
    int challenges() const { return m_challenges; }
    // 407s answered to requests whose credentials were wrong.
    int refusals() const { return m_refusals; }
    // CONNECTs let through.
    int tunnels() const { return m_tunnels; }
    // Every Proxy-Authorization value received, as sent.
    const QList<QByteArray>& authorizations() const { return m_authorizations; }
    // What each of them carried, in order: the scheme as sent ("Basic", "Digest"), the user name
    // and, where the scheme shows it (Basic), the password.
    struct Carried {
        QByteArray scheme;
        QByteArray user;
        std::optional<QByteArray> password;
    };
    QList<Carried> carried() const;
    // Whether a CONNECT that followed a 407 came on the connection that got the 407.
    bool retriedOnSameConnection() const { return m_retriedOnSameConnection; }

private:
    struct Connection;
    void accept(QTcpSocket* socket);
    void readRequest(Connection* connection);
    bool authorized(const QByteArray& header, const QByteArray& method, const QByteArray& target);
    bool digestAuthorized(const QByteArray& parameters, const QByteArray& method,
                          const QByteArray& target);
    void challenge(Connection* connection, bool refused);
    void openTunnel(Connection* connection, const QByteArray& target);

    Scheme m_scheme;
    QByteArray m_user;
    QByteArray m_password;
    QByteArray m_realm;
    QTcpServer* m_server = nullptr;
    QSet<QString> m_hosts;
    // Digest nonces handed out, with the highest nonce count seen for each.
    QHash<QByteArray, quint32> m_nonces;
    int m_challenges = 0;
    int m_refusals = 0;
    int m_tunnels = 0;
    QList<QByteArray> m_authorizations;
    bool m_retriedOnSameConnection = false;
    bool m_closeOnChallenge = false;
};

} // namespace testing_support
