#pragma once

#include "app/myapp.h"
#include "app/spinner.h"
#include "core/installcheck.h"
#include "core/myappsate.h"
#include "platform/hostsystem.h"
#include "platform/paths.h"
#include "support/httpserver.h"
#include "support/logcapture.h"
#include "support/tempfolder.h"
#include "support/zipwriter.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <ostream>

namespace installtest {

using testing_support::awaitTask;
using testing_support::BodyStep;
using testing_support::drainEvents;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::HttpServer;
using testing_support::ScopedEnv;
using testing_support::waitUntil;

inline const QString kManifestPath = QStringLiteral("/apps/psx/77ee3966_PS.json");
inline const QString kPackagePath = QStringLiteral("/packages/velmar-1.2.0.ccx");
inline const QString kFolderName = QStringLiteral("com.velmar.ps_1.2.0");

inline const QString kDownloading = QStringLiteral("Downloading plugin package...");
inline const QString kInstalling = QStringLiteral("Installing plugin...");
inline const QString kInstalled = QStringLiteral("Install successfully");
inline const QString kUninstalled = QStringLiteral("Unintall successfully");
inline const QString kHintInstalled = QStringLiteral("You have installed the PS plugin");
inline const QString kHintNotInstalled =
    QStringLiteral("We recommend you install Adobe Photoshop 2022-2023");

// PS.json entries as the host stores them (compact, so a round trip keeps their bytes).
inline const QByteArray kOther =
    R"({"hostMinVersion":"22.0.0","name":"Other Tools",)"
    R"("path":"$localPlugins/External/com.other.tools_2.0.0","pluginId":"com.other.tools",)"
    R"("status":"enabled","type":"uxp","versionString":"2.0.0","hostOnly":{"k":[1,2]}})";
inline const QByteArray kOtherDisabled =
    R"({"hostMinVersion":"22.0.0","name":"Other Tools",)"
    R"("path":"$localPlugins/External/com.other.tools_2.0.0","pluginId":"com.other.tools",)"
    R"("status":"disabled","type":"uxp","versionString":"2.0.0","hostOnly":{"k":[1,2]}})";
inline const QByteArray kAddedByHost =
    R"({"hostMinVersion":"24.0.0","name":"Added Meanwhile",)"
    R"("path":"$localPlugins/External/com.host.added_0.1.0","pluginId":"com.host.added",)"
    R"("status":"enabled","type":"uxp","versionString":"0.1.0"})";
// What the install appends: the manifest's four texts, the derived macOS path, the defaults.
inline const QByteArray kMine =
    R"({"hostMinVersion":"23.0.0","name":"Velmar",)"
    R"("path":"$localPlugins/External/com.velmar.ps_1.2.0","pluginId":"com.velmar.ps",)"
    R"("status":"enabled","type":"uxp","versionString":"1.2.0"})";
inline const QByteArray kMineOlder =
    R"({"hostMinVersion":"22.0.0","name":"Velmar",)"
    R"("path":"$localPlugins/External/com.velmar.ps_1.0.0","pluginId":"com.velmar.ps",)"
    R"("status":"enabled","type":"uxp","versionString":"1.0.0"})";

inline QByteArray registryOf(const QList<QByteArray>& entries) {
    QByteArray joined;
    for (const QByteArray& entry : entries) {
        joined += (joined.isEmpty() ? "" : ",") + entry;
    }
    return "{\"plugins\":[" + joined + "]}";
}

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

inline bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// The folder an entry's path names, with a manifest.json in it, in the host system's style:
// a registered release on disk, as another installer (or a build before records) left it.
inline bool placeEntryFolder(const Plugin& entry) {
    const std::optional<QString> folder = entryFolder(entry.path(), checkPlaces());
    if (!folder || !QDir().mkpath(*folder)) {
        return false;
    }
    QFile manifest(joinPath({*folder, QStringLiteral("manifest.json")}));
    return manifest.open(QIODevice::WriteOnly | QIODevice::Truncate) && manifest.write("{}") == 2;
}

// PS.json as given, and every release it registers on disk (placeEntryFolder): a healthy
// machine, where start-up finds nothing damaged.
inline bool writeRegistry(const QString& psJson, const QByteArray& bytes) {
    if (!writeFile(psJson, bytes)) {
        return false;
    }
    const PluginRegistry registry = PluginRegistry::decode(bytes);
    for (const Plugin& entry : registry.plugins()) {
        if (!placeEntryFolder(entry)) {
            return false;
        }
    }
    return true;
}

// One status as the status area saw it when the event reached it.
struct Shown {
    QString message;
    qint64 progress;
    bool operator==(const Shown&) const = default;
};
inline void PrintTo(const Shown& s, std::ostream* os) {
    *os << '(' << s.message.toStdString() << ", " << s.progress << ')';
}

// The files of the sample package, in archive order.
inline const QList<std::pair<QString, QByteArray>>& packageFiles() {
    static const QList<std::pair<QString, QByteArray>> files{
        {QStringLiteral("manifest.json"),
         R"({"id":"com.velmar.ps","name":"Velmar","version":"1.2.0",)"
         R"("host":{"app":"PS","minVersion":"23.0.0"},"main":"index.html"})"},
        {QStringLiteral("index.html"), "<!DOCTYPE html><html><body><sp-button>Go</sp-button>"
                                       "<script src=\"main.js\"></script></body></html>"},
        {QStringLiteral("main.js"), QByteArray(900, ';')},
        {QStringLiteral("icons/icon@2x.png"), QByteArray(700, '\x89')},
    };
    return files;
}

inline QByteArray buildPackage() {
    ZipWriter zip;
    zip.file("manifest.json", packageFiles()[0].second, ZipWriter::Deflated);
    zip.file("index.html", packageFiles()[1].second);
    zip.file("main.js", packageFiles()[2].second, ZipWriter::Deflated);
    zip.folder("icons/");
    zip.file("icons/icon@2x.png", packageFiles()[3].second, ZipWriter::Deflated);
    return zip.bytes();
}

// The program's screen with its real state, acting as macOS with HOME in a temporary folder,
// the temporary folder in another, against a loopback HTTPS server that serves the manifest and a
// package.
class InstallTest : public ::testing::Test {
protected:
    InstallTest()
        : tmpDir(tmp.path())
        , host(HostSystem{HostOs::MacOS,
                          [this](const QString& name) -> std::optional<QString> {
                              if (name != QLatin1String("HOME")) {
                                  return std::nullopt;
                              }
                              if (onHomeLookup) {
                                  onHomeLookup();
                              }
                              return home.path();
                          }})
        , trust("VELMAR_CA_FILE", HttpServer::certificateFile().toUtf8())
        , manifestUrl("VELMAR_MANIFEST_URL", server.url(kManifestPath).toEncoded()) {}

