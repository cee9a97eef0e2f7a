#pragma once

#include "platform/httperrors.h"

#include <QHash>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QtGlobal>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class QAuthenticator;
class QNetworkAccessManager;
class QNetworkProxy;

// Proxies that ask who the user is (HTTP's 407, SOCKS5's user name and password). Qt takes the
// answer only inside its signal, synchronously, so nothing is asked there: the signal is answered
// from what this run already knows, and when it knows nothing the request fails, the program's
// provider is asked (the window asks the user, the command line asks nobody), and the request is
// made again. One question per run, proxy and scheme: the manifest, the package, every resumed
// try, every new tunnel (a redirect to another host or port, a reconnect) share the answer.
//
// A credential belongs to one proxy (host and port), one scheme and, for Basic and Digest, one
// realm: what was entered for Digest is never sent over Basic, which shows the password to
// whoever answers for the proxy's address. A proxy refused a credential only when Qt reports
// that it rejected exactly the one the request carried; a new tunnel that asks again, or a
// server's own 407, is no refusal. Credentials are kept in memory only and given to the proxy
// they were entered for, never to a server.
namespace proxyauth {

// A proxy as credentials belong to it.
struct ProxyAddress {
    QString host; // lower case
    quint16 port = 0;
    // "host:port"
    QString text() const;
    friend bool operator==(const ProxyAddress&, const ProxyAddress&) = default;
};

struct Credential {
    QString user;
    QString password;
    friend bool operator==(const Credential&, const Credential&) = default;
};

// What a proxy asked.
struct Challenge {
    ProxyAddress proxy;
    // "Basic", "Digest", "NTLM", "Negotiate", "SOCKS5", or "an unknown scheme".
    QString scheme;
    // As the proxy sent it, which makes it outside input: see displayRealm().
    QString realm;
    // The proxy rejected the credential that this run gave it last for this scheme.
    bool refused = false;
    // The scheme hands the proxy the password itself (Basic, SOCKS5) over a connection that
    // nothing encrypts (Qt speaks to proxies in plain text): anyone on the way can read it.
    bool unencrypted = false;
};

// What a credential is filed under for the run: the proxy, the scheme and, where the scheme
// names one, the realm.
QString credentialKey(const Challenge& challenge);

// Whether the scheme names a realm that a credential belongs to (Basic, Digest).
bool schemeHasRealm(const QString& scheme);

// The proxy's own words, fit to be shown: one line of at most maxLength characters ("…" marks a
// cut), without control characters and without the invisible formatting characters that turn
// text around (bidirectional overrides and isolates, zero-width marks).
QString displayRealm(const QString& realm, qsizetype maxLength = 80);

// Where credentials come from; installed by the program for the run (see Session).
class Provider {
public:
    virtual ~Provider() = default;
    // The credential to try for the challenge, or none: the request then fails as the proxy
    // refused it. Called once at a time per proxy and scheme; every request waiting on them takes
    // the answer.
    virtual QCoro::Task<std::optional<Credential>> credentialFor(Challenge challenge) = 0;
    // A request got past the proxy with the credential credentialFor() gave for it; called once
    // per credential.
    virtual void accepted(const Challenge& challenge, const Credential& credential) = 0;
};

namespace detail {
// Told when a question to the provider has ended, so that requests waiting on it go on.
class Notifier : public QObject {
    Q_OBJECT
signals:
    void answered();
};
} // namespace detail

// One run's credentials: installs the provider while it lives, and the credentials given to
// proxies are forgotten with it. A session made while another lives stands in for it until it
// ends.
class Session {
public:
    explicit Session(Provider& provider);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    struct State;

private:
    std::shared_ptr<State> m_state;
    std::shared_ptr<State> m_previous;
};

// The request failed because the proxy wants credentials that nobody gave. The message is the
// transport's ("GET <address> failed: Proxy requires authentication"); a new try would only meet
// the same question, so it is not worth one.
class ProxyAuthenticationError : public NetworkError {
public:
    ProxyAuthenticationError(QString message, Challenge challenge)
        : NetworkError(std::move(message), false)
        , m_challenge(std::move(challenge)) {}
    const Challenge& challenge() const noexcept { return m_challenge; }

private:
    Challenge m_challenge;
};

// One request's dealings with the proxies on its way, across its tries (http.cpp). Each try has
// a client of its own, which watch() connects.
class RequestAuth {
public:
    RequestAuth();
    ~RequestAuth();
    RequestAuth(const RequestAuth&) = delete;
    RequestAuth& operator=(const RequestAuth&) = delete;

    // Answers the client's proxyAuthenticationRequired from the run's credentials: every tunnel
    // that asks gets what the run holds for its proxy and scheme; a credential that Qt reports
    // rejected is refused for the whole run.
    void watch(QNetworkAccessManager& manager);
    // After a try that failed: the question the proxy asked that the run could not answer.
    const std::optional<Challenge>& unanswered() const { return m_unanswered; }
    // Asks the provider for the unanswered challenge, or waits for the question already open
    // for it; true when a credential came, so that another try is worth it.
    QCoro::Task<bool> ask();
    // The try got past every proxy on its way: the credentials it gave were accepted.
    void passed();

private:
    struct Given {
        QString key;
        Challenge challenge;
        Credential credential;
    };

    void answer(const QNetworkProxy& proxy, QAuthenticator* authenticator);
    // Qt reports that the proxy rejected what `authenticator` carried: refuses what this run gave
    // there. False when the run gave nothing there (Qt gave what the proxy setting carries).
    bool refused(const QAuthenticator* authenticator);

    std::shared_ptr<Session::State> m_state;
    QMetaObject::Connection m_connection;
    std::optional<Challenge> m_unanswered;
    // What this try gave, by the authenticator Qt keeps for each tunnel: Qt reports a rejection
    // on the authenticator that carried the credential.
    QHash<const QAuthenticator*, Given> m_given;
};

} // namespace proxyauth
