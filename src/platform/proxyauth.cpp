#include "platform/proxyauth.h"

#include "platform/logging.h"

#include <QAuthenticator>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QObject>

// Qt keeps the scheme a proxy asked for only in its private part; the log names it.
#include <QtNetwork/private/qauthenticator_p.h>

#include <qcoro/qcorosignal.h>

#include <utility>

namespace proxyauth {
namespace {

std::shared_ptr<Session::State>& current() {
    static std::shared_ptr<Session::State> state;
    return state;
}

QString schemeOf(const QNetworkProxy& proxy, const QAuthenticator& authenticator) {
    if (proxy.type() == QNetworkProxy::Socks5Proxy) {
        return QStringLiteral("SOCKS5");
    }
    const QAuthenticatorPrivate* d = QAuthenticatorPrivate::getPrivate(authenticator);
    switch (d ? d->method : QAuthenticatorPrivate::None) {
    case QAuthenticatorPrivate::Basic:
        return QStringLiteral("Basic");
    case QAuthenticatorPrivate::DigestMd5:
        return QStringLiteral("Digest");
    case QAuthenticatorPrivate::Ntlm:
        return QStringLiteral("NTLM");
    case QAuthenticatorPrivate::Negotiate:
        return QStringLiteral("Negotiate");
    case QAuthenticatorPrivate::None:
        break;
    }
    return QStringLiteral("an unknown scheme");
}

// The proxy's realm as one short line of the log: it is the proxy's text, not ours.
QString realmText(const QString& realm) {
    if (realm.isEmpty()) {
        return {};
    }
    QString text = realm.left(200);
    for (QChar& c : text) {
        if (!c.isPrint()) {
            c = QLatin1Char(' ');
        }
    }
    return QStringLiteral(" (realm \"%1\")").arg(text);
}

} // namespace

struct Session::State {
    struct Entry {
        std::optional<Credential> credential;
        // Grows with every answer and every refusal: a request that saw an older one knows
        // that something changed since.
        quint64 generation = 0;
        bool refused = false;   // the proxy refused the credential given last
        bool confirmed = false; // the proxy let a request through with the credential
        bool asking = false;    // the provider is being asked
    };

