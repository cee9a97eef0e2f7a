#include "core/proxycredentials.h"

#include "platform/logging.h"
#include "platform/stop.h"

#include <utility>

QCoro::Task<std::optional<proxyauth::Credential>>
RememberedProxyCredentials::remembered(const proxyauth::Challenge& challenge) {
    const QString proxy = challenge.proxy.text();
    const QString key = proxyauth::credentialKey(challenge);
    m_gaveRemembered.remove(key);
    if (m_offered.contains(key)) {
        co_return std::nullopt;
    }
    if (!m_read.contains(proxy)) {
        QCoro::Task<credentialstore::ReadOutcome> reading =
            credentialstore::readProxyCredential(challenge.proxy);
        credentialstore::ReadOutcome outcome = co_await reading;
        m_read.insert(proxy, std::move(outcome));
    }
    const credentialstore::ReadOutcome& outcome = m_read[proxy];
    if (!outcome.remembered) {
        co_return std::nullopt;
    }
    if (!outcome.remembered->fits(challenge)) {
        qCWarning(lcMain).noquote()
            << QStringLiteral("The user name and password remembered for the proxy %1 were given "
                              "for %2; it now asks for %3, so they are not offered")
                   .arg(proxy, outcome.remembered->scheme, challenge.scheme);
        co_return std::nullopt;
    }
    m_offered.insert(key);
    m_gaveRemembered.insert(key);
    co_return outcome.remembered->credential;
}

bool RememberedProxyCredentials::gaveRemembered(const proxyauth::Challenge& challenge) const {
    return m_gaveRemembered.contains(proxyauth::credentialKey(challenge));
}

std::optional<credentialstore::Remembered>
RememberedProxyCredentials::rememberedForOther(const proxyauth::Challenge& challenge) const {
    const auto outcome = m_read.constFind(challenge.proxy.text());
    if (outcome == m_read.cend() || !outcome->remembered || outcome->remembered->fits(challenge)) {
        return std::nullopt;
    }
    return outcome->remembered;
}

QString RememberedProxyCredentials::storeProblem(const proxyauth::ProxyAddress& proxy) const {
    const auto outcome = m_read.constFind(proxy.text());
    return outcome == m_read.cend() ? QString() : outcome->problem;
}

QCoro::Task<std::optional<proxyauth::Credential>>
CommandLineProxyCredentials::credentialFor(proxyauth::Challenge challenge) {
    const QString proxy = challenge.proxy.text();
    if (challenge.refused && gaveRemembered(challenge)) {
        // Forgotten only by the window, where the user can give the right ones at once: a
        // command run by a management tool leaves the store to the person.
        m_failure = QStringLiteral("The proxy %1 did not accept the remembered user name and "
                                   "password; open the program once and let it remember the "
                                   "right ones.")
                        .arg(proxy);
        qCWarning(lcMain).noquote() << QStringLiteral("The command line asks nobody: %1 (%2)")
                                           .arg(m_failure, challenge.scheme);
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<proxyauth::Credential>> reading = remembered(challenge);
    if (std::optional<proxyauth::Credential> credential = co_await reading) {
        co_return credential;
    }
    if (stop::requested()) {
        // The run is ending; its reason is the one to tell.
        co_return std::nullopt;
    }
    if (const QString problem = storeProblem(challenge.proxy); !problem.isEmpty()) {
        m_failure = QStringLiteral("The proxy %1 asks for a user name and password, and %2 could "
                                   "not be read: %3")
                        .arg(proxy, credentialstore::storeName(), problem);
    } else if (const std::optional<credentialstore::Remembered> other =
                   rememberedForOther(challenge)) {
        m_failure = QStringLiteral("The proxy %1 asks for a user name and password for %2, but the "
                                   "remembered ones were given for %3 and are not sent another "
                                   "way without asking; open the program once and let it "
                                   "remember them.")
                        .arg(proxy, challenge.scheme, other->scheme);
    } else if (challenge.refused) {
        m_failure = QStringLiteral("The proxy %1 did not accept the user name and password in the "
                                   "proxy setting.")
                        .arg(proxy);
    } else {
        m_failure = QStringLiteral("The proxy %1 asks for a user name and password; open the "
                                   "program once and let it remember them.")
                        .arg(proxy);
    }
    qCWarning(lcMain).noquote()
        << QStringLiteral("The command line asks nobody: %1 (%2)").arg(m_failure, challenge.scheme);
    co_return std::nullopt;
}

QString CommandLineProxyCredentials::takeFailure() {
    return std::exchange(m_failure, QString());
}
