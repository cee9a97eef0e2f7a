#pragma once

#include "core/proxycredentials.h"

#include <QHash>
#include <QPointer>
#include <QString>
#include <QWidget>

// The window's: a remembered credential, else the dialog over the window. "Remember" keeps what
// was entered in the store once the proxy has accepted it; a store that refuses is told to the
// user in a message over the window, and nothing else changes. A remembered credential is
// forgotten when the proxy rejected exactly it, and the user is asked for the right one.
class WindowProxyCredentials : public RememberedProxyCredentials {
public:
    explicit WindowProxyCredentials(QWidget* window);

    QCoro::Task<std::optional<proxyauth::Credential>>
    credentialFor(proxyauth::Challenge challenge) override;
    void accepted(const proxyauth::Challenge& challenge,
                  const proxyauth::Credential& credential) override;

private:
    QCoro::Task<> remember(proxyauth::ProxyAddress proxy, credentialstore::Remembered remembered);

    QPointer<QWidget> m_window;
    // Entered with "Remember", by credential key, kept here until the proxy has accepted them.
    QHash<QString, proxyauth::Credential> m_toRemember;
    // The user name last entered for each proxy, for asking again.
    QHash<QString, QString> m_users;
};
