// The screen as users of real desktops meet it: texts from outside, presses that come twice,
// the system's dark appearance, screen readers.
#include "app/appearance.h"
#include "app/firstframe.h"
#include "app/myapp.h"
#include "app/spinner.h"
#include "core/myappsate.h"
#include "core/singleinstance.h"
#include "platform/hostsystem.h"
#include "platform/logfile.h"
#include "screenfixture.h"
#include "support/awaittask.h"
#include "support/fakehost.h"
#include "support/httpserver.h"
#include "support/logcapture.h"
#include "support/tempfolder.h"
#include "support/wait.h"
#include "support/zipwriter.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleHints>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

using testing_support::HttpReply;
using testing_support::HttpServer;
using testing_support::ScopedEnv;
using testing_support::waitUntil;

// Runs the event loop for a while, whatever happens.
void pause(int ms) {
    bool done = false;
    QTimer::singleShot(ms, [&] { done = true; });
    waitUntil([&] { return done; }, ms + 5000);
}

// The program's window placed at (100, 50), on the install screen.
class DesktopScreen : public screentest::ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        setFlags(false, false, false);
    }
    void placeWindow() override { window->move(100, 50); }

    QLabel* label() { return find<QLabel>("statusLabel"); }
    QPushButton* button() { return find<QPushButton>("mainButton"); }
};

// ---- texts from outside ---------------------------------------------------------------------

struct TextCase {
    const char* name;
    QString text;
    bool wraps;  // needs more than one line
    bool elided; // too long for the lines there are
    friend void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }
};

QString longPath() {
    QString path =
        QStringLiteral("Cannot write /Users/someone/Library/Application Support/Adobe/UXP/"
                       "Plugins/External/");
    while (path.size() < 250) {
        path += QStringLiteral("com.velmar.photoshop.plugin_1.2.0/");
    }
    return path.left(250);
}

// Two lines in any UI font: in Tahoma, Windows' dialog font, the first part alone fits on one.
const QString kMarkup =
    QStringLiteral(R"(<h1><font color="#ff0000">RED</font></h1><img src="x.png">)"
                   R"(<a href="https://example.invalid/"><b>a link</b></a>)");

class StatusTexts : public DesktopScreen, public ::testing::WithParamInterface<TextCase> {};

TEST_P(StatusTexts, KeepTheWindowAndShowPlainTextInsideIt) {
    SKIP_WITHOUT_FONTS();
    const TextCase& c = GetParam();
    const QRect geometry = window->geometry();
    const QSize minimum = window->minimumSize();
    ASSERT_LE(minimum.width(), 400);

    state()->showStatus(c.text, -1);
    ASSERT_EVENTUALLY_TRUE(label() && label()->isVisible() && label()->text() == c.text, 5000);
    settle();

    EXPECT_EQ(window->geometry(), geometry);
    EXPECT_LE(window->minimumSize().width(), minimum.width());
    EXPECT_LE(window->minimumSize().height(), 600);
    // Label and button lie inside the window, the label with room to spare on both sides.
    const QRect labelRect = rectOf(label());
    EXPECT_TRUE(app->rect().contains(labelRect)) << labelRect.x() << "," << labelRect.width();
    EXPECT_GE(labelRect.left(), 16);
    EXPECT_TRUE(app->rect().contains(rectOf(button())));

    EXPECT_EQ(label()->textFormat(), Qt::PlainText);
    // Unrounded: at 150 % a Tahoma line is 10.98 pixels, which QFontMetrics gives as 10.
    const double lineHeight = QFontMetricsF(label()->font(), label()).lineSpacing();
    const int lines = qRound(label()->height() / lineHeight);
    EXPECT_LE(lines, 8);
    EXPECT_EQ(lines > 1, c.wraps) << lines << " lines";
    // What a screen reader reads is what the screen shows: all of it, or its start and an
    // ellipsis.
    const QString spoken = label()->accessibleName();
    if (c.elided) {
        EXPECT_TRUE(spoken.endsWith(QChar(0x2026)));
        EXPECT_TRUE(c.text.startsWith(spoken.chopped(1)));
        EXPECT_LT(spoken.size(), c.text.size());
    } else {
        EXPECT_EQ(spoken, c.text);
    }

    // Markup is drawn as its characters: small dark text, nothing red, no image.
    const QImage shot = label()->grab().toImage();
    int red = 0;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            const QColor px = shot.pixelColor(x, y);
            red += px.red() > 150 && px.green() < 100 && px.blue() < 100;
        }
    }
    EXPECT_EQ(red, 0);
}

