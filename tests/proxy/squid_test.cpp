// The window behind Debian's Squid, asking through its own helpers for Basic (basic_ncsa_auth),
// Digest (digest_file_auth) or NTLM (ntlm_fake_auth, which takes any user and password): the
// install byte-exact and asked once, Remember and a next run that asks nothing, a wrong password
// refused and the right one taken.
#include "squidfixture.h"

namespace proxytest {
namespace {

struct SquidSchemeCase {
    const char* name;
    SquidProxy::Scheme scheme;
    // As the log names the scheme the proxy asked for.
    const char* logged;
    friend void PrintTo(const SquidSchemeCase& c, std::ostream* os) { *os << c.name; }
};

class ProxyScheme : public ProxyTest, public ::testing::WithParamInterface<SquidSchemeCase> {
protected:
    void SetUp() override {
        ProxyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        if (const std::optional<QString> why = SquidProxy::unavailable()) {
            GTEST_SKIP() << why->toStdString();
        }
        squid.emplace(kUser, kPassword, kRealm, QStringList{kOriginHost});
        const std::optional<QString> problem = squid->start(GetParam().scheme);
        ASSERT_FALSE(problem.has_value()) << problem->toStdString();
        useProxyAt(squid->address(), squid->port());
    }
    void TearDown() override {
        ProxyTest::TearDown();
        squid.reset();
    }

    // Waits until the store's entry names the scheme the proxy asked for.
    bool waitForStoredEntry() {
        const QString key = credentialstore::proxyKey(proxyAddress());
        const QString scheme =
            QStringLiteral("\"scheme\":\"%1\"").arg(QLatin1String(GetParam().logged));
        return waitUntil([&] {
            const std::optional<QString> entry = testing_support::lookUpStoredSecret(key);
            return entry && entry->contains(scheme);
        });
    }

    // What Squid logged and what the program logged, for a failure's message.
    std::string whatHappened() const {
        QStringList lines;
        for (const SquidProxy::Logged& entry : squid->log()) {
            lines.append(QStringLiteral("squid: %1 %2 %3")
                             .arg(entry.status)
                             .arg(QString::fromUtf8(entry.scheme), QString::fromUtf8(entry.user)));
        }
        lines += log.messages(QStringLiteral("network"));
        return lines.join('\n').toStdString();
    }

