// A company proxy that asks who the user is, through the real window, state and chains: the
// question over the window read through the accessibility tree, wrong answers asked again, the
// credential store, Cancel, and where the credentials go.
#include "proxyfixture.h"

#include "platform/http.h"

#include <QLineEdit>

#include <optional>

namespace proxytest {
namespace {

using testing_support::runTask;

const QString kRefusal = QStringLiteral("The proxy did not accept this user name and password.");

struct SchemeCase {
    const char* name;
    ProxyServer::Scheme scheme;
    friend void PrintTo(const SchemeCase& c, std::ostream* os) { *os << c.name; }
};

class EachScheme : public ProxyTest, public ::testing::WithParamInterface<SchemeCase> {
protected:
    EachScheme()
        : ProxyTest(GetParam().scheme) {}
};

// The window asks over itself, asks again after a wrong password saying so, and with the right
// one the manifest and the package come through the proxy: the plug-in installs byte for byte.
// The proxy was asked on the connection it refused, as Squid keeps it.
TEST_P(EachScheme, AsksAgainAfterWrongPasswordThenInstalls) {
    serveRelease();
    startProgram();

    QAccessibleInterface* dialog = waitForDialog(1);
    ASSERT_NE(dialog, nullptr) << "no question over the window";
    EXPECT_EQ(qobject_cast<QWidget*>(dialog->object())->parentWidget(), app.get());
    EXPECT_EQ(qobject_cast<QWidget*>(dialog->object())->windowModality(), Qt::WindowModal);
    QStringList texts{
        QStringLiteral("The proxy %1 asks for a user name and password.").arg(proxyText()),
        QStringLiteral("In the proxy's words: \u201C%1\u201D").arg(QString::fromUtf8(kRealm))};
    if (GetParam().scheme == ProxyServer::Scheme::Basic) {
        // Basic hands the proxy the password itself, over a connection nothing encrypts.
        texts.append(QStringLiteral("The password travels unencrypted: anyone on the network "
                                    "between this computer and the proxy can read it."));
    }
    texts += QStringList{QStringLiteral("User name:"), QStringLiteral("Password:")};
    EXPECT_EQ(accessibleTexts(dialog), texts);
    QAccessibleInterface* user =
        findAccessible(dialog, QAccessible::EditableText, QStringLiteral("User name"));
    QAccessibleInterface* password =
        findAccessible(dialog, QAccessible::EditableText, QStringLiteral("Password"));
    ASSERT_NE(user, nullptr);
    ASSERT_NE(password, nullptr);
    EXPECT_TRUE(password->state().passwordEdit);
    EXPECT_NE(findAccessible(dialog, QAccessible::CheckBox, QStringLiteral("Remember")), nullptr);
    EXPECT_NE(findAccessible(dialog, QAccessible::Button, QStringLiteral("OK")), nullptr);
    EXPECT_NE(findAccessible(dialog, QAccessible::Button, QStringLiteral("Cancel")), nullptr);
    EXPECT_FALSE(startupEnded()) << "start-up must wait for the answer";

    answer(dialog, kUser, kWrongPassword);
    dialog = waitForDialog(2);
    ASSERT_NE(dialog, nullptr) << "a refused password must be asked for again";
    EXPECT_TRUE(accessibleTexts(dialog).contains(kRefusal))
        << accessibleTexts(dialog).join('|').toStdString();
    QAccessibleInterface* again =
        findAccessible(dialog, QAccessible::EditableText, QStringLiteral("User name"));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->text(QAccessible::Value), QString::fromUtf8(kUser));
    // What was typed shows as bullets only, also to a screen reader.
    QAccessibleInterface* hidden =
        findAccessible(dialog, QAccessible::EditableText, QStringLiteral("Password"));
    ASSERT_NE(hidden, nullptr);
    EXPECT_FALSE(hidden->text(QAccessible::Value).contains(QString::fromUtf8(kWrongPassword)));

    answer(dialog, kUser, kPassword);
    ASSERT_TRUE(waitUntil([&] { return startupEnded(); }, 60000));
    ASSERT_TRUE(startupSucceeded()) << app->state()->_status.message.toStdString();