INSTANTIATE_TEST_SUITE_P(Screen, StatusTexts,
                         ::testing::Values(TextCase{"Short", "Service Unavailable", false, false},
                                           TextCase{"Path250", longPath(), true, false},
                                           TextCase{"Chars5000", QString(5000, 'x'), true, true},
                                           TextCase{"Markup", kMarkup, true, false}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// A download's events change text and bar in place: no new widgets, no layout pass, no
// change of the window's size hints.
TEST_F(DesktopScreen, PercentagesUpdateInPlace) {
    state()->showStatus(QStringLiteral("Downloading plugin package..."), 0);
    ASSERT_EVENTUALLY_TRUE(label() && label()->isVisible(), 5000);
    settle();
    QLabel* firstLabel = label();
    QProgressBar* firstBar = find<QProgressBar>("statusBar");
    const int builds = app->buildCount();

    struct LayoutCounter : QObject {
        int count = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            count += event->type() == QEvent::LayoutRequest;
            return false;
        }
    } layouts;
    for (QWidget* w :
         {window.get(), static_cast<QWidget*>(app), app->content(), find<QWidget>("statusArea")}) {
        w->installEventFilter(&layouts);
    }
    LogCapture log;
    for (int percent = 1; percent <= 100; ++percent) {
        state()->showStatus(QStringLiteral("Downloading plugin package..."), percent);
        testing_support::drainEvents();
    }
    ASSERT_EVENTUALLY_EQ(label()->text(), "Downloading plugin package... 100%", 5000);
    EXPECT_EQ(find<QProgressBar>("statusBar")->value(), find<QProgressBar>("statusBar")->maximum());

    EXPECT_EQ(label(), firstLabel);
    EXPECT_EQ(find<QProgressBar>("statusBar"), firstBar);
    EXPECT_EQ(app->buildCount(), builds);
    EXPECT_EQ(layouts.count, 0);
    QStringList hints;
    for (const LogCapture::Entry& e : log.entries()) {
        if (e.message.contains(QLatin1String("propagateSizeHints"))) {
            hints << e.message;
        }
    }
    EXPECT_TRUE(hints.isEmpty()) << hints.size() << " size-hint changes";
}

// ---- one press per intent ------------------------------------------------------------------

enum class Presses {
    DoubleClick,      // two clicks at once on the same button
    HeldEnter,        // Enter held down: one press and its auto-repeats
    OnRebuiltButton,  // the second click lands on the button that replaced the first
    FreshButton,      // one click right after the button appeared
    Deliberate,       // one click well after the button appeared
    DeliberateSecond, // a second click after the interval, on the rebuilt button
};

struct PressCase {
    const char* name;
    bool installed;
    Presses presses;
    int uninstalls;
    int downloads;
    friend void PrintTo(const PressCase& c, std::ostream* out) { *out << c.name; }
};

// The real install and uninstall chains: PS.json under a temporary HOME, acting as macOS, the
// package from a loopback server.
class OnePressPerIntent : public DesktopScreen, public ::testing::WithParamInterface<PressCase> {
protected:
    static constexpr int kInterval = 1000;

    OnePressPerIntent()
        : tmpDir(tmp.path())
        , host(testing_support::macHostWithHome([this] { return home.path(); })) {}

    void SetUp() override {
        QGuiApplication::styleHints()->setMouseDoubleClickInterval(kInterval);
        ZipWriter zip;
        zip.file("manifest.json", R"({"id":"com.velmar.ps","version":"1.2.0"})");
        server.route(QStringLiteral("/velmar.ccx"), HttpReply::ok(zip.bytes()));
        const QString psJson =
            home.path() + "/Library/Application Support/Adobe/UXP/PluginsInfo/v1/PS.json";
        QDir().mkpath(QFileInfo(psJson).path());
        QFile file(psJson);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(GetParam().installed
                       ? R"({"plugins":[{"hostMinVersion":"23.0.0","name":"Velmar",)"
                         R"("path":"$localPlugins/External/com.velmar.ps_1.2.0",)"
                         R"("pluginId":"com.velmar.ps","status":"enabled","type":"uxp",)"
                         R"("versionString":"1.2.0"}]})"
                       : R"({"plugins":[]})");
        file.close();

        DesktopScreen::SetUp();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        state()->plugin = Plugin(QStringLiteral("23.0.0"), QStringLiteral("Velmar"),
                                 QStringLiteral("com.velmar.ps"), QStringLiteral("1.2.0"));
        state()->packageUrl = server.url(QStringLiteral("/velmar.ccx")).toString();
        installs = std::make_unique<QSignalSpy>(state(), &MyAppSate::installFinished);
        uninstalls = std::make_unique<QSignalSpy>(state(), &MyAppSate::uninstallFinished);
        // The screen that ends loading: the button has just taken its role.
        setFlags(false, GetParam().installed, false);
    }

    void TearDown() override {
        // Chains that started end before the state goes.
        EXPECT_TRUE(waitUntil([&] { return !state()->isInstalling() || installs->count() > 0; }));
        settle();
        QGuiApplication::styleHints()->setMouseDoubleClickInterval(0);
    }

    void click() { QTest::mouseClick(button(), Qt::LeftButton); }
    void key(bool autoRepeat) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), autoRepeat);
        QApplication::sendEvent(button(), &press);
    }

    QTemporaryDir home;
    QTemporaryDir tmp;
    testing_support::ScopedTempFolder tmpDir;
    ScopedHostSystem host;
    HttpServer server;
    std::unique_ptr<QSignalSpy> installs;
    std::unique_ptr<QSignalSpy> uninstalls;
};