    std::optional<SquidProxy> squid;
};

TEST_P(ProxyScheme, InstallsAskedOnceAndTheNextRunAsksNothing) {
    serveRelease();
    startProgram();
    QAccessibleInterface* dialog = waitForDialog(1);
    ASSERT_NE(dialog, nullptr) << whatHappened();
    answer(dialog, kUser, kPassword, true);
    ASSERT_TRUE(waitUntil([&] { return startupEnded(); }, 60000));
    ASSERT_TRUE(startupSucceeded()) << app->state()->_status.message.toStdString();
    ASSERT_TRUE(install()) << app->state()->_status.message.toStdString();
    expectInstalledByteExact();
    EXPECT_EQ(questions.shown(), 1);
    EXPECT_EQ(squid->refusals(), 0);
    // Squid logs a tunnel once it closes.
    EXPECT_TRUE(waitUntil([&] { return squid->tunnels() >= 2; })) << whatHappened();
    EXPECT_TRUE(
        log.messages(QStringLiteral("network"))
            .contains(
                QStringLiteral("The proxy %1 asks for %2 credentials%3")
                    .arg(proxyText(), QLatin1String(GetParam().logged),
                         GetParam().scheme == SquidProxy::Scheme::Ntlm
                             ? QString()
                             : QStringLiteral(" (realm \"%1\")").arg(QString::fromUtf8(kRealm)))))
        << log.messages(QStringLiteral("network")).join('\n').toStdString();
    ASSERT_TRUE(waitForStoredEntry()) << "Remember kept nothing for the scheme";
    app.reset();

    const int tunnels = squid->tunnels();
    startProgram();
    ASSERT_TRUE(waitUntil([&] { return startupEnded(); }, 60000));
    EXPECT_TRUE(startupSucceeded()) << app->state()->_status.message.toStdString();
    EXPECT_EQ(questions.shown(), 1) << "the next run asked again";
    EXPECT_TRUE(waitUntil([&] { return squid->tunnels() > tunnels; })) << whatHappened();
    EXPECT_EQ(squid->refusals(), 0);
    expectSecretsOnlyAtProxy();
}

// Not for NTLM: ntlm_fake_auth takes any password, so none can be refused.
class ProxySchemeRefusal : public ProxyScheme {};

TEST_P(ProxySchemeRefusal, AWrongPasswordIsRefusedThenTheRightOneTaken) {
    serveRelease();
    startProgram();
    answer(waitForDialog(1), kUser, kWrongPassword);
    QAccessibleInterface* again = waitForDialog(2);
    ASSERT_NE(again, nullptr) << "the refused password was not asked for again";
    EXPECT_EQ(questions.refusalsShown(), 1);
    EXPECT_EQ(squid->refusals(), 1);
    answer(again, kUser, kPassword);
    ASSERT_TRUE(waitUntil([&] { return startupEnded(); }, 60000));
    ASSERT_TRUE(startupSucceeded()) << app->state()->_status.message.toStdString();
    ASSERT_TRUE(install()) << app->state()->_status.message.toStdString();
    expectInstalledByteExact();
    EXPECT_EQ(questions.shown(), 2);
    EXPECT_EQ(squid->refusals(), 1) << "the wrong password was sent again";
    expectSecretsOnlyAtProxy();
}

// NTLM through a proxy's tunnel, without Windows' own sign-in: Qt 6.4 sends its first NTLM
// message again and again and never asks the program (ntlm_fake_auth would take any answer).
// The request fails once, after the idle time-out, naming the proxy, without a question and
// without the tries a network failure gets.
class ProxySchemeQtCannotAnswer : public ProxyScheme {
protected:
    ProxySchemeQtCannotAnswer() { idle.emplace("VELMAR_HTTP_IDLE_TIMEOUT_MS", "3000"); }
    std::optional<ScopedEnv> idle;
};

TEST_P(ProxySchemeQtCannotAnswer, FailsOnceWithoutAskingAndSaysWhy) {
    serveRelease();
    startProgram();
    ASSERT_TRUE(waitUntil([&] { return startupEnded(); }, 60000));
    EXPECT_FALSE(startupSucceeded());
    EXPECT_EQ(app->state()->_status.message,
              QStringLiteral("The plug-in's release information could not be loaded: GET %1 "
                             "failed: the proxy %2 did not let the request through within 3 s; it "
                             "may ask for a sign-in (NTLM, Negotiate) that this computer cannot "
                             "give it")
                  .arg(originUrl(kManifestPath).toString(), proxyText()));
    EXPECT_EQ(questions.shown(), 0);
    EXPECT_EQ(squid->tunnels(), 0);
    EXPECT_FALSE(
        log.messages(QStringLiteral("network")).join('\n').contains(QStringLiteral("try 2")))
        << "tried again";
}

INSTANTIATE_TEST_SUITE_P(
    Squid, ProxyScheme,
    ::testing::Values(SquidSchemeCase{"Basic", SquidProxy::Scheme::Basic, "Basic"},
                      SquidSchemeCase{"Digest", SquidProxy::Scheme::Digest, "Digest"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });
INSTANTIATE_TEST_SUITE_P(Squid, ProxySchemeQtCannotAnswer,
                         ::testing::Values(SquidSchemeCase{"Ntlm", SquidProxy::Scheme::Ntlm,
                                                           "NTLM"}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });
INSTANTIATE_TEST_SUITE_P(
    Squid, ProxySchemeRefusal,
    ::testing::Values(SquidSchemeCase{"Basic", SquidProxy::Scheme::Basic, "Basic"},
                      SquidSchemeCase{"Digest", SquidProxy::Scheme::Digest, "Digest"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

} // namespace
} // namespace proxytest
