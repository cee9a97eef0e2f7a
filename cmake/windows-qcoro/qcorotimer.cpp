// The timer's awaiter that qcorotimer.h declares (QCoro::sleepFor awaits a QTimer): resumes the
// coroutine at the timer's next timeout, or at once when the timer is gone or not running.
#include <qcoro/qcorotimer.h>

namespace QCoro::detail {

QCoroTimer::WaitForTimeoutOperation::WaitForTimeoutOperation(QTimer* timer)
    : mTimer(timer) {}

QCoroTimer::WaitForTimeoutOperation::WaitForTimeoutOperation(QTimer& timer)
    : mTimer(&timer) {}

bool QCoroTimer::WaitForTimeoutOperation::await_ready() const noexcept {
    return !mTimer || !mTimer->isActive();
}

void QCoroTimer::WaitForTimeoutOperation::await_suspend(std::coroutine_handle<> awaitingCoroutine) {
    if (mTimer && mTimer->isActive()) {
        mConn = QObject::connect(mTimer, &QTimer::timeout, [this, awaitingCoroutine]() mutable {
            QObject::disconnect(mConn);
            awaitingCoroutine.resume();
        });
    } else {
        awaitingCoroutine.resume();
    }
}

void QCoroTimer::WaitForTimeoutOperation::await_resume() const {}

QCoroTimer::QCoroTimer(QTimer* timer)
    : mTimer(timer) {}

Task<void> QCoroTimer::waitForTimeout() const {
    if (mTimer && mTimer->isActive()) {
        co_await WaitForTimeoutOperation(mTimer.data());
    }
}

} // namespace QCoro::detail
