#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace testing_support {

// The proxy companies run: Debian's Squid (scripts/deps installs it), started by the test on
// 127.0.0.1 as the user running the tests, with a configuration of its own in a temporary
// folder, asking for one scheme on CONNECT through Squid's own helpers: basic_ncsa_auth (an
// htpasswd file), digest_file_auth (a user:password file) or ntlm_fake_auth (which takes any
// user and password: NTLM's handshake is real, the check is not). It resolves only the host
// names it is given, all to 127.0.0.1, so nothing leaves the machine. Stopped with the object.
class SquidProxy {
public:
    enum class Scheme { Basic, Digest, Ntlm };

    // Why Squid cannot run here (not installed, not Linux); nothing when it can.
    static std::optional<QString> unavailable();

    SquidProxy(QByteArray user, QByteArray password, QByteArray realm, QStringList hosts);
    ~SquidProxy();
    SquidProxy(const SquidProxy&) = delete;
    SquidProxy& operator=(const SquidProxy&) = delete;

    // Starts Squid asking for the scheme, on the port it had when it ran before (another proxy
    // answering for the same address), else on a free one; stops a running one first. Nothing
    // when it accepts connections, else why it did not start.
    std::optional<QString> start(Scheme scheme);
    void stop();

    quint16 port() const { return m_port; }
    // "http://127.0.0.1:<port>", as https_proxy names a proxy.
    QByteArray address() const;

    // A CONNECT as Squid logged it.
    struct Logged {
        int status = 0;           // 200 for a tunnel, 407 for a question or a refusal
        QByteArray user;          // as Squid took it from the credentials; empty when none
        QByteArray scheme;        // of the Proxy-Authorization sent; empty when none
        QByteArray basicPassword; // what a Basic credential carried, readable by anyone
        QByteArray target;        // host:port
    };
    // Every CONNECT so far, across restarts.
    QList<Logged> log() const;
    int tunnels() const;
    // 407s to CONNECTs that carried credentials: refusals (NTLM's middle step aside).
    int refusals() const;

private:
    QByteArray m_user;
    QByteArray m_password;
    QByteArray m_realm;
    QStringList m_hosts;
    QTemporaryDir m_folder;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    std::optional<Scheme> m_scheme;
};

} // namespace testing_support
