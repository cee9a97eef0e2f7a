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
    QCoro::Task<std::optional<proxyauth::Credential>> reading = remembered(challenge);
    if (std::optional<proxyauth::Credential> credential = co_await reading) {
        co_return credential;
    }
    if (!m_window) {
        co_return std::nullopt;
    }
    const QString key = challenge.proxy.text();
    qCInfo(lcMain).noquote()
        << QStringLiteral("Asking for the user name and password of the proxy %1").arg(key);
    QCoro::Task<std::optional<ProxyAnswer>> asking =
        askForProxyCredential(m_window->window(), challenge, m_users.value(key));
    const std::optional<ProxyAnswer> answer = co_await asking;
    if (!answer) {
        qCInfo(lcMain).noquote()
            << QStringLiteral("The question for the proxy %1 was cancelled").arg(key);
        m_toRemember.remove(key);
        co_return std::nullopt;
    }
    m_users.insert(key, answer->credential.user);
    if (answer->remember) {
        m_toRemember.insert(key, answer->credential);
    } else {
        m_toRemember.remove(key);
    }
    co_return answer->credential;
}

void WindowProxyCredentials::accepted(const proxyauth::Challenge& challenge,
                                      const proxyauth::Credential& credential) {
    const QString key = challenge.proxy.text();
    const auto pending = m_toRemember.constFind(key);
    if (pending == m_toRemember.cend() || *pending != credential) {
        return;
    }
    m_toRemember.remove(key);
    startDetached(remember(challenge.proxy, credential),
                  QStringLiteral("Remembering the proxy's user name and password"));
}

QCoro::Task<> WindowProxyCredentials::remember(proxyauth::ProxyAddress proxy,
                                               proxyauth::Credential credential) {
    QCoro::Task<QString> storing = credentialstore::rememberProxyCredential(proxy, credential);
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
