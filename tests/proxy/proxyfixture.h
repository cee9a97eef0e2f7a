#pragma once

#include "app/myapp.h"
#include "core/myappsate.h"
#include "install/installfixture.h"
#include "platform/credentialstore.h"
#include "platform/hostsystem.h"
#include "support/awaittask.h"
#include "support/fakehost.h"
#include "support/httpserver.h"
#include "support/logcapture.h"
#include "support/proxyserver.h"
#include "support/secretservice.h"
#include "support/tempfolder.h"

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace proxytest {

using installtest::kManifestPath;
using installtest::kPackagePath;
using testing_support::HttpReply;
using testing_support::HttpServer;
using testing_support::ProxyServer;
using testing_support::ScopedEnv;
using testing_support::waitUntil;

// The release's server as the proxy reaches it. Qt never sends loopback addresses through a
// proxy, so the program asks for a name that only the proxy knows: it tunnels the name to
// 127.0.0.1, where the server presents a certificate for that name.
inline const QString kOriginHost = QStringLiteral("other.velmar.invalid");
// A second server, as a content network that a package host hands downloads to.
inline const QString kCdnHost = QStringLiteral("cdn.velmar.invalid");
inline const QByteArray kUser = "alice";
inline const QByteArray kPassword = "s3cret-Pr0xy";
inline const QByteArray kWrongPassword = "not-the-password";
inline const QByteArray kRealm = "Velmar test proxy";

inline QString tlsFixture(const QString& name) {
    return QStringLiteral(VELMAR_SOURCE_DIR "/tests/fixtures/tls/") + name;
}

// Counts how often the proxy dialog has been shown, whoever shows it, and keeps what each said.
class DialogCounter : public QObject {
public:
    DialogCounter() { qApp->installEventFilter(this); }
    ~DialogCounter() override { qApp->removeEventFilter(this); }
    int shown() const { return int(m_texts.size()); }
    // The texts of each dialog shown, in order.
    const QList<QStringList>& texts() const { return m_texts; }
    // How many of them said that the proxy did not accept what was entered.
    int refusalsShown() const {
        int count = 0;
        for (const QStringList& each : m_texts) {
            count += each.contains(
                         QStringLiteral("The proxy did not accept this user name and password."))
                         ? 1
                         : 0;
        }
        return count;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show &&
            watched->objectName() == QLatin1String("proxyDialog")) {
            QStringList texts;
            for (const QLabel* label : watched->findChildren<QLabel*>()) {
                texts.append(label->text());
            }
            m_texts.append(texts);
        }
        return false;
    }

private:
    QList<QStringList> m_texts;
};

// The accessible of the visible proxy dialog, looked up from the application's accessible down,
// as a screen reader finds it.
inline QAccessibleInterface* accessibleDialog() {
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(qApp);
    if (!root) {
        return nullptr;
    }
    for (int i = 0; i < root->childCount(); ++i) {
        QAccessibleInterface* child = root->child(i);
        if (child && child->role() == QAccessible::Dialog && !child->state().invisible &&
            child->object() && child->object()->objectName() == QLatin1String("proxyDialog")) {
            return child;
        }
    }
    return nullptr;
}

// The accessible of the visible top-level window with the object name, or null.
inline QAccessibleInterface* accessibleWindow(const QString& objectName) {
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(qApp);
    for (int i = 0; root && i < root->childCount(); ++i) {
        QAccessibleInterface* child = root->child(i);
        if (child && !child->state().invisible && child->object() &&
            child->object()->objectName() == objectName) {
            return child;
        }
    }
    return nullptr;
}

// The first accessible below `parent` with the role and name.
inline QAccessibleInterface* findAccessible(QAccessibleInterface* parent, QAccessible::Role role,
                                            const QString& name) {
    if (!parent) {
        return nullptr;
    }
    for (int i = 0; i < parent->childCount(); ++i) {
        QAccessibleInterface* child = parent->child(i);
        if (!child) {
            continue;
        }
        if (child->role() == role && child->text(QAccessible::Name) == name) {
            return child;
        }
        if (QAccessibleInterface* found = findAccessible(child, role, name)) {
            return found;
        }
    }
    return nullptr;
}

// Every name of the static texts below `parent`, in tree order.
inline QStringList accessibleTexts(QAccessibleInterface* parent) {
    QStringList texts;
    if (!parent) {
        return texts;
    }
    for (int i = 0; i < parent->childCount(); ++i) {
        QAccessibleInterface* child = parent->child(i);
        if (!child) {
            continue;
        }
        if (child->role() == QAccessible::StaticText) {
            texts.append(child->text(QAccessible::Name));
        }
        texts += accessibleTexts(child);
    }
    return texts;
}

