#include "platform/proxyauth.h"

#include "platform/logging.h"

#include <QAuthenticator>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QObject>
#include <QTimer>

// Qt keeps the scheme a proxy asked for, and whether it rejected what it was given, only in its
// private part.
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

// Qt sets this on the authenticator of a tunnel whose proxy answered the credential it carried
// with another 407 (for NTLM, after the last of its steps): the one sure sign of a refusal. A
// new tunnel asking, or the same one asking after a reconnect, starts without it.
bool rejected(const QAuthenticator& authenticator) {
    const QAuthenticatorPrivate* d = QAuthenticatorPrivate::getPrivate(authenticator);
    return d && d->hasFailed;
}

// Characters that change how text around them reads without showing themselves: bidirectional
// marks, embeddings, overrides and isolates, and zero-width joiners and spaces.
bool isInvisibleFormatting(QChar c) {
    return c.category() == QChar::Other_Format;
}

} // namespace

struct Session::State {
    struct Entry {
        std::optional<Credential> credential;
        bool refused = false;   // the proxy rejected the credential given last
        bool confirmed = false; // the proxy let a request through with the credential
        bool asking = false;    // the provider is being asked
    };

    Provider* provider = nullptr;
    // By credentialKey().
    QHash<QString, Entry> entries;
    detail::Notifier notifier;
};

namespace {

// The mark that the provider is being asked for a key, taken away on every way out of the
// question: its answer, an exception, or the asking coroutine destroyed. Requests waiting on the
// mark are told in the next turn of the event loop.
class AskingMark {
public:
    AskingMark(std::shared_ptr<Session::State> state, QString key)
        : m_state(std::move(state))
        , m_key(std::move(key)) {
        m_state->entries[m_key].asking = true;
    }
    ~AskingMark() { release(); }
    AskingMark(const AskingMark&) = delete;
    AskingMark& operator=(const AskingMark&) = delete;

    void release() {
        if (!m_state) {
            return;
        }
        const std::shared_ptr<Session::State> state = std::exchange(m_state, nullptr);
        state->entries[m_key].asking = false;
        // Not from here: this may run while a coroutine frame is being destroyed.
        QTimer::singleShot(0, &state->notifier, [state] { emit state->notifier.answered(); });
    }

private:
    std::shared_ptr<Session::State> m_state;
    QString m_key;
};

} // namespace

QString ProxyAddress::text() const {
    return QStringLiteral("%1:%2").arg(host).arg(port);
}

bool schemeHasRealm(const QString& scheme) {
    return scheme == QLatin1String("Basic") || scheme == QLatin1String("Digest");
}

QString credentialKey(const Challenge& challenge) {
    QString key = challenge.proxy.text() + QLatin1Char(' ') + challenge.scheme;
    if (schemeHasRealm(challenge.scheme)) {
        key += QLatin1Char(' ') + challenge.realm;
    }
    return key;
}

QString displayRealm(const QString& realm, qsizetype maxLength) {
    QString line;
    line.reserve(std::min(realm.size(), maxLength + 1));
    for (const QChar c : realm) {
        if (isInvisibleFormatting(c)) {
            continue;
        }
        // Line breaks and other controls become one space: the realm stays on one line.
        const QChar shown =
            c.category() == QChar::Other_Control || c.isSpace() ? QLatin1Char(' ') : c;
        if (shown == QLatin1Char(' ') && (line.isEmpty() || line.endsWith(QLatin1Char(' ')))) {
            continue;
        }
        line += shown;
        if (line.size() > maxLength) {
            break;
        }
    }
    line = line.trimmed();
    if (line.size() > maxLength) {
        line.truncate(maxLength - 1);
        // A cut between the halves of a surrogate pair would leave half a character.
        if (!line.isEmpty() && line.back().isHighSurrogate()) {
            line.chop(1);
        }
        line = line.trimmed() + QChar(0x2026);
    }
    return line;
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
        qCWarning(lcNetwork).noquote()
            << QStringLiteral("A server asked for a proxy's user name and password; it gets none");
        return;
    }
    Challenge challenge{{proxy.hostName().toLower(), proxy.port()},
                        schemeOf(proxy, *authenticator),
                        authenticator->realm(),
                        false,
                        false};
    challenge.unencrypted =
        challenge.scheme == QLatin1String("Basic") || challenge.scheme == QLatin1String("SOCKS5");
    const QString key = credentialKey(challenge);
    const QString realm = displayRealm(challenge.realm, 200);
    qCInfo(lcNetwork).noquote() << QStringLiteral("The proxy %1 asks for %2 credentials%3")
                                       .arg(challenge.proxy.text(), challenge.scheme,
                                            realm.isEmpty()
                                                ? QString()
                                                : QStringLiteral(" (realm \"%1\")").arg(realm));
    if (!m_state) {
        m_unanswered = challenge;
        return;
    }
    // What the proxy setting itself carries, which Qt gives without asking, was rejected.
    const bool settingRefused = rejected(*authenticator) && !refused(authenticator);
    const Session::State::Entry& entry = m_state->entries[key];
    if (entry.credential) {
        authenticator->setUser(entry.credential->user);
        authenticator->setPassword(entry.credential->password);
        m_given.insert(authenticator, Given{key, challenge, *entry.credential});
        qCInfo(lcNetwork).noquote()
            << QStringLiteral("The proxy %1 is given the user name and password of this run for %2")
                   .arg(challenge.proxy.text(), challenge.scheme);
        return;
    }
    challenge.refused = entry.refused || settingRefused;
    m_unanswered = challenge;
}

