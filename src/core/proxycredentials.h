#pragma once

#include "platform/proxyauth.h"

#include <QSet>
#include <QString>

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
