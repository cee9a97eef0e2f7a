#include "app/windowsetup.h"
#include "support/wait.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>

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
    EXPECT_NEAR(window.frameGeometry().x(), area.x() + area.width() / 2.0 - 200, 1);
    EXPECT_NEAR(window.frameGeometry().y(), area.y() + area.height() / 2.0 - 300, 1);
}

TEST(QtWindowManager, FailsOnceItsWindowIsGone) {
    auto* window = new QWidget;
    QtWindowManager windowManager(window);
    delete window;
    EXPECT_FALSE(QCoro::waitFor(initialiseWindowManager(windowManager)));
}

} // namespace
