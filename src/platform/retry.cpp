#include "platform/retry.h"

#include "platform/paths.h"

#include <qcoro/qcorotimer.h>

#include <filesystem>

#include <thread>

#if defined(Q_OS_WIN)
#include <windows.h>
#endif

namespace {
using Clock = std::chrono::steady_clock;

// A failure that may pass, while the schedule still has time for another try.
bool worthAnotherTry(const std::optional<AttemptFailure>& failure, Clock::time_point deadline) {
    return failure && failure->transient && Clock::now() < deadline;
}
} // namespace

std::optional<AttemptFailure> retryHeldFile(const Attempt& attempt, RetrySchedule schedule) {
    const Clock::time_point deadline = Clock::now() + schedule.total;
    std::optional<AttemptFailure> failure = attempt();
    while (worthAnotherTry(failure, deadline)) {
        std::this_thread::sleep_for(schedule.pause);
        failure = attempt();
    }
    return failure;
}

QCoro::Task<std::optional<AttemptFailure>> retryHeldFileAsync(Attempt attempt,
                                                              RetrySchedule schedule) {
    const Clock::time_point deadline = Clock::now() + schedule.total;
    std::optional<AttemptFailure> failure = attempt();
    while (worthAnotherTry(failure, deadline)) {
        co_await QCoro::sleepFor(schedule.pause);
        failure = attempt();
    }
    co_return failure;
}

bool isHeldFileError(const std::error_code& error) {
#if defined(Q_OS_WIN)
    if (error.category() != std::system_category()) {
        return false;
    }
    switch (error.value()) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_ACCESS_DENIED:
        return true;
    default:
        return false;
    }
#else
    Q_UNUSED(error);
    return false;
#endif
}

std::error_code replaceFile(const QString& from, const QString& to) {
#if defined(Q_OS_WIN)
    if (MoveFileExW(nativePath(from).c_str(), nativePath(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return {};
    }
    return {static_cast<int>(GetLastError()), std::system_category()};
#else
    std::error_code error;
    std::filesystem::rename(nativePath(from), nativePath(to), error);
    return error;
#endif
}

std::optional<AttemptFailure> attemptOutcome(const std::error_code& error) {
    if (!error) {
        return std::nullopt;
    }
    return AttemptFailure{QString::fromLocal8Bit(error.message()), isHeldFileError(error)};
}