    ~InstallTest() override {
        if (app) {
            // A test that failed half-way leaves start-up running: its coroutine would resume
            // on the state after it went.
            waitUntil([this] { return !state()->_isLoading; }, kChainMs);
            // Statuses still queued for the screen go out before it does.
            drainEvents();
        }
    }

    // A chain's end comes long before this on any machine, a loaded Wine's included; the bound
    // only keeps a chain that never ends from holding the program.
    static constexpr int kChainMs = 120000;

    // ---- places -------------------------------------------------------------------------------
    QString uxpPath() const { return home.path() + "/Library/Application Support/Adobe/UXP"; }
    QString infoPath() const { return uxpPath() + "/PluginsInfo/v1"; }
    QString psJsonPath() const { return infoPath() + "/PS.json"; }
    bool writeRegistry(const QByteArray& bytes) const {
        return installtest::writeRegistry(psJsonPath(), bytes);
    }
    QString pluginFolder() const { return uxpPath() + "/Plugins/External/" + kFolderName; }
    // As the program names it: in the system's native form.
    QString packageFile() const { return testing_support::nativeForm(tmp.path() + "/velmar.ccx"); }

    // ---- server ---------------------------------------------------------------------------------
    void serveManifest(const QByteArray& sha256 = {}) {
        QByteArray body =
            R"({"hostMinVersion":"23.0.0","name":"Velmar","pluginId":"com.velmar.ps",)"
            R"("versionString":"1.2.0","url":")" +
            server.url(kPackagePath).toEncoded() + "\"";
        if (!sha256.isEmpty()) {
            body += R"(,"sha256":")" + sha256 + "\"";
        }
        server.route(kManifestPath, HttpReply::ok(body + "}", "application/json"));
    }
    QByteArray packageSha256() const {
        return QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex();
    }
    // The package in two halves; each half goes out only once the status before it has been
    // shown, so every percentage reaches the screen in a turn of its own. `beforeRest` runs
    // between the halves.
    HttpReply pacedPackage(std::function<bool()> beforeRest = {}) {
        HttpReply reply;
        reply.header("Content-Type", "application/octet-stream");
        const qsizetype half = package.size() / 2;
        reply.body = {BodyStep::waitUntil([this] { return shown.size() >= 1; }),
                      BodyStep::bytes(package.left(half)),
                      BodyStep::waitUntil([this] { return shown.size() >= 2; })};
        if (beforeRest) {
            reply.body.append(BodyStep::waitUntil(std::move(beforeRest)));
        }
        reply.body.append(BodyStep::bytes(package.mid(half)));
        return reply;
    }
    qint64 firstHalfPercent() const {
        const qsizetype half = package.size() / 2;
        return static_cast<qint64>(
            std::floor(static_cast<double>(half) / static_cast<double>(package.size()) * 100.0));
    }

    // ---- the program ----------------------------------------------------------------------------
    // Starts the screen and waits for start-up to end.
    void launch() {
        app = std::make_unique<MyApp>(MyApp::Start::RunStartup);
        QObject::connect(app.get(), &MyApp::statusDelivered, state(), [this] {
            shown.append({state()->_status.message, state()->_status.progress});
        });
        installs = std::make_unique<QSignalSpy>(state(), &MyAppSate::installFinished);
        uninstalls = std::make_unique<QSignalSpy>(state(), &MyAppSate::uninstallFinished);
        app->resize(400, 600);
        app->show();
        ASSERT_TRUE(waitUntil([this] { return !state()->_isLoading; }, kChainMs))
            << "start-up did not finish";
        // And the check of the registered release's files beside the ready screen.
        ASSERT_TRUE(waitUntil([this] { return !state()->_isCheckingFiles; }, kChainMs))
            << "the check of the plug-in's files did not finish";
        settle();
    }
    MyAppSate* state() const { return app->state(); }

    // Waits until no rebuild and no status delivery is pending, so content() is current.
    void settle() {
        int before = -1;
        while (before != app->buildCount()) {
            before = app->buildCount();
            drainEvents();
        }
    }

    template <typename T> T* find(const char* name) const {
        return app->content() ? app->content()->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }
    QPushButton* button() const { return find<QPushButton>("mainButton"); }
    bool buttonSpins() const {
        QPushButton* b = button();
        return b && b->findChild<Spinner*>(QStringLiteral("buttonSpinner")) && b->text().isEmpty();
    }
    QString buttonText() const { return button() ? button()->text() : QStringLiteral("<none>"); }
    QString hintText() const {
        auto* hint = find<QLabel>("hint");
        return hint ? hint->text() : QStringLiteral("<none>");
    }
    QString labelText() const {
        auto* label = find<QLabel>("statusLabel");
        return label ? label->text() : QStringLiteral("<none>");
    }

    // A real mouse click on the button as it is on screen now.
    void press() {
        settle();
        QPushButton* b = button();
        ASSERT_TRUE(b) << "no button on screen";
        QTest::mouseClick(b, Qt::LeftButton);
    }
    // Waits for the chain's end signal and its last status; true when it ended successfully.
    bool finished(QSignalSpy& spy, int count = 1) {
        EXPECT_TRUE(waitUntil([&] { return spy.count() >= count; }, kChainMs))
            << "chain never ended";
        settle();
        return spy.count() >= count && spy.at(count - 1).at(0).toBool();
    }

    QStringList mainLog(QtMsgType type) const { return log.messages(QStringLiteral("main"), type); }

    QTemporaryDir home;
    QTemporaryDir tmp;
    testing_support::ScopedTempFolder tmpDir;
    std::function<void()> onHomeLookup;
    ScopedHostSystem host;
    ScopedEnv trust;
    HttpServer server{HttpServer::secureWhereServable()};
    ScopedEnv manifestUrl;
    LogCapture log;
    const QByteArray package = buildPackage();
    QList<Shown> shown;
    std::unique_ptr<MyApp> app;
    std::unique_ptr<QSignalSpy> installs;
    std::unique_ptr<QSignalSpy> uninstalls;
};

} // namespace installtest
