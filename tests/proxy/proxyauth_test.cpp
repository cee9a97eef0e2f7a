// The refusal rule itself, through the HTTP adapter and a provider that records what it was
// asked and told: a credential belongs to a proxy and a scheme, is refused only when the proxy
// rejected exactly it, is confirmed once, and a question that ends in any way lets the requests
// waiting on it go on.
#include "proxyfixture.h"

#include "platform/http.h"
#include "platform/systemproxy.h"

#include <QElapsedTimer>
#include <QThread>

#include <qcoro/qcorotimer.h>

#include <functional>
#include <stdexcept>

namespace proxytest {
namespace {

using proxyauth::Challenge;
using proxyauth::Credential;
using testing_support::HttpRequest;

const Credential kRight{QString::fromUtf8(kUser), QString::fromUtf8(kPassword)};
const Credential kWrong{QString::fromUtf8(kUser), QString::fromUtf8(kWrongPassword)};

// Answers from a script, a moment later (as a person does), and keeps what it saw.
class RecordingProvider : public proxyauth::Provider {
public:
    QCoro::Task<std::optional<Credential>> credentialFor(Challenge challenge) override {
        asked.append(challenge);
        const int question = int(asked.size());
        // The question stays open for a while, as the window's does.
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
        if (failOnQuestion == question) {
            throw std::runtime_error("the provider failed");
        }
        co_return answers.isEmpty() ? std::nullopt : std::optional(answers.takeFirst());
    }
    void accepted(const Challenge& challenge, const Credential& credential) override {
        confirmed.append({challenge, credential});
    }

    QList<Credential> answers;
    int failOnQuestion = 0;
    QList<Challenge> asked;
    QList<std::pair<Challenge, Credential>> confirmed;
};

// The outcome of one GET through the proxy.
struct Fetched {
    bool done = false;
    int status = 0;
    std::optional<QByteArray> body;
    QString error;
};

QCoro::Task<> fetch(QUrl url, Fetched* into) {
    try {
        QCoro::Task<http::Response> getting = http::get(url, 1024 * 1024);
        const http::Response response = co_await getting;
        into->status = response.status;
        into->body = response.body;
    } catch (const std::exception& error) {
        into->error = QString::fromUtf8(error.what());
    }
    into->done = true;
}

class ProxyAuth : public ProxyTest {
protected:
    explicit ProxyAuth(ProxyServer::Scheme scheme = ProxyServer::Scheme::Basic)
        : ProxyTest(scheme) {}

    void SetUp() override {
        ProxyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        origin.route(QStringLiteral("/a"), HttpReply::ok("first body"));
        origin.route(QStringLiteral("/b"), HttpReply::ok("second body"));
        session.emplace(provider);
    }
    void TearDown() override {
        session.reset();
        ProxyTest::TearDown();
    }

    // One GET to its end; what it brought.
    Fetched get(const QUrl& url) {
        Fetched fetched;
        QCoro::Task<> task = fetch(url, &fetched);
        EXPECT_TRUE(waitUntil([&] { return fetched.done; }, 20000))
            << "the request did not end; the proxy refused " << proxy.refusals() << " times";
        return fetched;
    }
    // The network's log, for a failure's message.
    std::string networkLog() const {
        return log.messages(QStringLiteral("network")).join('\n').toStdString();
    }