    ASSERT_TRUE(install()) << app->state()->_status.message.toStdString();
    expectInstalledByteExact();
    EXPECT_EQ(questions.shown(), 2) << "the package shares the manifest's answer";
    EXPECT_EQ(proxy.refusals(), 1);
    EXPECT_GE(proxy.tunnels(), 2);
    EXPECT_TRUE(proxy.retriedOnSameConnection());
    expectSecretsOnlyAtProxy();
    // The log names the proxy and the scheme it asked for.
    const QString scheme = GetParam().scheme == ProxyServer::Scheme::Basic
                               ? QStringLiteral("Basic")
                               : QStringLiteral("Digest");
    EXPECT_TRUE(log.messages(QStringLiteral("network"))
                    .contains(QStringLiteral("The proxy %1 asks for %2 credentials (realm \"%3\")")
                                  .arg(proxyText(), scheme, QString::fromUtf8(kRealm))))
        << log.messages(QStringLiteral("network")).join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Schemes, EachScheme,
                         ::testing::Values(SchemeCase{"Basic", ProxyServer::Scheme::Basic},
                                           SchemeCase{"Digest", ProxyServer::Scheme::Digest}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// "Remember" keeps the credential in the system's store once the proxy took it, and the next run
// uses it without asking.
TEST_F(ProxyTest, RememberedCredentialIsUsedNextRunWithoutAsking) {
    serveRelease();
    startProgram();
    answer(waitForDialog(1), kUser, kPassword, true);
    ASSERT_TRUE(waitUntil([&] { return startupEnded(); }, 60000));
    ASSERT_TRUE(startupSucceeded()) << app->state()->_status.message.toStdString();
    const QString key = credentialstore::proxyKey(proxyAddress());
    EXPECT_EQ(key, QStringLiteral("Velmar Assistant proxy %1").arg(proxyText()));
    // In the Secret Service itself, as another program reads it.
    ASSERT_TRUE(waitUntil([&] { return testing_support::lookUpStoredSecret(key).has_value(); }))
        << "nothing in the credential store";
    EXPECT_TRUE(testing_support::lookUpStoredSecret(key)->contains(QString::fromUtf8(kPassword)));
    EXPECT_TRUE(QDir(home.path())
                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name)
                    .filter(QStringLiteral("Velmar"))
                    .isEmpty())
        << "nothing of ours in the home folder";
    app.reset();

    const int tunnels = proxy.tunnels();
    startProgram();
    ASSERT_TRUE(waitUntil([&] { return startupEnded(); }, 60000));
    EXPECT_TRUE(startupSucceeded()) << app->state()->_status.message.toStdString();
    EXPECT_EQ(questions.shown(), 1) << "the second run asked again";
    EXPECT_GT(proxy.tunnels(), tunnels);
    expectSecretsOnlyAtProxy();
}

// A credential store that keeps nothing (its keyring cannot be unlocked): "Remember" is told to
// have failed, in plain words over the window, and nothing else changes: the install goes on.
class StoreKeepsNothing : public ProxyTest {
protected:
    StoreKeepsNothing() { keyring = testing_support::SecretService::Keyring::None; }
};

TEST_F(StoreKeepsNothing, AFailedRememberIsToldAndTheRunGoesOn) {
    serveRelease();
    startProgram();
    answer(waitForDialog(1), kUser, kPassword, true);
    ASSERT_TRUE(waitUntil([&] { return startupEnded(); }, 60000));
    ASSERT_TRUE(startupSucceeded()) << app->state()->_status.message.toStdString();

    QAccessibleInterface* message = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        message = accessibleWindow(QStringLiteral("proxyRememberFailed"));
        return message != nullptr;
    })) << "the failed Remember was not told";
    const QStringList texts = accessibleTexts(message);
    EXPECT_TRUE(texts.contains(
        QStringLiteral("The user name and password for the proxy %1 could not be remembered in "
                       "the Secret Service, so you will be asked for them again next time.")
            .arg(proxyText())))
        << texts.join('|').toStdString();
    auto* box = qobject_cast<QWidget*>(message->object());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->parentWidget(), app.get());
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_TRUE(
        waitUntil([&] { return !accessibleWindow(QStringLiteral("proxyRememberFailed")); }));

    ASSERT_TRUE(install()) << app->state()->_status.message.toStdString();
    expectInstalledByteExact();
    EXPECT_EQ(questions.shown(), 1);
    expectSecretsOnlyAtProxy();
}

