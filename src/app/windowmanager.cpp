#include "app/windowmanager.h"

#include "platform/errors.h"

#include <QApplication>
#include <QWidget>
#include <QWindow>

#include <qcoro/qcorotimer.h>

#include <chrono>

QtWindowManager::QtWindowManager(QWidget* window)
    : m_window(window) {}

QWidget* QtWindowManager::window() {
    if (!m_window) {
        throw AppError(QStringLiteral("The window no longer exists."));
    }
    return m_window;
}

QCoro::Task<> QtWindowManager::ensureInitialized() {
    QWidget* w = window();
    // Creates the native window now, so its state can be queried and changed before it shows.
    w->winId();
    if (!w->windowHandle()) {
        throw AppError(QStringLiteral("The native window could not be created."));
    }
    co_return;
}

QCoro::Task<> QtWindowManager::waitUntilReadyToShow() {
    // Ready once the event loop runs, i.e. after the frame has been given its content.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    window();
}

QCoro::Task<bool> QtWindowManager::isFullScreen() {
    co_return window()->isFullScreen();
}

QCoro::Task<> QtWindowManager::setFullScreen(bool on) {
    QWidget* w = window();
    w->setWindowState(on ? (w->windowState() | Qt::WindowFullScreen)
                         : (w->windowState() & ~Qt::WindowFullScreen));
    co_return;
}

QCoro::Task<bool> QtWindowManager::isMaximized() {
    co_return window()->isMaximized();
}

QCoro::Task<> QtWindowManager::unmaximize() {
    QWidget* w = window();
    w->setWindowState(w->windowState() & ~Qt::WindowMaximized);
    co_return;
}

QCoro::Task<bool> QtWindowManager::isMinimized() {
    co_return window()->isMinimized();
}

QCoro::Task<> QtWindowManager::restore() {
    QWidget* w = window();
    w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
    co_return;
}

// Qt widgets place and size in whole logical pixels; the rounding happens here, at the edge.
QCoro::Task<> QtWindowManager::setSize(double width, double height) {
    window()->resize(qRound(width), qRound(height));
    co_return;
}

// Positions and bounds are the frame's, title bar and borders included. Qt knows the frame from
// the native window before the first show where the system reports it there (Windows, macOS,
// the offscreen platform); X11 reports it only once a window manager has framed the window.
QCoro::Task<> QtWindowManager::setPosition(double x, double y) {
    window()->move(qRound(x), qRound(y));
    co_return;
}

QCoro::Task<WindowBounds> QtWindowManager::getBounds() {
    const QRect frame = window()->frameGeometry();
    co_return WindowBounds{static_cast<double>(frame.x()), static_cast<double>(frame.y()),
                           static_cast<double>(frame.width()), static_cast<double>(frame.height())};
}

QCoro::Task<> QtWindowManager::show() {
    QWidget* w = window();
    w->show();
    w->raise();
    w->activateWindow();
    co_return;
}

QCoro::Task<> QtWindowManager::focus() {
    window()->activateWindow();
    co_return;
}

void bringWindowsForward() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible() && !window->isMinimized()) {
            continue;
        }
        window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
        window->show();
        window->raise();
        window->activateWindow();
    }
}
