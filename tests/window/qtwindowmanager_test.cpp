#include "app/windowsetup.h"
#include "support/wait.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

namespace {

// The Qt facilities on a real top-level widget: a maximised window ends normal, 400 x 600,
// centred in the primary screen's available area, visible and active.
TEST(QtWindowManager, PreparesARealWindow) {
    QWidget window;
    window.resize(200, 100);
    window.setWindowState(Qt::WindowMaximized);
    QtWindowManager windowManager(&window);
    QtDisplayInfo displayInfo;
    ASSERT_TRUE(QCoro::waitFor(initialiseWindowManager(windowManager)));

    QCoro::Task<> preparation = prepareWindow(windowManager, displayInfo);
    ASSERT_EVENTUALLY_TRUE(preparation.isReady() && window.isVisible(), 5000);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    EXPECT_FALSE(window.isMaximized() || window.isMinimized() || window.isFullScreen());
    EXPECT_EQ(window.size(), QSize(400, 600));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect frame = window.frameGeometry();
    EXPECT_NEAR(frame.center().x(), area.x() + area.width() / 2.0, 1);
    EXPECT_NEAR(frame.center().y(), area.y() + area.height() / 2.0, 1);
}

// The first frame is the final one: the window is shown for the first time already sized and
// centred, not moved there after it appeared.
TEST(QtWindowManager, FirstShownAtItsFinalPlace) {
    QWidget window;
    window.resize(200, 100);
    QRect firstShown;
    struct ShowWatcher : QObject {
        QRect* first;
        QWidget* window;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Show && first->isNull()) {
                *first = window->frameGeometry();
            }
            return false;
        }
    } watcher;
    watcher.first = &firstShown;
    watcher.window = &window;
    window.installEventFilter(&watcher);
    QtWindowManager windowManager(&window);
    QtDisplayInfo displayInfo;
    ASSERT_TRUE(QCoro::waitFor(initialiseWindowManager(windowManager)));

    QCoro::Task<> preparation = prepareWindow(windowManager, displayInfo);
    EXPECT_FALSE(window.isVisible());
    ASSERT_EVENTUALLY_TRUE(preparation.isReady() && window.isVisible(), 5000);

    // The frame is centred, borders included (the offscreen platform draws 2 pixels).
    const QMargins frame = window.windowHandle()->frameMargins();
    ASSERT_GT(frame.left(), 0);
    const QSize outer = QSize(400, 600).grownBy(frame);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect centred(qRound(area.x() + area.width() / 2.0 - outer.width() / 2.0),
                        qRound(area.y() + area.height() / 2.0 - outer.height() / 2.0),
                        outer.width(), outer.height());
    EXPECT_EQ(window.size(), QSize(400, 600));
    EXPECT_EQ(firstShown, centred);
    EXPECT_EQ(window.frameGeometry(), centred);
}

TEST(QtWindowManager, FailsOnceItsWindowIsGone) {
    auto* window = new QWidget;
    QtWindowManager windowManager(window);
    delete window;
    EXPECT_FALSE(QCoro::waitFor(initialiseWindowManager(windowManager)));
}

} // namespace