// A remembered credential that the proxy refuses is forgotten, and the user is asked, told why.
TEST_F(ProxyTest, RefusedRememberedCredentialIsForgottenAndAskedFor) {
    const QString key = credentialstore::proxyKey(proxyAddress());
    ASSERT_EQ(runTask(credentialstore::rememberProxyCredential(
                  proxyAddress(), {{QString::fromUtf8(kUser), QString::fromUtf8(kWrongPassword)},
                                   QStringLiteral("Basic"),
                                   QString::fromUtf8(kRealm)})),
              QString());
    ASSERT_TRUE(testing_support::lookUpStoredSecret(key).has_value());
    serveRelease();
    startProgram();

    QAccessibleInterface* dialog = waitForDialog(1);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(accessibleTexts(dialog).contains(kRefusal));
    EXPECT_EQ(proxy.refusals(), 1) << "the remembered credential was tried first";
    EXPECT_FALSE(testing_support::lookUpStoredSecret(key).has_value())
        << "the refused credential is still remembered";

    answer(dialog, kUser, kPassword);
    ASSERT_TRUE(waitUntil([&] { return startupEnded(); }, 60000));
    EXPECT_TRUE(startupSucceeded()) << app->state()->_status.message.toStdString();
    EXPECT_EQ(questions.shown(), 1);
    // Not asked to remember: the store stays empty.
    EXPECT_FALSE(testing_support::lookUpStoredSecret(key).has_value());
    expectSecretsOnlyAtProxy();
}

// Cancel at start-up: the manifest fails with today's text, once, without the three tries a
// network failure gets.
TEST_F(ProxyTest, CancelAtStartupStopsWithTheProxysRefusal) {
    serveRelease();
    startProgram();
    cancel(waitForDialog(1));
    ASSERT_TRUE(waitUntil([&] { return startupEnded(); }, 60000));
    EXPECT_FALSE(startupSucceeded());
    EXPECT_EQ(app->state()->_status.message,
              QStringLiteral("The plug-in's release information could not be loaded: GET %1 "
                             "failed: Proxy requires authentication")
                  .arg(originUrl(kManifestPath).toString()));
    EXPECT_TRUE(app->state()->_statusIsError);
    EXPECT_EQ(proxy.challenges(), 1) << "asked again without credentials";
    EXPECT_EQ(questions.shown(), 1);
    EXPECT_EQ(origin.requestCount(kManifestPath), 0);
}

// A package behind the proxy, the manifest not: the install asks, and Cancel fails it with
// today's text, the host's files as they were.
TEST_F(ProxyTest, CancelAtInstallFailsItWithTheProxysRefusal) {
    // Loopback addresses never go through a proxy.
    HttpServer manifestServer;
    manifestServer.route(kManifestPath,
                         HttpReply::ok(manifestFor(originUrl(kPackagePath)), "application/json"));
    origin.route(kPackagePath, HttpReply::ok(package));
    const ScopedEnv manifest("VELMAR_MANIFEST_URL", manifestServer.url(kManifestPath).toEncoded());
    startProgram();
    ASSERT_TRUE(waitUntil([&] { return startupEnded(); }, 60000));
    ASSERT_TRUE(startupSucceeded()) << app->state()->_status.message.toStdString();
    EXPECT_EQ(questions.shown(), 0);

    QSignalSpy finished(app->state(), &MyAppSate::installFinished);
    QPushButton* button = installButton();
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    cancel(waitForDialog(1));
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }, 60000));
    EXPECT_FALSE(finished.at(0).at(0).toBool());
    EXPECT_EQ(app->state()->_status.message,
              QStringLiteral("GET %1 failed: Proxy requires authentication")
                  .arg(originUrl(kPackagePath).toString()));
    EXPECT_EQ(installtest::readFile(psJsonPath()), installtest::registryOf({}));
    EXPECT_FALSE(QFileInfo::exists(pluginFolder()));
    EXPECT_EQ(proxy.challenges(), 1) << "the download tried again without credentials";
}

