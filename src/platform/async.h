#pragma once

#include <QFuture>
#include <QString>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

// Starts a task that nobody awaits. Whatever escapes it, also an exception that is not a
// std::exception or one thrown inside the task's own handler, is logged as an error naming
// `what`; a task's promise would otherwise keep it unseen.
void startDetached(QCoro::Task<> task, QString what);

namespace async_detail {
template <typename Value> struct WorkOutcome {
    std::optional<Value> value;
    std::exception_ptr error;
};
template <> struct WorkOutcome<void> { std::exception_ptr error; };
} // namespace async_detail

// Runs `work` on a worker thread of Qt's global pool and resumes the awaiting coroutine on its
// own thread with work's value, or with the very exception work threw (a QFuture alone turns it
// into QUnhandledException). The work starts at the call, so the caller may do other things
// before it awaits the task; the task must be awaited before anything work uses goes away.
template <typename Work> QCoro::Task<std::invoke_result_t<Work&>> onWorkerThread(Work work) {
    using Value = std::invoke_result_t<Work&>;
    using Outcome = async_detail::WorkOutcome<Value>;
    // Built outside the co_await expression: g++ 12 destroys lambda captures in one twice.
    QFuture<Outcome> running = QtConcurrent::run([work = std::move(work)]() mutable {
        Outcome outcome;
        try {
            if constexpr (std::is_void_v<Value>) {
                work();
            } else {
                outcome.value.emplace(work());
            }
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
    Outcome outcome = co_await running;
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    if constexpr (!std::is_void_v<Value>) {
        co_return std::move(*outcome.value);
    }
}
