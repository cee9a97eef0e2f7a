/*
 * Measures how replacing a file behaves while something else holds the destination. FileHolder
 * provides the hold, replaceOnce makes one try, and the blocking or the event-loop form of the
 * retry repeats it. Each case then checks the outcome, the content of the destination and the time
 * taken. The holder has to be in place before the first try and released before the file is read.
 */
#include "platform/retry.h"

#include "support/awaittask.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(Q_OS_WIN)
#include <windows.h>
#endif

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Another program holding a file open for a while. On Windows it really opens the file without
// sharing, so the rename meets the system's own sharing violation. Elsewhere an open file blocks
// nothing, so the hold is only what the attempt is told, as Windows would tell it.
class FileHolder {
public:
    // The hold is counted from construction, shortly before the test starts its own clock.
    FileHolder(const QString& path, std::chrono::milliseconds holdFor)
        : m_releaseAt(Clock::now() + holdFor) {
#if defined(Q_OS_WIN)
        // No handle and no thread are made for a case without a hold, so release() finds nothing
        // to join.
        if (holdFor <= 0ms) {
            return;
        }
        // The share mode 0 refuses every other open of the file until the handle is closed.
        m_handle = CreateFileW(reinterpret_cast<const wchar_t*>(path.utf16()),
                               GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(m_handle, INVALID_HANDLE_VALUE) << "could not hold " << path.toStdString();
        m_releaser = std::thread([this] {
            std::unique_lock lock(m_mutex);
            // Ends at the release time or as soon as m_stop is set. The condition is checked
            // before waiting, so a stop that comes before the thread gets here is not lost.
            m_wake.wait_until(lock, m_releaseAt, [this] { return m_stop; });
            CloseHandle(m_handle);
        });
#else
        Q_UNUSED(path);
#endif
    }
    ~FileHolder() {
        release();
    }
    FileHolder(const FileHolder&) = delete;
    FileHolder& operator=(const FileHolder&) = delete;

    // Lets go at once, so the file can be read again (without sharing, not even that works).
    void release() {
#if defined(Q_OS_WIN)
        // Not joinable when nothing was held or after an earlier release, so a second call, such
        // as the one from the destructor, does no harm.
        if (m_releaser.joinable()) {
            {
                // The flag is set under the mutex so that the thread cannot miss the change
                // between its check and its wait.
                const std::lock_guard lock(m_mutex);
                m_stop = true;
            }
            m_wake.notify_all();
            m_releaser.join();
        }
#endif
        // Ends a simulated hold. On Windows it comes after the join, so the thread is no longer
        // reading the value.
        m_releaseAt = Clock::now();
    }

    // False wherever files can really be held, so there the error comes from the rename itself.
    bool simulatedHold() const {
        return !kFilesCanBeHeld && Clock::now() < m_releaseAt;
    }

private:
    Clock::time_point m_releaseAt;
#if defined(Q_OS_WIN)
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    std::thread m_releaser;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
#endif
};

// The extraction's step: the finished part file replaces the old file.
std::optional<AttemptFailure> replaceOnce(const QString& part, const QString& destination,
                                          const FileHolder& holder) {
    if (holder.simulatedHold()) {
        // The true marks the failure as a held file, the kind that is worth another try.
        return AttemptFailure{QStringLiteral("The process cannot access the file"), true};
    }
    return attemptOutcome(replaceFile(part, destination));
}

enum class Waiting { Blocking, InEventLoop };
void PrintTo(Waiting waiting, std::ostream* os) {
    *os << (waiting == Waiting::Blocking ? "blocking" : "in the event loop");
}

struct HoldCase {
    const char* label;
    std::chrono::milliseconds holdFor;
    bool partMissing;
    bool replaced;
    // The bounds for the time taken. A hold of 600 ms needs at least 550, which leaves room for
    // the time between the start of the hold and the start of the clock.
    std::chrono::milliseconds atLeast;
    std::chrono::milliseconds atMost;
};
void PrintTo(const HoldCase& c, std::ostream* os) {
    *os << c.label;
}

class HeldFileRetryTest : public ::testing::TestWithParam<std::tuple<HoldCase, Waiting>> {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_part = m_dir.filePath(QStringLiteral("entry.part"));
        m_destination = m_dir.filePath(QStringLiteral("entry.txt"));
        // The old content is what must survive when the replacement fails.
        write(m_destination, "old");
    }
    static void write(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }
    static QByteArray read(const QString& path) {
        QFile file(path);
        // The text "<missing>" equals neither "old" nor "new", so a file that is gone or cannot be
        // opened fails the comparison.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    QTemporaryDir m_dir;
    QString m_part;
    QString m_destination;
};

TEST_P(HeldFileRetryTest, WaitsForAShortHoldAndGivesUpAfterAboutTwoSeconds) {
    const auto& [c, waiting] = GetParam();
    // Leaving the part file out gives an error that has nothing to do with a hold.
    if (!c.partMissing) {
        write(m_part, "new");
    }
    FileHolder holder(m_destination, c.holdFor);
    // Captures by reference, so the file names and the holder must outlive the retry; both
    // branches below wait for its end.
    const Attempt attempt = [&] { return replaceOnce(m_part, m_destination, holder); };

    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(50);
    const Clock::time_point start = Clock::now();
    std::optional<AttemptFailure> failure;
    if (waiting == Waiting::InEventLoop) {
        // Two optionals are nested: the outer one is empty if the task did not finish, the inner
        // one if the replacement worked. An unfinished task becomes a failure here, so it cannot
        // pass for success.
        failure = testing_support::awaitTask(retryHeldFileAsync(attempt))
                      .value.value_or(AttemptFailure{QStringLiteral("did not finish")});
    } else {
        // The blocking form sleeps on a worker thread while result() holds up this one, so ticks
        // are not expected in this mode.
        QFuture<std::optional<AttemptFailure>> work =
            QtConcurrent::run([&attempt] { return retryHeldFile(attempt); });
        failure = work.result();
    }
    // Taken before release(), so the time for stopping the holder is not counted.
    const auto elapsed = Clock::now() - start;
    holder.release();

    EXPECT_EQ(!failure.has_value(), c.replaced)
        << failure.value_or(AttemptFailure{}).reason.toStdString();
    EXPECT_EQ(read(m_destination), c.replaced ? QByteArray("new") : QByteArray("old"));
    EXPECT_GE(elapsed, c.atLeast);
    EXPECT_LE(elapsed, c.atMost);
    // Picks the two held cases, with 550 and 1900 ms. At 50 ms a tick, 550 ms allow about eleven,
    // so five leaves room for a slow computer.
    if (waiting == Waiting::InEventLoop && c.atLeast >= 500ms) {
        // The window keeps drawing while the event loop waits between tries.
        EXPECT_GE(ticks, 5);
    }
}

// Four holds times two ways of waiting make eight tests. "HeldTooLong" lasts 5000 ms, well past
// the point of giving up, so its upper bound of 3500 ms fails a retry that waits for the release.
INSTANTIATE_TEST_SUITE_P(
    Holds, HeldFileRetryTest,
    ::testing::Combine(::testing::Values(HoldCase{"NotHeld", 0ms, false, true, 0ms, 300ms},
                                         HoldCase{"HeldBriefly", 600ms, false, true, 550ms, 1800ms},
                                         HoldCase{"HeldTooLong", 5000ms, false, false, 1900ms,
                                                  3500ms},
                                         // A failure that waiting cannot mend is reported at once.
                                         HoldCase{"PartMissing", 0ms, true, false, 0ms, 300ms}),
                       ::testing::Values(Waiting::Blocking, Waiting::InEventLoop)),
    [](const auto& paramInfo) {
        // The label alone would occur twice, once for each way of waiting, and test names must be
        // unique.
        return std::string(std::get<0>(paramInfo.param).label) +
               (std::get<1>(paramInfo.param) == Waiting::Blocking ? "_Blocking" : "_InEventLoop");
    });

} // namespace
