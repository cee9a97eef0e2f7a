// One question per proxy and scheme, through the real window, start-up and install, behind the
// tests' own proxy and behind Squid: tunnels that ask afresh (a redirect to another host and
// port, a new connection after the server's "Connection: close", a proxy that hangs up after a
// 407), a server's own 407, and the same address asking for Digest and then for Basic. For
// each: the questions asked, the refusals shown, the store's entry afterwards and what reached
// the proxy.
#include "squidfixture.h"

namespace proxytest {
namespace {

enum class Twist {
    // The package's address redirects to another host and port (a content network).
    RedirectToAnotherHostAndPort,
    // The server closes the connection after the manifest: the package needs a new tunnel.
    ConnectionCloseBetween,
    // The proxy hangs up after each 407: every answer goes on a new connection.
    ProxyHangsUpAfter407,
    // The server behind the proxy answers the package with a 407 of its own.
    ServerAnswers407,
    // Another proxy answers for the same address before Install, asking for Basic.
    DigestThenBasic,
};

struct TunnelCase {
    const char* name;
    Twist twist;
    int questions;
    bool installs;
    // The scheme the store's entry names afterwards.
    const char* storedScheme;
};

struct FrontCase {
    Front front;
    TunnelCase tunnel;
    friend void PrintTo(const FrontCase& c, std::ostream* os) { *os << c.tunnel.name; }
};

class Tunnels : public BehindEither, public ::testing::WithParamInterface<FrontCase> {
protected:
    Tunnels()
        : BehindEither(GetParam().front, GetParam().tunnel.twist == Twist::DigestThenBasic
                                             ? ProxyServer::Scheme::Digest
                                             : ProxyServer::Scheme::Basic) {}
};

TEST_P(Tunnels, AreAnsweredOnceFromWhatTheRunHas) {
    const TunnelCase& c = GetParam().tunnel;
    QUrl packageUrl = originUrl(kPackagePath);
    switch (c.twist) {
    case Twist::RedirectToAnotherHostAndPort:
        packageUrl = originUrl(QStringLiteral("/moved.ccx"));
        origin.route(QStringLiteral("/moved.ccx"),
                     HttpReply::redirect(cdnUrl(kPackagePath).toString()));
        cdn.route(kPackagePath, HttpReply::ok(package));
        break;
    case Twist::ServerAnswers407: {
        HttpReply own = HttpReply::withStatus(407, "not the proxy");
        own.header("Proxy-Authenticate", "Basic realm=\"the server itself\"");
        origin.route(kPackagePath, own);
        break;
    }
    case Twist::ProxyHangsUpAfter407:
        proxy.setCloseOnChallenge(true);
        [[fallthrough]];
    default:
        origin.route(kPackagePath, HttpReply::ok(package));
        break;
    }
    HttpReply manifest = HttpReply::ok(manifestFor(packageUrl), "application/json");
    if (c.twist == Twist::ConnectionCloseBetween) {
        manifest.framing = HttpReply::Framing::CloseDelimited;
    }
    origin.route(kManifestPath, manifest);
    manifestAddress.emplace("VELMAR_MANIFEST_URL", originUrl(kManifestPath).toEncoded());

    startProgram();
    answer(waitForDialog(1), kUser, kPassword, true);
    ASSERT_TRUE(waitUntil([&] { return startupEnded(); }, 60000));
    ASSERT_TRUE(startupSucceeded()) << app->state()->_status.message.toStdString();
    const QString firstScheme =
        c.twist == Twist::DigestThenBasic ? QStringLiteral("Digest") : QStringLiteral("Basic");
    ASSERT_TRUE(waitForStoredScheme(firstScheme)) << storedEntry().size();

    QPushButton* button = installButton();
    ASSERT_NE(button, nullptr);
    QSignalSpy finished(app->state(), &MyAppSate::installFinished);
    if (c.twist == Twist::DigestThenBasic) {
        proxyNowAsks(ProxyServer::Scheme::Basic);
        QTest::mouseClick(button, Qt::LeftButton);
        QAccessibleInterface* dialog = waitForDialog(2);
        ASSERT_NE(dialog, nullptr) << "Basic was not asked about";
        // Squid logs a tunnel only once it closes; the question itself shows that nothing got
        // through without it.
        if (!squid) {
            EXPECT_EQ(receivedOver("Basic"), 0)
                << "the password went over Basic without a question";
        }
        EXPECT_TRUE(questions.texts().last().contains(QStringLiteral(
            "The password travels unencrypted: anyone on the network between this computer "
            "and the proxy can read it.")))
            << questions.texts().last().join('|').toStdString();
        answer(dialog, kUser, kPassword, true);
    } else {
        QTest::mouseClick(button, Qt::LeftButton);
    }
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }, 60000));
    EXPECT_EQ(finished.at(0).at(0).toBool(), c.installs)
        << app->state()->_status.message.toStdString();
    if (c.installs) {
        expectInstalledByteExact();
    } else {
        EXPECT_EQ(installtest::readFile(psJsonPath()), installtest::registryOf({}));
    }

    EXPECT_EQ(questions.shown(), c.questions);
    EXPECT_EQ(questions.refusalsShown(), 0);
    settleProxyLog();
    EXPECT_EQ(refusedAtProxy(), 0);
    EXPECT_TRUE(waitForStoredScheme(QString::fromLatin1(c.storedScheme)))
        << "the store's entry was changed or forgotten";
    // Every credential that reached the proxy was the right one for its scheme, and only
    // Digest's arrived while Digest was asked for.
    for (const Received& each : received()) {
        if (each.scheme == "Basic") {
            EXPECT_EQ(each.basicPassword, kPassword);
        }
    }
    if (c.twist == Twist::DigestThenBasic) {
        EXPECT_GE(receivedOver("Digest"), 1);
        EXPECT_GE(receivedOver("Basic"), 1);
    } else {
        EXPECT_EQ(receivedOver("Digest"), 0);
    }
    expectSecretsOnlyAtProxy();
    for (const auto& request : cdn.requests()) {
        EXPECT_TRUE(request.header("Proxy-Authorization").isEmpty());
    }
}