TEST_P(OnePressPerIntent, ActsOncePerIntent) {
    const PressCase& c = GetParam();
    const QString role = c.installed ? QStringLiteral("Uninstall") : QStringLiteral("Install");
    ASSERT_EQ(button()->text(), role);
    if (c.presses != Presses::FreshButton) {
        // A deliberate first press, well after the button took its role.
        pause(kInterval + 200);
    }
    switch (c.presses) {
    case Presses::DoubleClick:
        click();
        click();
        break;
    case Presses::HeldEnter:
        // Repeats go on past the interval, onto the button that replaces the first.
        key(false);
        for (int i = 0; i < 8; ++i) {
            pause(kInterval / 4);
            key(true);
        }
        break;
    case Presses::OnRebuiltButton:
    case Presses::DeliberateSecond:
        click();
        ASSERT_EVENTUALLY_TRUE(button() && button()->text() != role, 5000);
        if (c.presses == Presses::DeliberateSecond) {
            pause(kInterval + 200);
        }
        click();
        break;
    case Presses::FreshButton:
    case Presses::Deliberate:
        click();
        break;
    }

    if (c.uninstalls > 0) {
        EXPECT_EVENTUALLY_EQ(uninstalls->count(), c.uninstalls, 10000);
    }
    if (c.downloads > 0) {
        EXPECT_EVENTUALLY_EQ(installs->count(), 1, 20000);
    }
    // Anything late would have come by now.
    pause(300);
    EXPECT_EQ(uninstalls->count(), c.uninstalls);
    EXPECT_EQ(server.requestCount(QStringLiteral("/velmar.ccx")), c.downloads);
    EXPECT_EQ(installs->count(), c.downloads);
}

