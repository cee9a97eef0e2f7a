#pragma once

#include "proxyfixture.h"

#include "support/squid.h"

#include <QElapsedTimer>

namespace proxytest {

using testing_support::SquidProxy;

// In front of the release's server: the tests' own loopback proxy, or Squid.
enum class Front { Loopback, Squid };

// What a credential that reached the proxy carried.
struct Received {
    QByteArray scheme;
    // What a Basic credential carried, readable by anyone on the way; empty for other schemes.
    QByteArray basicPassword;
};

// The window behind either proxy; the proxy starts asking for the scheme given.
class BehindEither : public ProxyTest {
protected:
    BehindEither(Front front, ProxyServer::Scheme scheme)
        : ProxyTest(scheme)
        , m_front(front)
        , m_scheme(scheme) {}

    void SetUp() override {
        ProxyTest::SetUp();
        if (IsSkipped() || HasFatalFailure() || m_front != Front::Squid) {
            return;
        }
        if (const std::optional<QString> why = SquidProxy::unavailable()) {
            GTEST_SKIP() << why->toStdString();
        }
        squid.emplace(kUser, kPassword, kRealm, QStringList{kOriginHost, kCdnHost});
        startSquid(m_scheme == ProxyServer::Scheme::Basic ? SquidProxy::Scheme::Basic
                                                          : SquidProxy::Scheme::Digest);
    }
    void TearDown() override {
        ProxyTest::TearDown();
        squid.reset();
    }

    void startSquid(SquidProxy::Scheme scheme) {
        const std::optional<QString> problem = squid->start(scheme);
        ASSERT_FALSE(problem.has_value()) << problem->toStdString();
        useProxyAt(squid->address(), squid->port());
    }

    // Another proxy answers for the same address, asking for another scheme.
    void proxyNowAsks(ProxyServer::Scheme scheme) {
        if (squid) {
            startSquid(scheme == ProxyServer::Scheme::Basic ? SquidProxy::Scheme::Basic
                                                            : SquidProxy::Scheme::Digest);
        } else {
            proxy.setScheme(scheme);
        }
    }

    // Squid logs a tunnel when it closes: the program ends, and the log is read once it stays
    // the same for a moment.
    void settleProxyLog() {
        if (!squid) {
            return;
        }
        app.reset();
        qsizetype seen = -1;
        QElapsedTimer still;
        still.start();
        waitUntil([&] {
            const qsizetype now = squid->log().size();
            if (now != seen) {
                seen = now;
                still.restart();
            }
            return still.elapsed() > 300;
        });
    }

    // Every credential that reached the proxy, in order of the proxy's log.
    QList<Received> received() const {
        QList<Received> all;
        if (squid) {
            for (const SquidProxy::Logged& entry : squid->log()) {
                if (!entry.scheme.isEmpty()) {
                    all.append({entry.scheme, entry.basicPassword});
                }
            }
            return all;
        }
        for (const ProxyServer::Carried& carried : proxy.carried()) {
            all.append({carried.scheme, carried.password.value_or(QByteArray())});
        }
        return all;
    }
    int receivedOver(const QByteArray& scheme) const {
        int count = 0;
        for (const Received& each : received()) {
            count += each.scheme.compare(scheme, Qt::CaseInsensitive) == 0 ? 1 : 0;
        }
        return count;
    }
    // Credentials the proxy did not accept.
    int refusedAtProxy() const { return squid ? squid->refusals() : proxy.refusals(); }
    int tunnelsAtProxy() const { return squid ? squid->tunnels() : proxy.tunnels(); }

    // The store's entry for the proxy as another program reads it; empty when none.
    QString storedEntry() const {
        return testing_support::lookUpStoredSecret(credentialstore::proxyKey(proxyAddress()))
            .value_or(QString());
    }
    // Waits until the store's entry names the scheme; true when it does.
    bool waitForStoredScheme(const QString& scheme) {
        return waitUntil([&] {
            return storedEntry().contains(QStringLiteral("\"scheme\":\"%1\"").arg(scheme));
        });
    }

    std::optional<SquidProxy> squid;

private:
    Front m_front;
    ProxyServer::Scheme m_scheme;
};

} // namespace proxytest