// Columns: questions asked, installed, the scheme the store's entry names afterwards. A server's
// own 407 fails the install with the server's answer, and the remembered credential stays; the
// address asking for Basic after Digest is asked about again, told that the password travels
// unencrypted, and remembered for Basic then.
std::vector<FrontCase> casesBehind(Front front) {
    std::vector<FrontCase> cases;
    for (const TunnelCase& tunnel :
         {TunnelCase{"RedirectToAnotherHostAndPort", Twist::RedirectToAnotherHostAndPort, 1, true,
                     "Basic"},
          TunnelCase{"ConnectionCloseBetween", Twist::ConnectionCloseBetween, 1, true, "Basic"},
          TunnelCase{"ProxyHangsUpAfter407", Twist::ProxyHangsUpAfter407, 1, true, "Basic"},
          TunnelCase{"ServerAnswers407", Twist::ServerAnswers407, 1, false, "Basic"},
          TunnelCase{"DigestThenBasic", Twist::DigestThenBasic, 2, true, "Basic"}}) {
        // Squid keeps the connection after a 407, as most proxies do.
        if (front == Front::Squid && tunnel.twist == Twist::ProxyHangsUpAfter407) {
            continue;
        }
        cases.push_back({front, tunnel});
    }
    return cases;
}

std::string caseName(const ::testing::TestParamInfo<FrontCase>& info) {
    return info.param.tunnel.name;
}

INSTANTIATE_TEST_SUITE_P(Loopback, Tunnels, ::testing::ValuesIn(casesBehind(Front::Loopback)),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Squid, Tunnels, ::testing::ValuesIn(casesBehind(Front::Squid)), caseName);

} // namespace
} // namespace proxytest