bool RequestAuth::refused(const QAuthenticator* authenticator) {
    const auto given = m_given.constFind(authenticator);
    if (given == m_given.cend()) {
        qCWarning(lcNetwork).noquote()
            << QStringLiteral("The proxy did not accept the user name and password of the proxy "
                              "setting");
        return false;
    }
    const Given carried = *given;
    m_given.erase(given);
    qCWarning(lcNetwork).noquote()
        << QStringLiteral("The proxy %1 did not accept the user name and password for %2")
               .arg(carried.challenge.proxy.text(), carried.challenge.scheme);
    Session::State::Entry& entry = m_state->entries[carried.key];
    // Another request may have brought a new credential meanwhile: that one stands.
    if (entry.credential == carried.credential) {
        entry.credential.reset();
        entry.refused = true;
        entry.confirmed = false;
    }
    return true;
}

QCoro::Task<bool> RequestAuth::ask() {
    // Kept here: the session may end while the provider is being asked.
    const std::shared_ptr<Session::State> state = m_state;
    if (!m_unanswered || !state) {
        co_return false;
    }
    const Challenge challenge = *m_unanswered;
    const QString key = credentialKey(challenge);
    for (;;) {
        const Session::State::Entry& entry = state->entries[key];
        if (entry.credential) {
            // Another request's question ended meanwhile: its answer is this one's too.
            co_return true;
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
                   .arg(challenge.proxy.text());
        co_return false;
    }
    AskingMark mark(state, key);
    QCoro::Task<std::optional<Credential>> asking = state->provider->credentialFor(challenge);
    std::optional<Credential> credential = co_await asking;
    if (credential && credential->user.isEmpty() && credential->password.isEmpty()) {
        // Qt takes an empty pair for no answer at all.
        credential.reset();
    }
    // Looked up again: the table may have grown while the provider was asked.
    Session::State::Entry& entry = state->entries[key];
    entry.credential = credential;
    entry.confirmed = false;
    if (credential) {
        entry.refused = false;
    } else {
        qCWarning(lcNetwork).noquote()
            << QStringLiteral("No user name and password for the proxy %1 (%2)")
                   .arg(challenge.proxy.text(), challenge.scheme);
    }
    mark.release();
    co_return credential.has_value();
}

void RequestAuth::passed() {
    const QHash<const QAuthenticator*, Given> given = std::exchange(m_given, {});
    if (!m_state) {
        return;
    }
    for (const Given& each : given) {
        Session::State::Entry& entry = m_state->entries[each.key];
        if (entry.credential != each.credential || entry.confirmed) {
            continue;
        }
        entry.confirmed = true;
        qCInfo(lcNetwork).noquote()
            << QStringLiteral("The proxy %1 accepted the user name and password for %2")
                   .arg(each.challenge.proxy.text(), each.challenge.scheme);
        if (m_state->provider) {
            m_state->provider->accepted(each.challenge, each.credential);
        }
    }
}

} // namespace proxyauth
