#pragma once

#include "app/myapp.h"
#include "core/myappsate.h"
#include "platform/hostsystem.h"
#include "support/fakehost.h"
#include "support/httpserver.h"
#include "support/logcapture.h"
#include "support/tempfolder.h"
#include "support/zipwriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace hostiletest {

using testing_support::BodyStep;
using testing_support::HttpReply;
using testing_support::HttpServer;
using testing_support::ScopedEnv;
using testing_support::waitUntil;

inline const QString kManifestPath = QStringLiteral("/apps/psx/77ee3966_PS.json");
// The host's registry before the run: another plug-in and a member of the host's own.
inline const QByteArray kHostRegistry =
    R"({"plugins":[{"hostMinVersion":"22.0.0","name":"Other","path":"$localPlugins/External/other_1.0.0",)"
    R"("pluginId":"other","status":"enabled","type":"uxp","versionString":"1.0.0"}],"hostOwned":7})";

inline QString fixtureFile(const QString& name) {
    return QStringLiteral(VELMAR_SOURCE_DIR "/tests/fixtures/tls/") + name;
}

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The manifest that start-up reads, naming the package address.
inline QByteArray manifestFor(const QUrl& packageUrl) {
    return R"({"hostMinVersion":"23.0.0","name":"Velmar","pluginId":"com.velmar.ps",)"
           R"("versionString":"1.2.0","url":")" +
           packageUrl.toEncoded() + R"("})";
}

// A small, valid plug-in package.
inline QByteArray packageBytes() {
    return ZipWriter()
        .file("manifest.json", R"({"id":"com.velmar.ps","version":"1.2.0"})")
        .file("index.js", "console.log('velmar');")
        .bytes();
}

// Makes a TLS test server present another certificate than the loopback one.
inline void presentCertificate(HttpServer& server, const QString& certificate, const QString& key) {
    auto* tls = server.findChild<QSslServer*>();
    ASSERT_NE(tls, nullptr) << "not a TLS server";
    QSslConfiguration configuration = tls->sslConfiguration();
    configuration.setLocalCertificate(QSslCertificate(readFile(certificate), QSsl::Pem));
    configuration.setPrivateKey(QSslKey(readFile(key), QSsl::Ec, QSsl::Pem));
    tls->setSslConfiguration(configuration);
}

// The real program in a sandbox: HOME and the temporary folder are fresh, acting as macOS, the
// loopback certificate trusted, the manifest served over loopback http, PS.json holding the
// host's registry. The window is shown on the offscreen platform and driven by its button.
class HostileServerTest : public ::testing::Test {
protected:
    HostileServerTest()
        : host(testing_support::macHostWithHome([this] { return home.path(); }))
        , tmpdir(temp.path())
        , trust("VELMAR_CA_FILE", HttpServer::certificateFile().toUtf8())
        , manifestAddress("VELMAR_MANIFEST_URL", manifestServer.url(kManifestPath).toEncoded()) {}

    void SetUp() override {
        ASSERT_TRUE(QDir().mkpath(infoPath()));
        QFile file(psJsonPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(kHostRegistry), kHostRegistry.size());
    }

    QString uxpPath() const { return home.path() + "/Library/Application Support/Adobe/UXP"; }
    QString infoPath() const { return uxpPath() + "/PluginsInfo/v1"; }
    QString psJsonPath() const { return infoPath() + "/PS.json"; }
    QString pluginFolder() const { return uxpPath() + "/Plugins/External/com.velmar.ps_1.2.0"; }
    // As the program names it: in the system's native form.
    QString packageFile() const { return testing_support::nativeForm(temp.path() + "/velmar.ccx"); }
    MyAppSate* state() const { return app->state(); }

    void serveManifest(const QByteArray& body) {
        manifestServer.route(kManifestPath, HttpReply::ok(body, "application/json"));
    }

    // Shows the window and runs start-up to its end; true when it succeeded.
    bool startProgram() {
        app = std::make_unique<MyApp>(MyApp::Start::Idle);
        QSignalSpy finished(app->state(), &MyAppSate::startupFinished);
        app->state()->initState();
        app->resize(400, 600);
        app->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(app.get()));
        EXPECT_TRUE(waitUntil([&] { return finished.count() == 1; }, 60000));
        return finished.count() == 1 && finished.at(0).at(0).toBool();
    }

    // Presses Install; the chain runs on from there.
    void clickInstall() {
        // The build that ends loading comes a turn after start-up.
        QPushButton* button = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            button = app->content()->findChild<QPushButton*>(QStringLiteral("mainButton"));
            return button != nullptr;
        }));
        ASSERT_EQ(button->text(), QStringLiteral("Install"));
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(state()->isInstalling());
    }

    // Presses Install and waits for the chain's end; true when the install succeeded.
    bool install() {
        QSignalSpy finished(state(), &MyAppSate::installFinished);
        clickInstall();
        EXPECT_TRUE(waitUntil([&] { return finished.count() == 1; }));
        return finished.count() == 1 && finished.at(0).at(0).toBool();
    }

    // A failed install changed nothing of the host's: PS.json byte for byte, no plug-in folder;
    // the status area holds the error, and the button keeps its spinner.
    void expectFailedInstall(const QString& messageFragment) {
        EXPECT_EQ(readFile(psJsonPath()), kHostRegistry);
        EXPECT_FALSE(QFileInfo::exists(pluginFolder()));
        EXPECT_EQ(state()->_status.progress, -1);
        EXPECT_TRUE(state()->_status.message.contains(messageFragment))
            << state()->_status.message.toStdString();
        EXPECT_FALSE(state()->_isInstalled);
        EXPECT_TRUE(state()->isInstalling());
    }

    QTemporaryDir home;
    QTemporaryDir temp;
    ScopedHostSystem host;
    testing_support::ScopedTempFolder tmpdir;
    ScopedEnv trust;
    HttpServer manifestServer;
    ScopedEnv manifestAddress;
    LogCapture log;
    std::unique_ptr<MyApp> app;
};

} // namespace hostiletest
