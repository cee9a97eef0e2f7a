#include "app/windowsetup.h"

#include "platform/async.h"

QCoro::Task<bool> initialiseWindowManager(WindowManager& windowManager) {
    try {
        co_await windowManager.ensureInitialized();
    } catch (...) {
        co_return false;
    }
    co_return true;
}

QPointF centredPosition(const DisplayDescription& display, double w, double h) {
    const QPointF origin = display.visiblePosition.value_or(QPointF(0, 0));
    const QSizeF visible = display.visibleSize.value_or(display.size);
    return {origin.x() + visible.width() / 2 - w / 2, origin.y() + (visible.height() / 2 - h / 2)};
}

QCoro::Task<> prepareWindow(WindowManager& windowManager, DisplayInfo& displayInfo) {
    try {
        co_await windowManager.waitUntilReadyToShow();
        const bool fullScreen = co_await windowManager.isFullScreen();
        if (fullScreen) {
            co_await windowManager.setFullScreen(false);
        }
        const bool maximized = co_await windowManager.isMaximized();
        if (maximized) {
            co_await windowManager.unmaximize();
        }
        const bool minimized = co_await windowManager.isMinimized();
        if (minimized) {
            co_await windowManager.restore();
        }
        co_await windowManager.setSize(kWindowWidth, kWindowHeight);

        // Centre the frame, title bar included, at the size the window really has now, which the
        // platform may have adjusted.
        const WindowBounds bounds = co_await windowManager.getBounds();
        const DisplayDescription display = co_await displayInfo.primaryDisplay();
        const QPointF corner = centredPosition(display, bounds.width, bounds.height);
        co_await windowManager.setPosition(corner.x(), corner.y());
    } catch (...) {
        // The window is shown where it is; nothing to tell the user. Hidden until now, it must
        // not stay hidden with the program running.
    }
    // Started, not awaited: the preparation is done once showing has begun.
    startDetached(showWindow(windowManager), QStringLiteral("Showing the window"));
}

QCoro::Task<> showWindow(WindowManager& windowManager) {
    try {
        const bool minimized = co_await windowManager.isMinimized();
        if (minimized) {
            co_await windowManager.restore();
        }
        co_await windowManager.show();
        co_await windowManager.focus();
    } catch (...) {
        co_return;
    }
}
