#pragma once

#include <qcoro/qcorotask.h>

#include <QPointer>

class QWidget;

// The program's own window as the window manager reports it, in logical pixels: its frame, title
// bar and borders included where the system reports them.
struct WindowBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// What the program asks of the window manager for its one window. Every operation is
// asynchronous and reports a failure by throwing from the awaited task.
class WindowManager {
public:
    virtual ~WindowManager() = default;
    virtual QCoro::Task<> ensureInitialized() = 0;
    virtual QCoro::Task<> waitUntilReadyToShow() = 0;
    virtual QCoro::Task<bool> isFullScreen() = 0;
    virtual QCoro::Task<> setFullScreen(bool on) = 0;
    virtual QCoro::Task<bool> isMaximized() = 0;
    virtual QCoro::Task<> unmaximize() = 0;
    virtual QCoro::Task<bool> isMinimized() = 0;
    virtual QCoro::Task<> restore() = 0;
    // Setting bounds passes either a size or a position, never both.
    virtual QCoro::Task<> setSize(double width, double height) = 0;
    virtual QCoro::Task<> setPosition(double x, double y) = 0;
    virtual QCoro::Task<WindowBounds> getBounds() = 0;
    // Shows the window as the active window.
    virtual QCoro::Task<> show() = 0;
    virtual QCoro::Task<> focus() = 0;
};

// The window manager for a top-level Qt widget.
class QtWindowManager : public WindowManager {
public:
    explicit QtWindowManager(QWidget* window);

    QCoro::Task<> ensureInitialized() override;
    QCoro::Task<> waitUntilReadyToShow() override;
    QCoro::Task<bool> isFullScreen() override;
    QCoro::Task<> setFullScreen(bool on) override;
    QCoro::Task<bool> isMaximized() override;
    QCoro::Task<> unmaximize() override;
    QCoro::Task<bool> isMinimized() override;
    QCoro::Task<> restore() override;
    QCoro::Task<> setSize(double width, double height) override;
    QCoro::Task<> setPosition(double x, double y) override;
    QCoro::Task<WindowBounds> getBounds() override;
    QCoro::Task<> show() override;
    QCoro::Task<> focus() override;

private:
    QWidget* window();
    QPointer<QWidget> m_window;
};

// Brings the program's windows forward: shown, no longer minimised, raised and active, as far as
// the window system lets a program that is not in front do so.
void bringWindowsForward();
