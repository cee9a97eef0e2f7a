#pragma once

#include "platform/credentialstore.h"
#include "platform/proxyauth.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

// What the program gives a proxy that asks who the user is (see proxyauth.h). Both faces begin
// with what the system's credential store remembers for the proxy, read once per run and offered
// only to the scheme (and realm) it was given for.
class RememberedProxyCredentials : public proxyauth::Provider {
protected:
    // The remembered credential, the first time the challenge's proxy and scheme ask in this run;
    // none after that, none when the store remembers nothing for them, and none when it cannot
    // be read (see storeProblem()).
    QCoro::Task<std::optional<proxyauth::Credential>>
    remembered(const proxyauth::Challenge& challenge);
    // Whether the credential last given for the challenge's proxy and scheme came from the store:
    // with challenge.refused, the proxy rejected the remembered one.
    bool gaveRemembered(const proxyauth::Challenge& challenge) const;
    // What the store remembers for the challenge's proxy when that answers another scheme or
    // realm; none otherwise. Read by remembered() first.
    std::optional<credentialstore::Remembered>
    rememberedForOther(const proxyauth::Challenge& challenge) const;
    // Why the store could not be read for the proxy; empty when it was read.
    QString storeProblem(const proxyauth::ProxyAddress& proxy) const;

private:
    // By proxy: what the store said.
    QHash<QString, credentialstore::ReadOutcome> m_read;
    // By credential key: offered from the store already.
    QSet<QString> m_offered;
    // By credential key: the last credential given came from the store.
    QSet<QString> m_gaveRemembered;
};

// The command line's: it never asks and never changes the store. A remembered credential, else
// none (Qt has already tried what the proxy setting itself carries), and the command fails with
// failure().
class CommandLineProxyCredentials : public RememberedProxyCredentials {
public:
    QCoro::Task<std::optional<proxyauth::Credential>>
    credentialFor(proxyauth::Challenge challenge) override;
    void accepted(const proxyauth::Challenge&, const proxyauth::Credential&) override {}

    // What the user reads when a proxy's question went unanswered; empty when none did. It
    // belongs to the step in which the question came: takeFailure() hands it over and clears it.
    QString failure() const { return m_failure; }
    QString takeFailure();

private:
    QString m_failure;
};
