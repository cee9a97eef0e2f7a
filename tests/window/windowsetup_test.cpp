#include "app/windowsetup.h"
#include "platform/errors.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

// Records every call in order; each operation really suspends, as a platform facility would.
class FakeWindowManager : public WindowManager {
public:
    // The show step is not awaited by the preparation: let every call still on its way end
    // before the fake goes, or it would resume on a destroyed object.
    ~FakeWindowManager() override {
        holdShow = false;
        QElapsedTimer clock;
        clock.start();
        while (m_pending > 0 && clock.elapsed() < 5000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
    }

    bool fullScreen = false;
    bool maximized = false;
    bool minimized = false;
    WindowBounds reported{0, 0, 400, 600};
    QString failAt;        // the call that throws
    bool holdShow = false; // keeps show() pending until cleared
    QStringList calls;

    QCoro::Task<> ensureInitialized() override { co_await step("ensureInitialized"); }
    QCoro::Task<> waitUntilReadyToShow() override { co_await step("waitUntilReadyToShow"); }
    QCoro::Task<bool> isFullScreen() override {
        co_await step("isFullScreen");
        co_return fullScreen;
    }
    QCoro::Task<> setFullScreen(bool on) override {
        co_await step(on ? "setFullScreen(on)" : "setFullScreen(off)");
        fullScreen = on;
    }
    QCoro::Task<bool> isMaximized() override {
        co_await step("isMaximized");
        co_return maximized;
    }
    QCoro::Task<> unmaximize() override {
        co_await step("unmaximize");
        maximized = false;
    }
    QCoro::Task<bool> isMinimized() override {
        co_await step("isMinimized");
        co_return minimized;
    }
    QCoro::Task<> restore() override {
        co_await step("restore");
        minimized = false;
    }
    QCoro::Task<> setSize(double w, double h) override {
        co_await step(QStringLiteral("setSize(%1,%2)").arg(w).arg(h));
    }
    QCoro::Task<> setPosition(double x, double y) override {
        co_await step(QStringLiteral("setPosition(%1,%2)").arg(x).arg(y));
    }
    QCoro::Task<WindowBounds> getBounds() override {
        co_await step("getBounds");
        co_return reported;
    }
    QCoro::Task<> show() override { co_await step("show"); }
    QCoro::Task<> focus() override { co_await step("focus"); }

private:
    QCoro::Task<> step(QString name) {
        calls << name;
        ++m_pending;
        co_await QCoro::sleepFor(0ms);
        while (name == "show" && holdShow) {
            co_await QCoro::sleepFor(1ms);
        }
        --m_pending;
        if (name.startsWith(failAt) && !failAt.isEmpty()) {
            throw AppError(QStringLiteral("%1 failed").arg(name));
        }
    }
    int m_pending = 0;
};

class FakeDisplay : public DisplayInfo {
public:
    DisplayDescription description{QSizeF(1920, 1080), std::nullopt, std::nullopt};
    bool fail = false;
    QStringList* log = nullptr;

    QCoro::Task<DisplayDescription> primaryDisplay() override {
        if (log) {
            *log << "primaryDisplay";
        }
        co_await QCoro::sleepFor(0ms);
        if (fail) {
            throw AppError(QStringLiteral("no display"));
        }
        co_return description;
    }
};

// Awaits a task and reports whether it let an exception out.
QCoro::Task<> awaitAndCatch(QCoro::Task<> task, bool* finished, bool* threw) {
    try {
        co_await std::move(task);
    } catch (...) {
        *threw = true;
    }
    *finished = true;
}

const QStringList kSizeAndCentre = {"setSize(400,600)", "getBounds", "primaryDisplay",
                                    "setPosition(760,240)"};
const QStringList kShowStep = {"isMinimized", "show", "focus"};

struct OrderCase {
    const char* name;
    bool fullScreen;
    bool maximized;
    bool minimized;
    QStringList normalise; // calls between "waitUntilReadyToShow" and "setSize"
    friend void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }
};

class PreparationOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(PreparationOrder, NormalisesThenSizesCentresAndShows) {
    const OrderCase& c = GetParam();
    FakeWindowManager wm;
    wm.fullScreen = c.fullScreen;
    wm.maximized = c.maximized;
    wm.minimized = c.minimized;
    FakeDisplay display;
    display.log = &wm.calls;

    wm.holdShow = true;
    QCoro::Task<> preparation = prepareWindow(wm, display);
    // The show step is started but not awaited: the preparation is done while showing waits.
    ASSERT_EVENTUALLY_TRUE(preparation.isReady() && wm.calls.contains("show"), 5000);
    EXPECT_FALSE(wm.calls.contains("focus"));
    wm.holdShow = false;
    EXPECT_EVENTUALLY_TRUE(wm.calls.contains("focus"), 5000);

    const QStringList expected =
        QStringList{"waitUntilReadyToShow"} + c.normalise + kSizeAndCentre + kShowStep;
    EXPECT_EQ(wm.calls, expected) << wm.calls.join(", ").toStdString();
    EXPECT_FALSE(wm.fullScreen || wm.maximized || wm.minimized);
}

