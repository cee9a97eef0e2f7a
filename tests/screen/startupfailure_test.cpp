// A start-up that stops says why under the spinner, and every failure offers the way to the log.
#include "support/openedurls.h"

#include "app/myapp.h"
#include "app/statusarea.h"
#include "core/myappsate.h"
#include "platform/errors.h"
#include "platform/hostsystem.h"
#include "support/fakehost.h"
#include "support/httpserver.h"
#include "support/logcapture.h"
#include "support/wait.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStyleHints>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using testing_support::HttpReply;
using testing_support::HttpServer;
using testing_support::ScopedEnv;

const QString kManifestPath = QStringLiteral("/apps/psx/77ee3966_PS.json");

// The program's window at its size, acting as macOS with HOME in a temporary folder.
class StartupScreen : public ::testing::Test {
protected:
    StartupScreen()
        : host(testing_support::macHostWithHome([this] { return home.path(); })) {}

    void open(const QUrl& manifest) {
        ScopedEnv url("VELMAR_MANIFEST_URL", manifest.toEncoded());
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        app = new MyApp(MyApp::Start::RunStartup);
        layout->addWidget(app);
        window->resize(400, 600);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        geometry = window->geometry();
        QSignalSpy finished(app->state(), &MyAppSate::startupFinished);
        ASSERT_EVENTUALLY_TRUE(finished.count() == 1, 15000);
    }

    template <typename T> T* find(const char* name) const {
        return app->content() ? app->content()->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }
    QLabel* label() const { return find<QLabel>("statusLabel"); }
    QPushButton* link() const { return find<QPushButton>("logLink"); }

    QString logFolder() const {
        return home.filePath(QStringLiteral("Library/Logs/Velmar Assistant"));
    }

    QTemporaryDir home;
    ScopedHostSystem host;
    LogCapture log;
    HttpServer server;
    std::unique_ptr<QWidget> window;
    MyApp* app = nullptr;
    QRect geometry;
};

struct FailureCase {
    const char* name;
    std::function<QUrl(HttpServer&, const QTemporaryDir&)> arrange; // the manifest's address
    QString shown; // the status, or its start when it ends in "*"
    friend void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }
};

class StartupFailure : public StartupScreen, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartupFailure, KeepsTheSpinnerAndSaysWhyInPlainText) {
    const FailureCase& c = GetParam();
    open(c.arrange(server, home));

    ASSERT_EVENTUALLY_TRUE(label() && label()->isVisible(), 5000);
    const QString text = label()->text();
    if (c.shown.endsWith(QLatin1Char('*'))) {
        EXPECT_TRUE(text.startsWith(c.shown.chopped(1))) << text.toStdString();
    } else {
        EXPECT_EQ(text, c.shown);
    }
    EXPECT_EQ(label()->textFormat(), Qt::PlainText);
    // Screen readers read it as the screen shows it: all of it, or, where a long path (a build
    // folder deep down) runs it past the status's lines, its start and an ellipsis.
    const QString spoken = label()->accessibleName();
    if (spoken != text) {
        EXPECT_TRUE(spoken.endsWith(QChar(0x2026))) << spoken.toStdString();
        EXPECT_TRUE(text.startsWith(spoken.chopped(1))) << spoken.toStdString();
        EXPECT_TRUE(
            spoken.startsWith(c.shown.endsWith(QLatin1Char('*')) ? c.shown.chopped(1) : c.shown))
            << spoken.toStdString();
    }

    // The flags stay: the spinner spins on, no button appears.
    EXPECT_TRUE(app->state()->_isLoading);
    auto* spinner = find<QWidget>("loadingSpinner");
    ASSERT_TRUE(spinner);
    EXPECT_TRUE(spinner->isVisible());
    EXPECT_EQ(find<QPushButton>("mainButton"), nullptr);
    EXPECT_EQ(window->geometry(), geometry);
    EXPECT_TRUE(app->rect().contains(QRect(label()->mapTo(app, QPoint()), label()->size())));

    ASSERT_TRUE(link());
    EXPECT_TRUE(link()->isVisible());
    EXPECT_EQ(link()->accessibleName(), kOpenLogFolder);
}

QUrl refusedAddress() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QUrl(QStringLiteral("http://127.0.0.1:%1/m.json").arg(port));
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartupFailure,
    ::testing::Values(
        FailureCase{
            "NotFound",
            [](HttpServer& server, const QTemporaryDir&) {
                server.route(kManifestPath, HttpReply::withStatus(404, "<html>Not here</html>"));
                return server.url(kManifestPath);
            },
            QStringLiteral("The plug-in's release information could not be loaded: Not Found")},
        FailureCase{"ConnectionRefused",
                    [](HttpServer&, const QTemporaryDir&) { return refusedAddress(); },
                    QStringLiteral("The plug-in's release information could not be loaded: GET "
                                   "http://127.0.0.1:*")},
        FailureCase{"InvalidJson",
                    [](HttpServer& server, const QTemporaryDir&) {
                        server.route(kManifestPath,
                                     HttpReply::ok("{\"name\":", "application/json"));
                        return server.url(kManifestPath);
                    },
                    QStringLiteral("The plug-in's release information could not be loaded: The "
                                   "manifest is not valid JSON*")},
        FailureCase{"UnreadableRegistry",
                    [](HttpServer& server, const QTemporaryDir& home) {
                        const QString registryFolder = home.filePath(
                            QStringLiteral("Library/Application Support/Adobe/UXP/PluginsInfo/v1"));
                        QDir().mkpath(registryFolder);
                        QFile file(registryFolder + QStringLiteral("/PS.json"));
                        if (file.open(QIODevice::WriteOnly)) {
                            file.write("{\"plugins\":[");
                        }
                        server.route(kManifestPath, HttpReply::ok("{}", "application/json"));
                        return server.url(kManifestPath);
                    },
                    QStringLiteral("Photoshop's list of installed plug-ins could not be read: "
                                   "Invalid plug-in registry *")}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

void pause(int ms) {
    bool done = false;
    QTimer::singleShot(ms, [&] { done = true; });
    testing_support::waitUntil([&] { return done; }, ms + 5000);
}

// The link's page: a start-up that stopped at a 404, a stand-in for Finder and Explorer, and a
// double-click interval of the test's own.
class LogLinkPresses : public StartupScreen {
protected:
    static constexpr int kInterval = 400;

    void SetUp() override {
        QGuiApplication::styleHints()->setMouseDoubleClickInterval(kInterval);
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "open");
        server.route(kManifestPath, HttpReply::withStatus(404));
        open(server.url(kManifestPath));
        ASSERT_EVENTUALLY_TRUE(link() && link()->isVisible(), 5000);
    }
    void TearDown() override {
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QGuiApplication::styleHints()->setMouseDoubleClickInterval(previousInterval);
    }

    void click() { QTest::mouseClick(link(), Qt::LeftButton); }
    void space() {
        link()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(link(), Qt::Key_Space);
    }

    const int previousInterval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    OpenedUrls opened;
};