INSTANTIATE_TEST_SUITE_P(
    Screen, OnePressPerIntent,
    ::testing::Values(
        PressCase{"UninstallDoubleClick", true, Presses::DoubleClick, 1, 0},
        PressCase{"UninstallHeldEnter", true, Presses::HeldEnter, 1, 0},
        PressCase{"UninstallThenRebuiltInstall", true, Presses::OnRebuiltButton, 1, 0},
        PressCase{"UninstallThenDeliberateInstall", true, Presses::DeliberateSecond, 1, 1},
        PressCase{"FreshUninstall", true, Presses::FreshButton, 0, 0},
        PressCase{"InstallDoubleClick", false, Presses::DoubleClick, 0, 1},
        PressCase{"InstallHeldEnter", false, Presses::HeldEnter, 0, 1},
        PressCase{"FreshInstall", false, Presses::FreshButton, 0, 0},
        PressCase{"DeliberateInstall", false, Presses::Deliberate, 0, 1}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// ---- screen readers ------------------------------------------------------------------------

struct AccessibleEvent {
    QObject* object;
    QAccessible::Event type;
};
QList<AccessibleEvent>* g_events = nullptr;

void recordEvent(QAccessibleEvent* event) {
    if (g_events) {
        g_events->append({event->object(), event->type()});
    }
}

TEST_F(DesktopScreen, ButtonIsNamedByItsRoleAndStatusChangesAreAnnounced) {
    QList<AccessibleEvent> events;
    g_events = &events;
    // Qt raises accessibility events only while a screen reader is attached, which the
    // platform layer reports; stand in for it.
    QPlatformAccessibility* platform =
        QGuiApplicationPrivate::platformIntegration()->accessibility();
    ASSERT_TRUE(platform);
    platform->setActive(true);
    QAccessible::installUpdateHandler(recordEvent);
    const auto restore = qScopeGuard([platform] {
        QAccessible::installUpdateHandler(nullptr);
        platform->setActive(false);
        g_events = nullptr;
    });

    struct Role {
        bool installed;
        bool installing;
        const char* name;
    };
    for (const Role& r : {Role{false, false, "Install"}, Role{false, true, "Installing"},
                          Role{true, false, "Uninstall"}}) {
        setFlags(false, r.installed, r.installing);
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(button());
        ASSERT_TRUE(face);
        EXPECT_EQ(face->role(), QAccessible::Button);
        EXPECT_EQ(face->text(QAccessible::Name), QString::fromLatin1(r.name));
    }

    const auto namesOf = [&](QObject* object) {
        int n = 0;
        for (const AccessibleEvent& e : events) {
            n += e.object == object && e.type == QAccessible::NameChanged;
        }
        return n;
    };
    const QStringList statuses = {"Downloading plugin package... 7%", "Installing plugin...",
                                  "Not Found & gone"};
    state()->showStatus(QStringLiteral("Downloading plugin package..."), 7);
    ASSERT_EVENTUALLY_TRUE(label() && label()->text() == statuses[0], 5000);
    QLabel* shown = label();
    events.clear();
    for (const QString& text : statuses.mid(1)) {
        state()->showStatus(text, -1);
        EXPECT_EVENTUALLY_EQ(namesOf(shown), statuses.indexOf(text), 5000);
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(shown);
        ASSERT_TRUE(face);
        EXPECT_EQ(face->role(), QAccessible::StaticText);
        EXPECT_EQ(face->text(QAccessible::Name), text);
    }
    // The bar announces its value.
    events.clear();
    state()->showStatus(QStringLiteral("Downloading plugin package..."), 8);
    state()->showStatus(QStringLiteral("Downloading plugin package..."), 9);
    auto* bar = find<QProgressBar>("statusBar");
    EXPECT_EVENTUALLY_TRUE(std::count_if(events.begin(), events.end(),
                                         [&](const AccessibleEvent& e) {
                                             return e.object == bar &&
                                                    e.type == QAccessible::ValueChanged;
                                         }) >= 1,
                           5000);
}

// ---- one look everywhere -------------------------------------------------------------------

double luminance(const QColor& c) {
    const auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The system asks for a dark appearance: a dark palette and another style are in place before
// the program's set-up runs. The set-up replaces both, every role of every colour group.
class DarkSystem : public ::testing::Test {
protected:
    void SetUp() override {
        previousStyle = QApplication::style()->name();
        previousPalette = QApplication::palette();
        QPalette dark;
        for (int g = 0; g < QPalette::NColorGroups; ++g) {
            for (int r = 0; r < QPalette::NColorRoles; ++r) {
                dark.setColor(QPalette::ColorGroup(g), QPalette::ColorRole(r),
                              QColor(0x20, 0x20, 0x22));
            }
            dark.setColor(QPalette::ColorGroup(g), QPalette::WindowText, Qt::white);
            dark.setColor(QPalette::ColorGroup(g), QPalette::ButtonText, Qt::white);
        }
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Windows")));
        QApplication::setPalette(dark);
    }
    void TearDown() override {
        QApplication::setStyle(QStyleFactory::create(previousStyle));
        QApplication::setPalette(previousPalette);
    }
    QString previousStyle;
    QPalette previousPalette;
};

// Screen readers name the application by its application name, which the file's name
// ("velmar-assistant") would be; the places the program keeps things do not move with it.
TEST_F(DarkSystem, ScreenReadersHearTheProgramsNameAndNothingMoves) {
    const QString previousName = QCoreApplication::applicationName();
    const QString previousDisplayName = QGuiApplication::applicationDisplayName();
    const auto restore = qScopeGuard([&] {
        QCoreApplication::setApplicationName(previousName);
        QGuiApplication::setApplicationDisplayName(previousDisplayName);
    });
    QCoreApplication::setApplicationName(QStringLiteral("velmar-assistant"));
    QTemporaryDir home;
    const ScopedHostSystem host(testing_support::macHostWithHome([&] { return home.path(); }));
    const auto places = [] {
        return QStringList{SingleInstance::key(), SingleInstance::serverName(),
                           logfile::folderFor(hostSystem()).value_or(QStringLiteral("(none)")),
                           QStandardPaths::writableLocation(QStandardPaths::TempLocation)};
    };
    const QStringList before = places();

    setUpApplication();

    QAccessibleInterface* application = QAccessible::queryAccessibleInterface(qApp);
    ASSERT_TRUE(application);
    EXPECT_EQ(application->role(), QAccessible::Application);
    EXPECT_EQ(application->text(QAccessible::Name), QStringLiteral("Velmar Assistant"));
    EXPECT_EQ(places(), before);
}

TEST_F(DarkSystem, SetUpChoosesFusionAndTheLightPalette) {
    ASSERT_NE(QApplication::style()->name(), QStringLiteral("fusion"));
    setUpApplication();

    EXPECT_EQ(QApplication::style()->name(), QStringLiteral("fusion"));
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), QStringLiteral("Velmar Assistant"));
    const QPalette palette = QApplication::palette();
    for (int g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        for (int r = 0; r < QPalette::NColorRoles; ++r) {
            const QColor color = palette.color(QPalette::ColorGroup(g), QPalette::ColorRole(r));
            EXPECT_NE(color, QColor(0x20, 0x20, 0x22))
                << "group " << g << " role " << r << " kept the system's colour";
            // A role left unset is taken from the system's theme, dark or light.
            EXPECT_TRUE(lightPalette().isBrushSet(QPalette::ColorGroup(g), QPalette::ColorRole(r)))
                << "group " << g << " role " << r << " left to the system";
        }
        for (QPalette::ColorRole text :
             {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) {
            EXPECT_LT(luminance(palette.color(QPalette::ColorGroup(g), text)), 0.35)
                << "group " << g << " role " << text << ": light text on a light window";
        }
    }
    EXPECT_GT(luminance(palette.color(QPalette::Window)), 0.8);

    // The screen drawn with it: the black spinner on the light window, the white spinner on
    // the accent button, both clearly visible.
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* app = new MyApp(MyApp::Start::Idle);
    layout->addWidget(app);
    window.resize(400, 600);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    app->state()->setState([&] { app->state()->_isLoading = true; });
    ASSERT_EVENTUALLY_TRUE(app->content()->findChild<Spinner*>("loadingSpinner"), 5000);
    const QColor background = window.grab().toImage().pixelColor(5, 5);
    EXPECT_GE(contrast(app->content()->findChild<Spinner*>("loadingSpinner")->color(), background),
              7.0)
        << background.name().toStdString();

    app->state()->setState([&] {
        app->state()->_isLoading = false;
        app->state()->_operation = MyAppSate::Operation::Install;
    });
    ASSERT_EVENTUALLY_TRUE(app->content()->findChild<Spinner*>("buttonSpinner"), 5000);
    auto* button = app->content()->findChild<QPushButton*>("mainButton");
    const QImage face = button->grab().toImage();
    // Beside the spinner, inside the button's border.
    const QColor fill = face.pixelColor(12, face.height() / 2);
    EXPECT_GE(contrast(Qt::white, fill), 4.5) << fill.name().toStdString();
    EXPECT_GT(fill.blue(), fill.red() + 60) << "not the accent: " << fill.name().toStdString();
    EXPECT_EQ(button->findChild<Spinner*>("buttonSpinner")->color(), QColor(Qt::white));
}

// The icon waits for the window's first frame, which decoding it would hold back; a window that
// has not been drawn yet has none of its own, whatever the wait's time limit.
TEST(ApplicationIcon, IsSetOnlyOnceTheFirstFrameIsDrawn) {
    QApplication::setWindowIcon(QIcon());
    const auto reset = qScopeGuard([] { QApplication::setWindowIcon(QIcon()); });
    QWidget window;
    window.resize(400, 600);
    QCoro::Task<> setting = setApplicationIcon(firstFrame(&window, std::chrono::seconds(30)));
    pause(300);
    EXPECT_TRUE(QApplication::windowIcon().isNull()) << "set before the first frame";

    window.show();
    ASSERT_TRUE(testing_support::awaitTask(std::move(setting), 5000).finished);
    ASSERT_FALSE(QApplication::windowIcon().isNull());
    EXPECT_EQ(QApplication::windowIcon().availableSizes(), QList<QSize>{QSize(256, 256)});
    EXPECT_EQ(window.windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());
}

} // namespace