INSTANTIATE_TEST_SUITE_P(
    WindowSetup, PreparationOrder,
    ::testing::Values(
        OrderCase{"Normal", false, false, false, {"isFullScreen", "isMaximized", "isMinimized"}},
        OrderCase{"Maximised",
                  false,
                  true,
                  false,
                  {"isFullScreen", "isMaximized", "unmaximize", "isMinimized"}},
        OrderCase{"Minimised",
                  false,
                  false,
                  true,
                  {"isFullScreen", "isMaximized", "isMinimized", "restore"}},
        OrderCase{"FullScreen",
                  true,
                  false,
                  false,
                  {"isFullScreen", "setFullScreen(off)", "isMaximized", "isMinimized"}}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

struct CentreCase {
    const char* name;
    DisplayDescription display;
    double w;
    double h;
    QPointF expected;
    friend void PrintTo(const CentreCase& c, std::ostream* out) { *out << c.name; }
};

class Centring : public ::testing::TestWithParam<CentreCase> {};

TEST_P(Centring, ComputesUnroundedUnclampedCorner) {
    const CentreCase& c = GetParam();
    const QPointF corner = centredPosition(c.display, c.w, c.h);
    EXPECT_DOUBLE_EQ(corner.x(), c.expected.x());
    EXPECT_DOUBLE_EQ(corner.y(), c.expected.y());
}

TEST_P(Centring, PassesTheCornerToTheWindowManagerUnchanged) {
    const CentreCase& c = GetParam();
    FakeWindowManager wm;
    wm.reported = WindowBounds{5, 5, c.w, c.h};
    FakeDisplay display;
    display.description = c.display;
    QCoro::Task<> preparation = prepareWindow(wm, display);
    EXPECT_EVENTUALLY_TRUE(wm.calls.contains("focus"), 5000);
    EXPECT_TRUE(wm.calls.contains(
        QStringLiteral("setPosition(%1,%2)").arg(c.expected.x()).arg(c.expected.y())))
        << wm.calls.join(", ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    WindowSetup, Centring,
    ::testing::Values(CentreCase{"NoVisibleArea",
                                 {QSizeF(1920, 1080), std::nullopt, std::nullopt},
                                 400,
                                 600,
                                 QPointF(760, 240)},
                      CentreCase{"VisibleAreaBelowMenuBar",
                                 {QSizeF(1920, 1080), QPointF(0, 40), QSizeF(1920, 1000)},
                                 400,
                                 600,
                                 QPointF(760, 240)},
                      CentreCase{"VisibleAreaSmallerThanWindow",
                                 {QSizeF(1024, 768), QPointF(10, 20), QSizeF(300, 500)},
                                 400,
                                 600,
                                 QPointF(-40, -30)},
                      CentreCase{"HalfPixelsKept",
                                 {QSizeF(1001, 701), std::nullopt, std::nullopt},
                                 400,
                                 600,
                                 QPointF(300.5, 50.5)},
                      // The size the window reports, not the size asked for, is centred.
                      CentreCase{"ReportedSizeUsed",
                                 {QSizeF(1920, 1080), QPointF(0, 40), QSizeF(1920, 1000)},
                                 410,
                                 611,
                                 QPointF(755, 234.5)}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

struct FailureCase {
    const char* failAt;
    const char* failedCall;
    bool shown; // the show step still ran: the window may not stay hidden
    friend void PrintTo(const FailureCase& c, std::ostream* out) {
        *out << "failing at " << c.failAt;
    }
};

class PreparationFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(PreparationFailure, SkipsTheRestQuietlyAndStillShowsTheWindow) {
    const FailureCase& c = GetParam();
    FakeWindowManager wm;
    wm.failAt = QString::fromLatin1(c.failAt);
    FakeDisplay display;
    display.log = &wm.calls;
    display.fail = wm.failAt == "primaryDisplay";

    bool finished = false;
    bool threw = false;
    QCoro::Task<> watcher = awaitAndCatch(prepareWindow(wm, display), &finished, &threw);
    ASSERT_EVENTUALLY_TRUE(finished, 5000);
    EXPECT_FALSE(threw);
    const QString lastCall = c.shown ? QStringLiteral("focus") : QString::fromLatin1(c.failedCall);
    EXPECT_EVENTUALLY_EQ(wm.calls.last(), lastCall, 5000);
    // Give any stray continuation the chance to run; the event loop keeps working.
    bool later = false;
    QTimer::singleShot(20, [&] { later = true; });
    EXPECT_EVENTUALLY_TRUE(later, 5000);

    // The steps after the failed one are skipped, then the window is shown as it is.
    const qsizetype failed = wm.calls.indexOf(QString::fromLatin1(c.failedCall));
    ASSERT_GE(failed, 0) << wm.calls.join(", ").toStdString();
    const QStringList after = wm.calls.mid(failed + 1);
    if (c.shown) {
        EXPECT_EQ(after, kShowStep) << wm.calls.join(", ").toStdString();
    } else {
        EXPECT_TRUE(after.isEmpty()) << wm.calls.join(", ").toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    WindowSetup, PreparationFailure,
    ::testing::Values(FailureCase{"waitUntilReadyToShow", "waitUntilReadyToShow", true},
                      FailureCase{"isMaximized", "isMaximized", true},
                      FailureCase{"setSize", "setSize(400,600)", true},
                      FailureCase{"getBounds", "getBounds", true},
                      FailureCase{"primaryDisplay", "primaryDisplay", true},
                      FailureCase{"setPosition", "setPosition(760,240)", true},
                      FailureCase{"show", "show", false}, FailureCase{"focus", "focus", false}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.failAt); });

TEST(WindowSetup, InitialisationReportsFailureInsteadOfThrowing) {
    FakeWindowManager ok;
    EXPECT_TRUE(QCoro::waitFor(initialiseWindowManager(ok)));
    FakeWindowManager broken;
    broken.failAt = "ensureInitialized";
    EXPECT_FALSE(QCoro::waitFor(initialiseWindowManager(broken)));
}

} // namespace