TEST_F(LogLinkPresses, OpensTheLogFolderWithTheMouseAndTheKeyboard) {
    pause(kInterval + 100);
    click();
    ASSERT_EQ(opened.urls.size(), 1);
    EXPECT_EQ(opened.urls[0], QUrl::fromLocalFile(logFolder()));
    EXPECT_TRUE(QFileInfo(logFolder()).isDir()) << "made, so the system has a folder to show";

    // Tab reaches it; Space presses it.
    EXPECT_TRUE(link()->focusPolicy() & Qt::TabFocus);
    pause(kInterval + 100);
    space();
    EXPECT_EQ(opened.urls.size(), 2);
}

enum class LinkPresses {
    DoubleClick,     // two clicks at once
    TwoQuickSpaces,  // Space pressed twice in a row
    RightAfterShown, // a click as the link appears (aimed at what stood there before)
    TwoIntents,      // a click, and another after the interval
};

struct LinkPressCase {
    const char* name;
    LinkPresses presses;
    qsizetype opened;
    friend void PrintTo(const LinkPressCase& c, std::ostream* out) { *out << c.name; }
};

class LogLinkPressTable : public LogLinkPresses,
                          public ::testing::WithParamInterface<LinkPressCase> {};

TEST_P(LogLinkPressTable, OpensTheFolderOncePerIntent) {
    const LinkPressCase& c = GetParam();
    if (c.presses != LinkPresses::RightAfterShown) {
        pause(kInterval + 100);
    }
    switch (c.presses) {
    case LinkPresses::DoubleClick:
        click();
        click();
        break;
    case LinkPresses::TwoQuickSpaces:
        space();
        space();
        break;
    case LinkPresses::RightAfterShown:
        click();
        break;
    case LinkPresses::TwoIntents:
        click();
        pause(kInterval + 100);
        click();
        break;
    }
    testing_support::drainEvents();
    EXPECT_EQ(opened.urls.size(), c.opened);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogLinkPressTable,
    ::testing::Values(LinkPressCase{"DoubleClick", LinkPresses::DoubleClick, 1},
                      LinkPressCase{"TwoQuickSpaces", LinkPresses::TwoQuickSpaces, 1},
                      LinkPressCase{"RightAfterShown", LinkPresses::RightAfterShown, 0},
                      LinkPressCase{"TwoIntents", LinkPresses::TwoIntents, 2}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(StartupScreen, TheLinkShowsOnlyUnderAFailure) {
    server.route(kManifestPath,
                 HttpReply::ok(R"({"hostMinVersion":"23.0.0","name":"Velmar",)"
                               R"("pluginId":"com.velmar.ps","versionString":"1.2.0",)"
                               R"("url":"https://cdn.example.com/velmar.ccx"})",
                               "application/json"));
    open(server.url(kManifestPath));
    ASSERT_EVENTUALLY_TRUE(!app->state()->_isLoading && find<QPushButton>("mainButton"), 5000);
    MyAppSate* state = app->state();

    struct Step {
        std::function<void()> publish;
        bool linked;
    };
    const AppError failure(QStringLiteral("Unable to write /x: disk full"));
    for (const Step& step :
         {Step{[&] { state->showStatus(QStringLiteral("Downloading"), 3); }, false},
          Step{[&] { state->showStatus(failure, -1); }, true},
          Step{[&] { state->showStatus(QStringLiteral("Install successfully"), -1); }, false}}) {
        const QString before = label() ? label()->text() : QString();
        step.publish();
        ASSERT_EVENTUALLY_TRUE(label() && label()->text() != before, 5000);
        ASSERT_TRUE(link());
        EXPECT_EQ(link()->isVisible(), step.linked) << label()->text().toStdString();
    }

    // Without a log folder there is nothing to open, so no link either.
    const ScopedHostSystem nowhere(testing_support::fakeHost(HostOs::MacOS, {}));
    state->showStatus(failure, -1);
    state->showStatus(AppError(QStringLiteral("again")), -1);
    ASSERT_EVENTUALLY_TRUE(label()->text() == QStringLiteral("again"), 5000);
    EXPECT_FALSE(link()->isVisible());
}

} // namespace
