#pragma once

#include "platform/httperrors.h"

#include <QList>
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
// from what this run already knows of the proxy; when it knows nothing, or what it gave was
// refused, the request fails, the program's provider is asked (the window asks the user, the
// command line asks nobody), and the request is made again. One question per run and proxy: the
// manifest, the package and every resumed try share the answer. Credentials are kept in memory
// only and given to the proxy they were entered for (host and port), never to a server.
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
    // As the proxy sent it, which makes it outside input: shown as plain text only.
    QString realm;
    // The proxy refused the credential that this run gave it last.
    bool refused = false;
};

// Where credentials come from; installed by the program for the run (see Session).
class Provider {
public:
    virtual ~Provider() = default;
    // The credential to try for the challenge, or none: the request then fails as the proxy
    // refused it. Called once at a time per proxy; every request waiting on that proxy takes the
    // answer.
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

    // Answers the client's proxyAuthenticationRequired from the run's credentials, each at most
    // once per try: when Qt asks again after one was given, the proxy refused it.
    void watch(QNetworkAccessManager& manager);
    // After a try that failed: the question the proxy asked that the run could not answer.
    const std::optional<Challenge>& unanswered() const { return m_unanswered; }
    // Asks the provider for the unanswered challenge, or waits for the question already open
    // for that proxy; true when a credential came, so that another try is worth it.
    QCoro::Task<bool> ask();
    // The try got past every proxy on its way: the credentials it gave were accepted.
    void passed();

    // After a try that failed with the proxy's refusal although Qt did not ask again: what it
    // gave counts as refused.
    void refusedWithoutAsking();

private:
    void answer(const QNetworkProxy& proxy, QAuthenticator* authenticator);

    // A credential given in this try, with the generation of its proxy's entry at the time.
    struct Given {
        QString key;
        quint64 generation = 0;
        Challenge challenge;
        Credential credential;
    };

    std::shared_ptr<Session::State> m_state;
    QMetaObject::Connection m_connection;
    std::optional<Challenge> m_unanswered;
    // The generation of the proxy's entry that the unanswered challenge saw.
    quint64 m_seen = 0;
    QList<Given> m_given;
};

} // namespace proxyauth