// The program behind a company proxy: https_proxy names the loopback proxy (as a system's proxy
// setting on Linux), the release is on a loopback HTTPS server behind it, HOME is a temporary
// folder acting as macOS, and the credential store is the tests' own Secret Service.
class ProxyTest : public ::testing::Test {
protected:
    explicit ProxyTest(ProxyServer::Scheme scheme = ProxyServer::Scheme::Basic)
        : proxy(scheme, kUser, kPassword, kRealm)
        , host(testing_support::macHostWithHome([this] { return home.path(); }))
        , tmpdir(temp.path())
        , trust("VELMAR_CA_FILE", trustedCertificates())
        , noProxy("no_proxy", "")
        , noProxyUpper("NO_PROXY", "")
        , retryBase("VELMAR_RETRY_BASE_MS", "20") {
        proxy.tunnelHost(kOriginHost);
        proxy.tunnelHost(kCdnHost);
        useProxyAt(proxy.address(), proxy.port());
    }

    void SetUp() override {
#if !defined(Q_OS_LINUX)
        GTEST_SKIP() << testing_support::kProxySettingsNotOurs;
#endif
        if (const std::optional<QString> problem = HttpServer::tlsServingProblem()) {
            GTEST_SKIP() << problem->toStdString();
        }
        if (const std::optional<QString> problem =
                testing_support::SecretService::ensure(keyring)) {
            GTEST_SKIP() << problem->toStdString();
        }
        presentCertificate(origin, QStringLiteral("otherhost"));
        presentCertificate(cdn, QStringLiteral("cdnhost"));
        ASSERT_TRUE(installtest::writeFile(psJsonPath(), installtest::registryOf({})));
    }

    // The server presents the fixture's certificate for its host name.
    static void presentCertificate(HttpServer& server, const QString& name) {
        auto* tls = server.findChild<QSslServer*>();
        ASSERT_NE(tls, nullptr);
        QSslConfiguration configuration = tls->sslConfiguration();
        configuration.setLocalCertificate(QSslCertificate(
            installtest::readFile(tlsFixture(name + QStringLiteral("-cert.pem"))), QSsl::Pem));
        configuration.setPrivateKey(
            QSslKey(installtest::readFile(tlsFixture(name + QStringLiteral("-key.pem"))), QSsl::Ec,
                    QSsl::Pem));
        tls->setSslConfiguration(configuration);
    }

    // Both servers' certificates in one file, as VELMAR_CA_FILE takes them.
    QByteArray trustedCertificates() {
        const QString path = temp.path() + QStringLiteral("/trusted.pem");
        installtest::writeFile(
            path, installtest::readFile(tlsFixture(QStringLiteral("otherhost-cert.pem"))) +
                      installtest::readFile(tlsFixture(QStringLiteral("cdnhost-cert.pem"))));
        return path.toUtf8();
    }

    // Points the system's proxy setting (https_proxy, as on Linux) at a proxy.
    void useProxyAt(const QByteArray& address, quint16 port) {
        httpsProxy.reset();
        httpsProxyUpper.reset();
        httpsProxy.emplace("https_proxy", address);
        httpsProxyUpper.emplace("HTTPS_PROXY", address);
        proxyPort = port;
    }

    void TearDown() override {
        app.reset();
        // Every entry a test left goes: the store outlives the test.
        if (!::testing::Test::IsSkipped()) {
            testing_support::runTask(credentialstore::forgetProxyCredential(proxyAddress()));
        }
    }

    proxyauth::ProxyAddress proxyAddress() const {
        return {QStringLiteral("127.0.0.1"), proxyPort};
    }
    QString proxyText() const {
        return proxyAddress().text();
    }
    QUrl originUrl(const QString& path) const {
        return QUrl(
            QStringLiteral("https://%1:%2%3").arg(kOriginHost).arg(origin.port()).arg(path));
    }
    QUrl cdnUrl(const QString& path) const {
        return QUrl(QStringLiteral("https://%1:%2%3").arg(kCdnHost).arg(cdn.port()).arg(path));
    }
    QString psJsonPath() const {
        return home.path() + "/Library/Application Support/Adobe/UXP/PluginsInfo/v1/PS.json";
    }
    QString pluginFolder() const {
        return home.path() + "/Library/Application Support/Adobe/UXP/Plugins/External/" +
               installtest::kFolderName;
    }

