#pragma once

#include "platform/proxyauth.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <optional>

// What the program gives a proxy that asks who the user is (see proxyauth.h). Both faces begin
// with what the system's credential store remembers for the proxy, read once per run; a
// remembered credential that the proxy refuses is forgotten there.
class RememberedProxyCredentials : public proxyauth::Provider {
protected:
    // The remembered credential, the first time the proxy asks in this run; none after that,
    // and none when the store remembers nothing. When the proxy refused the remembered one, it
    // is forgotten first.
    QCoro::Task<std::optional<proxyauth::Credential>>
    remembered(const proxyauth::Challenge& challenge);
    // Whether the credential last given to the proxy came from the store.
    bool gaveRemembered(const proxyauth::ProxyAddress& proxy) const;

private:
    QSet<QString> m_read;
    QSet<QString> m_gaveRemembered;
};

// The window's: a remembered credential, else the dialog over the window. "Remember" keeps what
// was entered in the store once the proxy has accepted it; a store that refuses is told to the
// user in a message over the window, and nothing else changes.
class WindowProxyCredentials : public RememberedProxyCredentials {
public:
    explicit WindowProxyCredentials(QWidget* window);

    QCoro::Task<std::optional<proxyauth::Credential>>
    credentialFor(proxyauth::Challenge challenge) override;
    void accepted(const proxyauth::Challenge& challenge,
                  const proxyauth::Credential& credential) override;

private:
    QCoro::Task<> remember(proxyauth::ProxyAddress proxy, proxyauth::Credential credential);

    QPointer<QWidget> m_window;
    // Entered with "Remember", kept here until the proxy has accepted them.
    QHash<QString, proxyauth::Credential> m_toRemember;
    // The user name last entered for each proxy, for asking again.
    QHash<QString, QString> m_users;
};

// The command line's: it never asks. A remembered credential, else none (Qt has already tried
// what the proxy setting itself carries), and the command fails with failure().
class CommandLineProxyCredentials : public RememberedProxyCredentials {
public:
    QCoro::Task<std::optional<proxyauth::Credential>>
    credentialFor(proxyauth::Challenge challenge) override;
    void accepted(const proxyauth::Challenge&, const proxyauth::Credential&) override {}

    // What the user reads when a proxy's question went unanswered; empty when none did.
    QString failure() const { return m_failure; }

private:
    QString m_failure;
};