// A package download that breaks off is taken up again through the proxy with what was entered
// for the manifest: one question for the whole run.
TEST_F(ProxyTest, ResumedDownloadSharesTheAnswer) {
    const QByteArray etag = "\"pkg-proxy\"";
    origin.route(kManifestPath,
                 HttpReply::ok(manifestFor(originUrl(kPackagePath)), "application/json"));
    manifestAddress.emplace("VELMAR_MANIFEST_URL", originUrl(kManifestPath).toEncoded());
    const qsizetype half = package.size() / 2;
    origin.route(kPackagePath, [this, etag, half](const testing_support::HttpRequest& request) {
        if (request.header("Range").isEmpty()) {
            HttpReply reply;
            reply.header("ETag", etag);
            reply.contentLength = package.size();
            reply.body = {testing_support::BodyStep::bytes(package.left(half)),
                          testing_support::BodyStep::drop()};
            return reply;
        }
        HttpReply reply;
        reply.status = 206;
        reply.header("ETag", etag);
        reply.header("Content-Range", "bytes " + QByteArray::number(half) + '-' +
                                          QByteArray::number(package.size() - 1) + '/' +
                                          QByteArray::number(package.size()));
        reply.body = {testing_support::BodyStep::bytes(package.mid(half))};
        return reply;
    });
    startProgram();
    answer(waitForDialog(1), kUser, kPassword);
    ASSERT_TRUE(waitUntil([&] { return startupEnded(); }, 60000));
    ASSERT_TRUE(startupSucceeded()) << app->state()->_status.message.toStdString();

    ASSERT_TRUE(install()) << app->state()->_status.message.toStdString();
    expectInstalledByteExact();
    EXPECT_EQ(origin.requestCount(kPackagePath), 2) << "the download was not resumed";
    EXPECT_EQ(questions.shown(), 1);
    EXPECT_GE(proxy.tunnels(), 3);
    EXPECT_EQ(proxy.refusals(), 0);
    expectSecretsOnlyAtProxy();
}

// Two requests that meet the proxy at once wait for one question, and both go on with its answer.
TEST_F(ProxyTest, RequestsAtOnceShareOneQuestion) {
    origin.route(QStringLiteral("/first"), HttpReply::ok("first body"));
    origin.route(QStringLiteral("/second"), HttpReply::ok("second body"));
    app = std::make_unique<MyApp>(MyApp::Start::Idle);
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    struct Outcome {
        std::optional<QByteArray> body;
        QString error;
        bool done = false;
    };
    const auto fetch = [](QUrl url, Outcome* outcome) -> QCoro::Task<> {
        try {
            QCoro::Task<http::Response> getting = http::get(url, 1024);
            outcome->body = (co_await getting).body;
        } catch (const std::exception& error) {
            outcome->error = QString::fromUtf8(error.what());
        }
        outcome->done = true;
    };
    Outcome first;
    Outcome second;
    QCoro::Task<> one = fetch(originUrl(QStringLiteral("/first")), &first);
    QCoro::Task<> two = fetch(originUrl(QStringLiteral("/second")), &second);

    answer(waitForDialog(1), kUser, kPassword);
    ASSERT_TRUE(waitUntil([&] { return first.done && second.done; }, 60000));
    EXPECT_EQ(first.body, QByteArray("first body")) << first.error.toStdString();
    EXPECT_EQ(second.body, QByteArray("second body")) << second.error.toStdString();
    EXPECT_EQ(questions.shown(), 1);
    EXPECT_EQ(proxy.refusals(), 0);
    expectSecretsOnlyAtProxy();
}

// A server that asks who the user is gets nothing of what was entered for the proxy, and is not
// asked about: credentials belong to the proxy.
TEST_F(ProxyTest, ServerAskingGetsNothingOfTheProxysCredentials) {
    serveRelease();
    HttpReply unauthorized = HttpReply::withStatus(401, "who are you?");
    unauthorized.header("WWW-Authenticate", "Basic realm=\"" + kRealm + '"');
    origin.route(kPackagePath, unauthorized);
    startProgram();
    answer(waitForDialog(1), kUser, kPassword);
    ASSERT_TRUE(waitUntil([&] { return startupEnded(); }, 60000));
    ASSERT_TRUE(startupSucceeded()) << app->state()->_status.message.toStdString();

    EXPECT_FALSE(install());
    EXPECT_EQ(app->state()->_status.message, QStringLiteral("Unauthorized"));
    EXPECT_EQ(origin.requestCount(kPackagePath), 1);
    EXPECT_EQ(questions.shown(), 1);
    expectSecretsOnlyAtProxy();
}

} // namespace
} // namespace proxytest
