#pragma once

#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace testing_support {

// Long enough for the slowest task under a sanitizer, short of ctest's own time-out.
inline constexpr int kTaskTimeoutMs = 60000;

// The outcome of a coroutine run to its end by awaitTask.
template <typename T> struct TaskOutcome {
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    bool finished = false;
    std::optional<Value> value;
    std::exception_ptr error;

    // The error as E, or none when the task did not fail with an E.
    template <typename E> std::optional<E> errorAs() const {
        if (!error) {
            return std::nullopt;
        }
        try {
            std::rethrow_exception(error);
        } catch (const E& e) {
            return e;
        } catch (...) {
            return std::nullopt;
        }
    }
};

// Runs the event loop until the task has finished, and keeps its value or exception.
// (QCoro::waitFor drops exceptions and then never returns.) A task still running after the
// time-out is a test failure; its outcome then has neither value nor error.
template <typename T>
TaskOutcome<T> awaitTask(QCoro::Task<T> task, int timeoutMs = kTaskTimeoutMs) {
    // Shared with the runner: a task that outlives the wait must not write into a dead frame.
    auto outcome = std::make_shared<TaskOutcome<T>>();
    auto loop = std::make_shared<QEventLoop>();
    auto runner = [](QCoro::Task<T> inner, std::shared_ptr<TaskOutcome<T>> out,
                     std::weak_ptr<QEventLoop> weakLoop) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await inner;
                out->value = true;
            } else {
                out->value.emplace(co_await inner);
            }
        } catch (...) {
            out->error = std::current_exception();
        }
        out->finished = true;
        if (auto l = weakLoop.lock()) {
            l->quit();
        }
    };
    runner(std::move(task), outcome, loop);
    if (!outcome->finished) {
        QTimer::singleShot(timeoutMs, loop.get(), &QEventLoop::quit);
        loop->exec();
    }
    if (!outcome->finished) {
        ADD_FAILURE() << "the task did not finish within " << timeoutMs << " ms";
        return {};
    }
    return std::move(*outcome);
}

// Runs the task to its end and hands back its value (nothing for Task<>), or rethrows its
// error here. A task that never ends fails the test and throws.
template <typename T> auto runTask(QCoro::Task<T> task, int timeoutMs = kTaskTimeoutMs) {
    TaskOutcome<T> outcome = awaitTask(std::move(task), timeoutMs);
    if (!outcome.finished) {
        throw std::runtime_error("the task did not finish");
    }
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*outcome.value);
    }
}

} // namespace testing_support
