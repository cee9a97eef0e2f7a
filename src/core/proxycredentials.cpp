#include "core/proxycredentials.h"

#include "platform/async.h"
#include "platform/credentialstore.h"
#include "platform/logging.h"

#include <utility>

QCoro::Task<std::optional<proxyauth::Credential>>
RememberedProxyCredentials::remembered(const proxyauth::Challenge& challenge) {
    const proxyauth::ProxyAddress proxy = challenge.proxy;
    const QString key = proxy.text();
    if (challenge.refused && m_gaveRemembered.remove(key)) {
        qCWarning(lcMain).noquote()
            << QStringLiteral("The proxy %1 did not accept the remembered user name and password; "
                              "they are forgotten")
                   .arg(key);
        QCoro::Task<QString> forgetting = credentialstore::forgetProxyCredential(proxy);
        co_await forgetting;
    }
    m_gaveRemembered.remove(key);
    if (m_read.contains(key)) {
        co_return std::nullopt;
    }
    m_read.insert(key);
    QCoro::Task<std::optional<proxyauth::Credential>> reading =
        credentialstore::readProxyCredential(proxy);
    std::optional<proxyauth::Credential> credential = co_await reading;
    if (credential) {
        m_gaveRemembered.insert(key);
    }
    co_return credential;
}

bool RememberedProxyCredentials::gaveRemembered(const proxyauth::ProxyAddress& proxy) const {
    return m_gaveRemembered.contains(proxy.text());
}

QCoro::Task<std::optional<proxyauth::Credential>>
CommandLineProxyCredentials::credentialFor(proxyauth::Challenge challenge) {
    const bool refusedRemembered = challenge.refused && gaveRemembered(challenge.proxy);
    QCoro::Task<std::optional<proxyauth::Credential>> reading = remembered(challenge);
    if (std::optional<proxyauth::Credential> credential = co_await reading) {
        co_return credential;
    }
    const QString proxy = challenge.proxy.text();
    m_failure = refusedRemembered
                    ? QStringLiteral("The proxy %1 did not accept the remembered user name and "
                                     "password, so they were forgotten; open the program once and "
                                     "let it remember the right ones.")
                          .arg(proxy)
                    : QStringLiteral("The proxy %1 asks for a user name and password; open the "
                                     "program once and let it remember them.")
                          .arg(proxy);
    qCWarning(lcMain).noquote()
        << QStringLiteral("The command line asks nobody: %1 (%2)").arg(m_failure, challenge.scheme);
    co_return std::nullopt;
}
