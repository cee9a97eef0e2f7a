#pragma once

#include <QEventLoop>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <exception>
#include <stdexcept>

namespace extracttest {

inline QCoro::Task<> settle(QCoro::Task<> task, std::exception_ptr& error, bool& done,
                            QEventLoop& loop) {
    try {
        co_await task;
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
    loop.quit();
}

// Runs the task to its end in a nested event loop and rethrows its error here (QCoro::waitFor
// loses exceptions and then never returns).
inline void await(QCoro::Task<> task) {
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
    auto settling = settle(std::move(task), error, done, loop);
    if (!done) {
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!done) {
        throw std::runtime_error("the task did not finish");
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

} // namespace extracttest
