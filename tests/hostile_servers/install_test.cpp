#include "hostilefixture.h"

#include "app/spinner.h"
#include "platform/http.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimer>

#include <optional>

namespace hostiletest {
namespace {

enum class Fault { UntrustedCertificate, WrongHostName, RedirectLoop, CutShort };

struct FaultCase {
    const char* name;
    Fault fault;
    const char* message; // part of the status the user reads
    friend void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }
};

class BrokenPackageServer : public HostileServerTest,
                            public ::testing::WithParamInterface<FaultCase> {};

// The package server misbehaves: the install fails with a status that says why and names the
// address, and the host's registry and plug-in folder stay as they were.
TEST_P(BrokenPackageServer, InstallFailsClearlyAndChangesNothing) {
    const bool needsTls =
        GetParam().fault == Fault::UntrustedCertificate || GetParam().fault == Fault::WrongHostName;
    if (const std::optional<QString> problem = HttpServer::tlsServingProblem();
        problem && needsTls) {
        GTEST_SKIP() << problem->toStdString();
    }
    HttpServer plain;
    HttpServer tls(HttpServer::Mode::Tls);
    std::optional<ScopedEnv> otherTrust;
    const QByteArray package = packageBytes();
    QUrl packageUrl;
    switch (GetParam().fault) {
    case Fault::UntrustedCertificate:
        // Only another certificate is trusted; the host name would match.
        otherTrust.emplace("VELMAR_CA_FILE", fixtureFile("otherhost-cert.pem").toUtf8());
        tls.route(QStringLiteral("/velmar.ccx"), HttpReply::ok(package));
        packageUrl = tls.url(QStringLiteral("/velmar.ccx"));
        break;
    case Fault::WrongHostName:
        // A trusted certificate, but for another host than 127.0.0.1.
        otherTrust.emplace("VELMAR_CA_FILE", fixtureFile("otherhost-cert.pem").toUtf8());
        presentCertificate(tls, fixtureFile("otherhost-cert.pem"),
                           fixtureFile("otherhost-key.pem"));
        tls.route(QStringLiteral("/velmar.ccx"), HttpReply::ok(package));
        packageUrl = tls.url(QStringLiteral("/velmar.ccx"));
        break;
    case Fault::RedirectLoop:
        packageUrl = plain.url(QStringLiteral("/velmar.ccx"));
        plain.route(QStringLiteral("/velmar.ccx"), HttpReply::redirect(packageUrl.toString()));
        break;
    case Fault::CutShort: {
        // The whole package arrives, but less than announced: taken as complete, it would
        // even unpack.
        HttpReply reply;
        reply.contentLength = package.size() + 512;
        reply.body = {BodyStep::bytes(package), BodyStep::drop()};
        plain.route(QStringLiteral("/velmar.ccx"), reply);
        packageUrl = plain.url(QStringLiteral("/velmar.ccx"));
        break;
    }
    }
    serveManifest(manifestFor(packageUrl));
    ASSERT_TRUE(startProgram());

    EXPECT_FALSE(install());

    expectFailedInstall(QString::fromUtf8(GetParam().message));
    EXPECT_TRUE(state()->_status.message.contains(packageUrl.toDisplayString()))
        << state()->_status.message.toStdString();
    switch (GetParam().fault) {
    case Fault::UntrustedCertificate:
    case Fault::WrongHostName:
        // Refused during the handshake: no request reached the server, nothing was written.
        EXPECT_TRUE(tls.requests().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(packageFile()));
        break;
    case Fault::RedirectLoop: {
        const int requests = plain.requestCount(QStringLiteral("/velmar.ccx"));
        EXPECT_GE(requests, http::kMaxRedirects + 1);
        EXPECT_LE(requests, 2 * (http::kMaxRedirects + 1)) << "the loop must end";
        EXPECT_FALSE(QFileInfo::exists(packageFile()));
        break;
    }
    case Fault::CutShort:
        // At most what arrived stays in the temporary file; it is never unpacked.
        EXPECT_TRUE(package.startsWith(readFile(packageFile())));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenPackageServer,
    ::testing::Values(FaultCase{"UntrustedCertificate", Fault::UntrustedCertificate, "self-signed"},
                      FaultCase{"WrongHostName", Fault::WrongHostName, "host name did not match"},
                      FaultCase{"RedirectLoop", Fault::RedirectLoop, "redirect"},
                      FaultCase{"CutShort", Fault::CutShort, "closed"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// A control for the table above: the same program and servers install when nothing misbehaves.
TEST_F(HostileServerTest, WellBehavedServerInstalls) {
    HttpServer tls(HttpServer::secureWhereServable());
    tls.route(QStringLiteral("/velmar.ccx"), HttpReply::ok(packageBytes()));
    serveManifest(manifestFor(tls.url(QStringLiteral("/velmar.ccx"))));
    ASSERT_TRUE(startProgram());

    ASSERT_TRUE(install()) << state()->_status.message.toStdString();

    EXPECT_TRUE(QFileInfo(pluginFolder() + "/index.js").isFile());
    EXPECT_TRUE(readFile(psJsonPath()).contains("com.velmar.ps"));
}

// ---- a server that goes quiet ------------------------------------------------------------------

enum class Request { Manifest, Package };
enum class Quiet { BeforeTheHead, MidBody, SlowButSteady };

struct QuietCase {
    const char* name;
    Request request;
    Quiet quiet;
    friend void PrintTo(const QuietCase& c, std::ostream* out) { *out << c.name; }
};

constexpr int kIdleMs = 400;

class QuietServer : public HostileServerTest, public ::testing::WithParamInterface<QuietCase> {
protected:
    // Shortened from the 60 s of a release build, as developer mode allows.
    ScopedEnv idle{"VELMAR_HTTP_IDLE_TIMEOUT_MS", QByteArray::number(kIdleMs)};
    // The waits between tries, likewise shortened from 1 and 2 s.
    ScopedEnv retryBase{"VELMAR_RETRY_BASE_MS", "50"};
};

// No byte for the idle time-out, whether before the response head or in the middle of the body,
// fails the request with an error that names the host; a transfer that keeps moving runs for
// several time-outs and completes. Either way the host's registry is only touched by a success.
TEST_P(QuietServer, FailsAfterTheIdleTimeOutUnlessBytesKeepComing) {
    const QuietCase& c = GetParam();
    const QByteArray package = packageBytes();
    const QByteArray manifestWithoutUrl = manifestFor(QUrl(QStringLiteral("https://x")));
    // Accepts connections and never says a word.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    HttpServer server;

    const QByteArray body = c.request == Request::Manifest ? manifestWithoutUrl : package;
    HttpReply reply;
    reply.header("Content-Type",
                 c.request == Request::Manifest ? "application/json" : "application/octet-stream");
    switch (c.quiet) {
    case Quiet::BeforeTheHead:
        break;
    case Quiet::MidBody:
        reply.contentLength = body.size();
        reply.body = {BodyStep::bytes(body.left(body.size() / 2)), BodyStep::stall()};
        break;
    case Quiet::SlowButSteady: {
        // Ten pieces, each well inside the time-out, four time-outs in all.
        const qsizetype piece = body.size() / 10 + 1;
        for (qsizetype at = 0; at < body.size(); at += piece) {
            reply.body.append(BodyStep::pause(kIdleMs * 2 / 5));
            reply.body.append(BodyStep::bytes(body.mid(at, piece)));
        }
        break;
    }
    }
    const QString path = QStringLiteral("/quiet");
    server.route(path, reply);
    const QUrl quietUrl =
        c.quiet == Quiet::BeforeTheHead
            ? QUrl(QStringLiteral("http://127.0.0.1:%1/quiet").arg(silent.serverPort()))
            : server.url(path);
    QUrl packageUrl = quietUrl;
    std::optional<ScopedEnv> manifestElsewhere;
    if (c.request == Request::Manifest) {
        manifestElsewhere.emplace("VELMAR_MANIFEST_URL", quietUrl.toEncoded());
    } else {
        serveManifest(manifestFor(packageUrl));
    }

    QElapsedTimer clock;
    clock.start();
    const bool started = startProgram();
    if (c.request == Request::Manifest) {
        const qint64 elapsed = clock.elapsed();
        EXPECT_EQ(readFile(psJsonPath()), kHostRegistry);
        if (c.quiet == Quiet::SlowButSteady) {
            EXPECT_TRUE(started);
            EXPECT_GE(elapsed, 3 * kIdleMs) << "the transfer took several time-outs";
            return;
        }
        EXPECT_FALSE(started);
        // Qt's coarse timers may fire up to 5 % early.
        EXPECT_GE(elapsed, kIdleMs * 9 / 10);
        EXPECT_LT(elapsed, 20 * kIdleMs);
        const QStringList errors = log.messages(QStringLiteral("main"), QtCriticalMsg);
        ASSERT_EQ(errors.size(), 2) << errors.join('\n').toStdString();
        EXPECT_TRUE(errors[0].contains(QStringLiteral("127.0.0.1 sent nothing for 400 ms")))
            << errors[0].toStdString();
        return;
    }
    ASSERT_TRUE(started);
    clock.restart();
    const bool installed = install();
    const qint64 elapsed = clock.elapsed();
    if (c.quiet == Quiet::SlowButSteady) {
        EXPECT_TRUE(installed) << state()->_status.message.toStdString();
        EXPECT_GE(elapsed, 3 * kIdleMs) << "the transfer took several time-outs";
        EXPECT_TRUE(readFile(psJsonPath()).contains("com.velmar.ps"));
        return;
    }
    EXPECT_FALSE(installed);
    EXPECT_GE(elapsed, kIdleMs * 9 / 10);
    EXPECT_LT(elapsed, 20 * kIdleMs);
    expectFailedInstall(QStringLiteral("127.0.0.1 sent nothing for 400 ms"));
}

INSTANTIATE_TEST_SUITE_P(
    Behaviours, QuietServer,
    ::testing::Values(
        QuietCase{"ManifestSilentBeforeTheHead", Request::Manifest, Quiet::BeforeTheHead},
        QuietCase{"ManifestSilentMidBody", Request::Manifest, Quiet::MidBody},
        QuietCase{"ManifestSlowButSteady", Request::Manifest, Quiet::SlowButSteady},
        QuietCase{"PackageSilentBeforeTheHead", Request::Package, Quiet::BeforeTheHead},
        QuietCase{"PackageSilentMidBody", Request::Package, Quiet::MidBody},
        QuietCase{"PackageSlowButSteady", Request::Package, Quiet::SlowButSteady}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++paints;
        }
        return false;
    }
};

// The server sends half the package and then nothing, holding the connection open. The window
// keeps turning and drawing meanwhile; when the server goes, the download tries once more, finds
// nobody listening, and the install fails with that try's error.
TEST_F(HostileServerTest, StalledDownloadKeepsTheWindowAliveAndFailsWhenTheServerGoes) {
    auto stalling = std::make_unique<HttpServer>();
    const QByteArray package = packageBytes();
    HttpReply reply;
    reply.body = {BodyStep::bytes(package.left(package.size() / 2)), BodyStep::stall()};
    reply.contentLength = package.size();
    stalling->route(QStringLiteral("/velmar.ccx"), reply);
    serveManifest(manifestFor(stalling->url(QStringLiteral("/velmar.ccx"))));
    ASSERT_TRUE(startProgram());

    QSignalSpy finished(state(), &MyAppSate::installFinished);
    clickInstall();
    const qint64 half = package.size() / 2 * 100 / package.size();
    ASSERT_TRUE(waitUntil([&] { return state()->_status.progress == half; }))
        << "the first half never arrived";
    ASSERT_TRUE(waitUntil([&] {
        return app->content()->findChild<Spinner*>(QStringLiteral("buttonSpinner")) != nullptr;
    }));

    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(0);
    PaintCounter counter;
    app->content()
        ->findChild<Spinner*>(QStringLiteral("buttonSpinner"))
        ->installEventFilter(&counter);
    EXPECT_TRUE(waitUntil([&] { return ticks >= 500 && counter.paints >= 20; }))
        << ticks << " timer turns, " << counter.paints << " spinner frames while stalled";
    EXPECT_EQ(finished.count(), 0) << "the download ended while the server still held it";
    EXPECT_EQ(state()->_status.progress, half);

    stalling.reset();
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    EXPECT_FALSE(finished.at(0).at(0).toBool());
    expectFailedInstall(QStringLiteral("Connection refused"));
}

} // namespace
} // namespace hostiletest
