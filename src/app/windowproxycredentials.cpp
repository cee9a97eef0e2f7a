#include "app/windowproxycredentials.h"

#include "app/proxydialog.h"
#include "platform/async.h"
#include "platform/credentialstore.h"
#include "platform/logging.h"

#include <QGuiApplication>
#include <QMessageBox>

#include <utility>

WindowProxyCredentials::WindowProxyCredentials(QWidget* window)
    : m_window(window) {}

QCoro::Task<std::optional<proxyauth::Credential>>
WindowProxyCredentials::credentialFor(proxyauth::Challenge challenge) {
    if (challenge.refused && gaveRemembered(challenge)) {
        qCWarning(lcMain).noquote()
            << QStringLiteral("The proxy %1 did not accept the remembered user name and password; "
                              "they are forgotten")
                   .arg(challenge.proxy.text());
        QCoro::Task<QString> forgetting = credentialstore::forgetProxyCredential(challenge.proxy);
        co_await forgetting;
    }
    QCoro::Task<std::optional<proxyauth::Credential>> reading = remembered(challenge);
    if (std::optional<proxyauth::Credential> credential = co_await reading) {
        co_return credential;
    }
    if (!m_window) {
        co_return std::nullopt;
    }
    const QString proxy = challenge.proxy.text();
    const QString key = proxyauth::credentialKey(challenge);
    qCInfo(lcMain).noquote() << QStringLiteral(
                                    "Asking for the user name and password of the proxy %1 for %2")
                                    .arg(proxy, challenge.scheme);
    QCoro::Task<std::optional<ProxyAnswer>> asking =
        askForProxyCredential(m_window->window(), challenge, m_users.value(proxy));
    const std::optional<ProxyAnswer> answer = co_await asking;
    if (!answer) {
        qCInfo(lcMain).noquote()
            << QStringLiteral("The question for the proxy %1 was cancelled").arg(proxy);
        m_toRemember.remove(key);
        co_return std::nullopt;
    }
    m_users.insert(proxy, answer->credential.user);
    if (answer->remember) {
        m_toRemember.insert(key, answer->credential);
    } else {
        m_toRemember.remove(key);
    }
    co_return answer->credential;
}

void WindowProxyCredentials::accepted(const proxyauth::Challenge& challenge,
                                      const proxyauth::Credential& credential) {
    const QString key = proxyauth::credentialKey(challenge);
    const auto pending = m_toRemember.constFind(key);
    if (pending == m_toRemember.cend() || *pending != credential) {
        return;
    }
    m_toRemember.remove(key);
    // What it was given for goes with it: the next run offers it to that scheme only.
    startDetached(remember(challenge.proxy, {credential, challenge.scheme, challenge.realm}),
                  QStringLiteral("Remembering the proxy's user name and password"));
}

QCoro::Task<> WindowProxyCredentials::remember(proxyauth::ProxyAddress proxy,
                                               credentialstore::Remembered remembered) {
    QCoro::Task<QString> storing = credentialstore::rememberProxyCredential(proxy, remembered);
    const QString problem = co_await storing;
    if (problem.isEmpty() || !m_window) {
        co_return;
    }
    // Not worth stopping anything for: the user is asked again next time.
    auto* box = new QMessageBox(
        QMessageBox::Warning, QGuiApplication::applicationDisplayName(),
        QStringLiteral("The user name and password for the proxy %1 could not be remembered in "
                       "%2, so you will be asked for them again next time.")
            .arg(proxy.text(), credentialstore::storeName()),
        QMessageBox::Ok, m_window->window());
    box->setObjectName(QStringLiteral("proxyRememberFailed"));
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(problem);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->open();
}
