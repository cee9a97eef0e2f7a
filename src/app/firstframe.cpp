#include "app/firstframe.h"

#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <coroutine>
#include <memory>
#include <utility>

namespace {

class FirstFrame {
public:
    FirstFrame(QWidget* widget, std::chrono::milliseconds atMost)
        : m_watch(std::make_shared<Watch>(widget, atMost)) {}

    bool await_ready() const noexcept {
        const QWidget* widget = m_watch->widget;
        if (!widget) {
            return true;
        }
        const QWindow* window = widget->window()->windowHandle();
        return widget->isVisible() && window && window->isExposed();
    }
    void await_suspend(std::coroutine_handle<> handle) { m_watch->start(handle); }
    void await_resume() const noexcept {}

private:
    class Watch : public QObject {
    public:
        Watch(QWidget* watched, std::chrono::milliseconds atMost)
            : widget(watched)
            , m_atMost(atMost) {}

        void start(std::coroutine_handle<> handle) {
            m_handle = handle;
            widget->installEventFilter(this);
            m_fallback.setSingleShot(true);
            QObject::connect(&m_fallback, &QTimer::timeout, this, &Watch::resume);
            m_fallback.start(m_atMost);
        }

        QPointer<QWidget> widget;

    protected:
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint && m_fallback.isActive()) {
                m_fallback.stop();
                QMetaObject::invokeMethod(this, &Watch::resume, Qt::QueuedConnection);
            }
            return false;
        }

    private:
        void resume() {
            // The widget owns whoever waits; once it is gone, so is the waiting coroutine.
            if (!m_handle || !widget) {
                return;
            }
            widget->removeEventFilter(this);
            std::exchange(m_handle, {}).resume();
        }

        std::chrono::milliseconds m_atMost;
        QTimer m_fallback;
        std::coroutine_handle<> m_handle;
    };

    std::shared_ptr<Watch> m_watch;
};

} // namespace

QCoro::Task<> firstFrame(QWidget* widget, std::chrono::milliseconds atMost) {
    FirstFrame frame(widget, atMost);
    co_await frame;
}