    Provider* provider = nullptr;
    QHash<QString, Entry> entries;
    detail::Notifier notifier;
};

QString ProxyAddress::text() const {
    return QStringLiteral("%1:%2").arg(host).arg(port);
}

Session::Session(Provider& provider)
    : m_state(std::make_shared<State>())
    , m_previous(current()) {
    m_state->provider = &provider;
    current() = m_state;
}

Session::~Session() {
    // Requests still running keep their state, but ask nobody any more.
    m_state->provider = nullptr;
    if (current() == m_state) {
        current() = m_previous;
    }
}

RequestAuth::RequestAuth()
    : m_state(current()) {}

RequestAuth::~RequestAuth() {
    QObject::disconnect(m_connection);
}

void RequestAuth::watch(QNetworkAccessManager& manager) {
    QObject::disconnect(m_connection);
    m_unanswered.reset();
    m_given.clear();
    // Direct: Qt's network thread waits for the answer, and takes it when the slot returns.
    m_connection =
        QObject::connect(&manager, &QNetworkAccessManager::proxyAuthenticationRequired, &manager,
                         [this](const QNetworkProxy& proxy, QAuthenticator* authenticator) {
                             answer(proxy, authenticator);
                         });
}

void RequestAuth::answer(const QNetworkProxy& proxy, QAuthenticator* authenticator) {
    if (proxy.type() == QNetworkProxy::NoProxy || proxy.hostName().isEmpty()) {
        // A server that answers 407 itself is no proxy: it gets nothing.
        return;
    }
    Challenge challenge{{proxy.hostName().toLower(), proxy.port()},
                        schemeOf(proxy, *authenticator),
                        authenticator->realm(),
                        false};
    const QString key = challenge.proxy.text();
    qCInfo(lcNetwork).noquote() << QStringLiteral("The proxy %1 asks for %2 credentials%3")
                                       .arg(key, challenge.scheme, realmText(challenge.realm));
    if (!m_state) {
        m_unanswered = challenge;
        return;
    }
    Session::State::Entry& entry = m_state->entries[key];
    for (const Given& given : std::as_const(m_given)) {
        if (given.key != key) {
            continue;
        }
        // Qt asks again within one try only when the proxy refused what it was given.
        if (entry.generation == given.generation) {
            entry.credential.reset();
            entry.refused = true;
            entry.confirmed = false;
            ++entry.generation;
        }
        qCWarning(lcNetwork).noquote()
            << QStringLiteral("The proxy %1 did not accept the user name and password").arg(key);
        challenge.refused = true;
        m_unanswered = challenge;
        m_seen = entry.generation;
        return;
    }
    if (entry.credential) {
        authenticator->setUser(entry.credential->user);
        authenticator->setPassword(entry.credential->password);
        m_given.append(Given{key, entry.generation, challenge, *entry.credential});
        qCInfo(lcNetwork).noquote()
            << QStringLiteral("The proxy %1 is given the user name and password of this run")
                   .arg(key);
        return;
    }
    challenge.refused = entry.refused;
    m_unanswered = challenge;
    m_seen = entry.generation;
}

void RequestAuth::refusedWithoutAsking() {
    if (m_unanswered || m_given.isEmpty()) {
        return;
    }
    const Given given = m_given.takeLast();
    if (m_state) {
        Session::State::Entry& entry = m_state->entries[given.key];
        if (entry.generation == given.generation) {
            entry.credential.reset();
            entry.refused = true;
            entry.confirmed = false;
            ++entry.generation;
        }
        m_seen = entry.generation;
    }
    qCWarning(lcNetwork).noquote()
        << QStringLiteral("The proxy %1 did not accept the user name and password").arg(given.key);
    Challenge challenge = given.challenge;
    challenge.refused = true;
    m_unanswered = challenge;
}

QCoro::Task<bool> RequestAuth::ask() {
    // Kept here: the session may end while the provider is being asked.
    const std::shared_ptr<Session::State> state = m_state;
    if (!m_unanswered || !state) {
        co_return false;
    }
    const Challenge challenge = *m_unanswered;
    const QString key = challenge.proxy.text();
    for (;;) {
        const Session::State::Entry& entry = state->entries[key];
        if (entry.generation != m_seen) {
            // Another request's question ended meanwhile: its answer is this one's too.
            co_return entry.credential.has_value();
        }
        if (!entry.asking) {
            break;
        }
        // Built outside the co_await expression: g++ 12 destroys temporaries in one twice.
        auto waiting = qCoro(&state->notifier, &detail::Notifier::answered);
        co_await waiting;
    }
    if (!state->provider) {
        qCWarning(lcNetwork).noquote()
            << QStringLiteral("Nobody can be asked for the proxy %1's user name and password")
                   .arg(key);
        co_return false;
    }
    state->entries[key].asking = true;
    std::optional<Credential> credential;
    std::exception_ptr failure;
    try {
        QCoro::Task<std::optional<Credential>> asking = state->provider->credentialFor(challenge);
        credential = co_await asking;
    } catch (...) {
        failure = std::current_exception();
    }
    if (credential && credential->user.isEmpty() && credential->password.isEmpty()) {
        // Qt takes an empty pair for no answer at all.
        credential.reset();
    }
    // Looked up again: the table may have grown while the provider was asked.
    Session::State::Entry& entry = state->entries[key];
    entry.asking = false;
    entry.credential = credential;
    entry.confirmed = false;
    if (credential) {
        entry.refused = false;
    }
    ++entry.generation;
    emit state->notifier.answered();
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (!credential) {
        qCWarning(lcNetwork).noquote()
            << QStringLiteral("No user name and password for the proxy %1").arg(key);
    }
    co_return credential.has_value();
}

void RequestAuth::passed() {
    if (!m_state) {
        m_given.clear();
        return;
    }
    const QList<Given> given = std::exchange(m_given, {});
    for (const Given& each : given) {
        Session::State::Entry& entry = m_state->entries[each.key];
        if (entry.generation != each.generation || entry.confirmed) {
            continue;
        }
        entry.confirmed = true;
        qCInfo(lcNetwork).noquote()
            << QStringLiteral("The proxy %1 accepted the user name and password").arg(each.key);
        if (m_state->provider) {
            m_state->provider->accepted(each.challenge, each.credential);
        }
    }
}

} // namespace proxyauth