    RecordingProvider provider;
    std::optional<proxyauth::Session> session;
};

// The proxy lets three requests through with one answer: the provider is asked once and told once
// that the credential was accepted, whatever else goes through with it.
TEST_F(ProxyAuth, ACredentialIsAskedForOnceAndConfirmedOnce) {
    provider.answers = {kRight};
    for (const QString& path : {QStringLiteral("/a"), QStringLiteral("/b"), QStringLiteral("/a")}) {
        const Fetched fetched = get(originUrl(path));
        EXPECT_TRUE(fetched.body.has_value()) << fetched.error.toStdString();
    }
    EXPECT_EQ(provider.asked.size(), 1);
    ASSERT_EQ(provider.confirmed.size(), 1) << "a credential is confirmed once, not per request";
    EXPECT_EQ(provider.confirmed[0].second, kRight);
    EXPECT_EQ(provider.confirmed[0].first.scheme, QStringLiteral("Basic"));
    EXPECT_EQ(proxy.refusals(), 0);
    EXPECT_GE(proxy.tunnels(), 3);
}

// A wrong answer is refused once, the provider is asked again and told so, and the right one
// goes through; the wrong one is never sent again, and never confirmed.
TEST_F(ProxyAuth, AnAnswerTheProxyRejectsIsRefusedOnceAndAskedForAgain) {
    provider.answers = {kWrong, kRight};
    const Fetched fetched = get(originUrl(QStringLiteral("/a")));
    EXPECT_EQ(fetched.body, QByteArray("first body")) << fetched.error.toStdString();
    ASSERT_EQ(provider.asked.size(), 2);
    EXPECT_FALSE(provider.asked[0].refused);
    EXPECT_TRUE(provider.asked[1].refused);
    EXPECT_EQ(proxy.refusals(), 1);
    ASSERT_EQ(provider.confirmed.size(), 1);
    EXPECT_EQ(provider.confirmed[0].second, kRight);
    int wrongSent = 0;
    for (const ProxyServer::Carried& carried : proxy.carried()) {
        wrongSent += carried.password == kWrongPassword ? 1 : 0;
    }
    EXPECT_EQ(wrongSent, 1);
}

// Tunnels that ask afresh within one request, none a refusal: a redirect to another host and
// port, and a proxy that hangs up after each 407 so that every answer goes on a new connection.
// The run's answer serves them all; nobody is asked again and nothing is refused.
TEST_F(ProxyAuth, NewTunnelsWithinARequestAreAnsweredWithoutAQuestion) {
    origin.route(QStringLiteral("/moved"),
                 HttpReply::redirect(cdnUrl(QStringLiteral("/c")).toString()));
    cdn.route(QStringLiteral("/c"), HttpReply::ok("from the other server"));
    proxy.setCloseOnChallenge(true);
    provider.answers = {kRight};
    const Fetched fetched = get(originUrl(QStringLiteral("/moved")));
    EXPECT_EQ(fetched.body, QByteArray("from the other server"))
        << fetched.error.toStdString() << '\n'
        << networkLog();
    EXPECT_EQ(provider.asked.size(), 1);
    EXPECT_EQ(proxy.refusals(), 0);
    EXPECT_EQ(proxy.tunnels(), 2);
    EXPECT_EQ(provider.confirmed.size(), 1);
}

// A server behind the proxy that answers 407 itself is no proxy: nobody is asked, nothing is
// refused, and the next request gets through with the run's answer as before.
TEST_F(ProxyAuth, AServersOwn407RefusesNothing) {
    HttpReply own = HttpReply::withStatus(407, "not a proxy");
    own.header("Proxy-Authenticate", "Basic realm=\"the server\"");
    origin.route(QStringLiteral("/own"), own);
    provider.answers = {kRight};
    EXPECT_TRUE(get(originUrl(QStringLiteral("/a"))).body.has_value());
    // The server's answer, as it sent it.
    const Fetched own407 = get(originUrl(QStringLiteral("/own")));
    EXPECT_EQ(own407.status, 407) << own407.error.toStdString();
    const Fetched after = get(originUrl(QStringLiteral("/b")));
    EXPECT_EQ(after.body, QByteArray("second body")) << after.error.toStdString();
    EXPECT_EQ(provider.asked.size(), 1) << "a server's 407 was taken for the proxy's refusal";
    EXPECT_EQ(proxy.refusals(), 0);
    for (const HttpRequest& request : origin.requests()) {
        EXPECT_TRUE(request.header("Proxy-Authorization").isEmpty());
    }
}

// The same address asks for Digest, then for Basic (another proxy answering for it): what was
// given for Digest is not sent over Basic; the provider is asked again, for Basic, told that the
// password would travel unencrypted.
TEST_F(ProxyAuth, ADigestCredentialIsNeverSentOverBasicWithoutAQuestion) {
    proxy.setScheme(ProxyServer::Scheme::Digest);
    provider.answers = {kRight};
    EXPECT_TRUE(get(originUrl(QStringLiteral("/a"))).body.has_value());
    ASSERT_EQ(provider.asked.size(), 1);
    EXPECT_EQ(provider.asked[0].scheme, QStringLiteral("Digest"));
    EXPECT_FALSE(provider.asked[0].unencrypted);

    proxy.setScheme(ProxyServer::Scheme::Basic);
    const Fetched unanswered = get(originUrl(QStringLiteral("/b")));
    EXPECT_FALSE(unanswered.body.has_value());
    EXPECT_EQ(unanswered.error, QStringLiteral("GET %1 failed: Proxy requires authentication")
                                    .arg(originUrl(QStringLiteral("/b")).toString()));
    ASSERT_EQ(provider.asked.size(), 2);
    EXPECT_EQ(provider.asked[1].scheme, QStringLiteral("Basic"));
    EXPECT_TRUE(provider.asked[1].unencrypted);
    EXPECT_FALSE(provider.asked[1].refused);
    for (const ProxyServer::Carried& carried : proxy.carried()) {
        EXPECT_NE(carried.scheme, QByteArray("Basic")) << "the password went over Basic";
    }
}

// A question that ends by failing lets the requests waiting on it go on: the next one asks.
TEST_F(ProxyAuth, AQuestionThatFailsLetsTheWaitingRequestsGoOn) {
    provider.failOnQuestion = 1;
    provider.answers = {kRight};
    Fetched first;
    Fetched second;
    QCoro::Task<> one = fetch(originUrl(QStringLiteral("/a")), &first);
    QCoro::Task<> two = fetch(originUrl(QStringLiteral("/b")), &second);
    ASSERT_TRUE(waitUntil([&] { return first.done && second.done; }, 20000))
        << "a request waits for ever on a question that ended";
    EXPECT_EQ(provider.asked.size(), 2);
    // One of them failed with the provider, the other went through with the next answer.
    EXPECT_NE(first.body.has_value(), second.body.has_value());
    EXPECT_TRUE(first.error == QStringLiteral("the provider failed") ||
                second.error == QStringLiteral("the provider failed"))
        << first.error.toStdString() << " | " << second.error.toStdString();
}

// The system's proxy look-up bounded (the command line's time limit): one that overstays the
// limit leaves the request without a proxy, and its failure says why; unbounded, a slow look-up
// is waited for.
struct LookUpCase {
    const char* name;
    std::optional<std::chrono::milliseconds> limit;
    bool reachesTheServer;
    friend void PrintTo(const LookUpCase& c, std::ostream* os) { *os << c.name; }
};

class SlowProxyLookUp : public ProxyAuth, public ::testing::WithParamInterface<LookUpCase> {
protected:
    void TearDown() override {
        systemproxy::setTimeLimit(std::nullopt);
        systemproxy::setLookUpForTests({});
        ProxyAuth::TearDown();
    }
};

TEST_P(SlowProxyLookUp, IsBoundedByTheLimitWhenOneIsSet) {
    const quint16 port = proxy.port();
    systemproxy::setLookUpForTests([port](const QNetworkProxyQuery&) {
        QThread::msleep(1500);
        return QList<QNetworkProxy>{
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port)};
    });
    systemproxy::setTimeLimit(GetParam().limit);
    provider.answers = {kRight};
    QElapsedTimer clock;
    clock.start();
    const Fetched fetched = get(originUrl(QStringLiteral("/a")));
    if (GetParam().reachesTheServer) {
        EXPECT_EQ(fetched.body, QByteArray("first body")) << fetched.error.toStdString();
        EXPECT_GE(clock.elapsed(), 1500);
    } else {
        EXPECT_FALSE(fetched.body.has_value());
        EXPECT_TRUE(fetched.error.endsWith(QStringLiteral(
            "(the system's proxy settings gave no answer within 200 ms, so no proxy was used)")))
            << fetched.error.toStdString();
        EXPECT_EQ(proxy.tunnels(), 0);
        EXPECT_LT(clock.elapsed(), 1500);
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, SlowProxyLookUp,
                         ::testing::Values(LookUpCase{"Unbounded", std::nullopt, true},
                                           LookUpCase{"Bounded", std::chrono::milliseconds(200),
                                                      false}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

} // namespace
} // namespace proxytest
