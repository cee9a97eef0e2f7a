#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>
#include <system_error>

// On Windows another program may hold a file for a moment: a virus scanner or indexer opens a
// file that was just closed, and the host keeps its plug-in files open. Renames and deletes that
// fail for that reason are tried again for about two seconds before the failure counts.
struct RetrySchedule {
    std::chrono::milliseconds total;
    std::chrono::milliseconds pause;
};
inline constexpr RetrySchedule kHeldFileSchedule{std::chrono::milliseconds(2000),
                                                 std::chrono::milliseconds(100)};

// Whether an open file can block a rename or a delete on this system at all.
#if defined(Q_OS_WIN)
inline constexpr bool kFilesCanBeHeld = true;
#else
inline constexpr bool kFilesCanBeHeld = false;
#endif

// Why one try failed, and whether waiting may help.
struct AttemptFailure {
    QString reason;
    bool transient = false;
};
// One try: nothing when it worked. A failure that waiting cannot mend may also be thrown.
using Attempt = std::function<std::optional<AttemptFailure>()>;

// Tries until the attempt works, fails for good, or the schedule is spent, and yields the last
// failure (nothing once it worked). Sleeps the calling thread between tries: for worker threads.
std::optional<AttemptFailure> retryHeldFile(const Attempt& attempt,
                                            RetrySchedule schedule = kHeldFileSchedule);

// The same for the UI thread: waits in the event loop between tries, so the window keeps drawing.
QCoro::Task<std::optional<AttemptFailure>>
retryHeldFileAsync(Attempt attempt, RetrySchedule schedule = kHeldFileSchedule);

// The errors by which Windows reports a file that another program holds: a sharing or lock
// violation, or access denied (a scanner's handle without delete sharing, a delete still
// pending). Never true elsewhere.
bool isHeldFileError(const std::error_code& error);

// Moves the file `from` over `to` in one step (MoveFileExW with replace on Windows, rename
// elsewhere). The error keeps the system's own code: MinGW's std::filesystem::rename reports a
// sharing violation as a plain "permission denied" or "I/O error", which isHeldFileError cannot
// tell from a lasting failure.
std::error_code replaceFile(const QString& from, const QString& to);

// One file-system call's outcome as a try: nothing when `error` is clear, else its text, transient
// when another program holds the file.
std::optional<AttemptFailure> attemptOutcome(const std::error_code& error);