    QByteArray manifestFor(const QUrl& packageUrl) const {
        return R"({"hostMinVersion":"23.0.0","name":"Velmar","pluginId":"com.velmar.ps",)"
               R"("versionString":"1.2.0","url":")" +
               packageUrl.toEncoded() + R"(","sha256":")" +
               QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex() + "\"}";
    }
    // The manifest and the package on the server behind the proxy.
    void serveRelease() {
        origin.route(kManifestPath,
                     HttpReply::ok(manifestFor(originUrl(kPackagePath)), "application/json"));
        origin.route(kPackagePath, HttpReply::ok(package));
        manifestAddress.emplace("VELMAR_MANIFEST_URL", originUrl(kManifestPath).toEncoded());
    }

    // A window whose start-up runs; it may stop at the proxy's question.
    void startProgram() {
        app = std::make_unique<MyApp>(MyApp::Start::Idle);
        startup = std::make_unique<QSignalSpy>(app->state(), &MyAppSate::startupFinished);
        app->state()->initState();
        app->resize(400, 600);
        app->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    }
    bool startupEnded() const {
        return startup && startup->count() == 1;
    }
    bool startupSucceeded() const {
        return startupEnded() && startup->at(0).at(0).toBool();
    }

    // Waits for the proxy dialog to be shown for the `nth` time; its accessible, or null.
    QAccessibleInterface* waitForDialog(int nth) {
        QAccessibleInterface* dialog = nullptr;
        waitUntil(
            [&] {
                dialog = questions.shown() >= nth ? accessibleDialog() : nullptr;
                return dialog != nullptr;
            },
            30000);
        return dialog;
    }

    // Types into the dialog from the keyboard, as a user does: the user name where the focus
    // is, Tab, the password, Space on "Remember" when asked for, then Return.
    void answer(QAccessibleInterface* dialog, const QByteArray& user, const QByteArray& password,
                bool remember = false) {
        ASSERT_NE(dialog, nullptr);
        auto* window = qobject_cast<QDialog*>(dialog->object());
        ASSERT_NE(window, nullptr);
        QWidget* focus = window->focusWidget();
        ASSERT_NE(focus, nullptr);
        ASSERT_EQ(QAccessible::queryAccessibleInterface(focus)->text(QAccessible::Name),
                  QStringLiteral("User name"))
            << "the focus is not in the user name field";
        // Selected when asking again: typing replaces it.
        QTest::keyClicks(focus, QString::fromUtf8(user));
        QTest::keyClick(focus, Qt::Key_Tab);
        focus = window->focusWidget();
        QTest::keyClicks(focus, QString::fromUtf8(password));
        if (remember) {
            QTest::keyClick(focus, Qt::Key_Tab);
            QWidget* box = window->focusWidget();
            ASSERT_EQ(QAccessible::queryAccessibleInterface(box)->text(QAccessible::Name),
                      QStringLiteral("Remember"));
            QTest::keyClick(box, Qt::Key_Space);
            focus = box;
        }
        QTest::keyClick(focus, Qt::Key_Return);
    }
    void cancel(QAccessibleInterface* dialog) {
        ASSERT_NE(dialog, nullptr);
        auto* window = qobject_cast<QDialog*>(dialog->object());
        ASSERT_NE(window, nullptr);
        QTest::keyClick(window->focusWidget(), Qt::Key_Escape);
    }

    // The main button once the window offers Install (the build that ends loading comes a turn
    // after start-up), or null.
    QPushButton* installButton() {
        QPushButton* button = nullptr;
        EXPECT_TRUE(waitUntil([&] {
            button = app->content()
                         ? app->content()->findChild<QPushButton*>(QStringLiteral("mainButton"))
                         : nullptr;
            return button && button->text() == QLatin1String("Install");
        })) << "no Install button";
        return button && button->text() == QLatin1String("Install") ? button : nullptr;
    }
    // Presses Install once the window offers it and waits for the chain's end; true when it
    // installed.
    bool install() {
        QPushButton* button = installButton();
        if (!button) {
            return false;
        }
        QSignalSpy finished(app->state(), &MyAppSate::installFinished);
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_TRUE(waitUntil([&] { return finished.count() == 1; }, 60000));
        return finished.count() == 1 && finished.at(0).at(0).toBool();
    }
    // The plug-in's files as the package holds them, byte for byte.
    void expectInstalledByteExact() {
        for (const auto& [name, bytes] : installtest::packageFiles()) {
            EXPECT_EQ(installtest::readFile(pluginFolder() + QLatin1Char('/') + name), bytes)
                << name.toStdString();
        }
    }
    // Neither password reached the log or the server, and no request to the server carried a
    // credential: only the proxy had them.
    void expectSecretsOnlyAtProxy() {
        for (const LogCapture::Entry& entry : log.entries()) {
            for (const QByteArray& secret : {kPassword, kWrongPassword}) {
                EXPECT_FALSE(entry.message.contains(QString::fromUtf8(secret)))
                    << entry.message.toStdString();
            }
        }
        for (const auto& request : origin.requests()) {
            EXPECT_TRUE(request.header("Authorization").isEmpty());
            EXPECT_TRUE(request.header("Proxy-Authorization").isEmpty());
        }
    }

    // The credential store a test needs; set in a fixture's constructor.
    testing_support::SecretService::Keyring keyring =
        testing_support::SecretService::Keyring::Unlocked;
    ProxyServer proxy;
    HttpServer origin{HttpServer::Mode::Tls};
    HttpServer cdn{HttpServer::Mode::Tls};
    QTemporaryDir home;
    QTemporaryDir temp;
    ScopedHostSystem host;
    testing_support::ScopedTempFolder tmpdir;
    ScopedEnv trust;
    std::optional<ScopedEnv> httpsProxy;
    std::optional<ScopedEnv> httpsProxyUpper;
    quint16 proxyPort = 0;
    ScopedEnv noProxy;
    ScopedEnv noProxyUpper;
    ScopedEnv retryBase;
    std::optional<ScopedEnv> manifestAddress;
    const QByteArray package = installtest::buildPackage();
    LogCapture log;
    DialogCounter questions;
    std::unique_ptr<MyApp> app;
    std::unique_ptr<QSignalSpy> startup;
};

} // namespace proxytest
