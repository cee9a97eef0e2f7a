#include "platform/async.h"
#include "platform/errors.h"

#include "support/awaittask.h"
#include "support/logcapture.h"
#include "support/wait.h"

#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <stdexcept>

namespace {
using testing_support::awaitTask;

// Resumes in a later turn of the event loop, as every real workflow does at its first wait.
QCoro::Task<> laterTurn() {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(0);
    co_await timer;
}

struct Thrown {
    int code;
};

struct DetachedCase {
    const char* label;
    // What the task does after its first wait.
    void (*body)();
    // The error logged for it, or empty when nothing may be logged.
    const char* logged;
};

void PrintTo(const DetachedCase& c, std::ostream* os) {
    *os << c.label;
}

void succeeds() {}
void throwsAppError() {
    throw FileSystemError(QStringLiteral("Cannot write C:\\Users\\Zoë\\PS.json"));
}
void throwsStdError() {
    throw std::runtime_error("bad state");
}
void throwsNonStd() {
    throw Thrown{7};
}

class StartDetached : public ::testing::TestWithParam<DetachedCase> {};

// Nobody holds the task: it still runs to its end, and whatever escapes it is logged, also an
// exception that is not a std::exception (QCoro's own then() lets those vanish).
TEST_P(StartDetached, RunsToItsEndAndLogsWhatEscapes) {
    const DetachedCase& c = GetParam();
    LogCapture log;
    auto finished = std::make_shared<bool>(false);
    auto task = [](void (*body)(), std::shared_ptr<bool> done) -> QCoro::Task<> {
        co_await laterTurn();
        *done = true;
        body();
    };
    startDetached(task(c.body, finished), QStringLiteral("The check"));
    EXPECT_FALSE(*finished) << "the task waits for a later turn";
    EXPECT_EVENTUALLY_TRUE(*finished, 5000);
    bool settled = false;
    QTimer::singleShot(20, [&] { settled = true; });
    EXPECT_EVENTUALLY_TRUE(settled, 5000);

    const QStringList errors = log.messages(QStringLiteral("main"), QtCriticalMsg);
    if (QString::fromUtf8(c.logged).isEmpty()) {
        EXPECT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
    } else {
        ASSERT_EQ(errors.size(), 1) << errors.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(errors.first(), QString::fromUtf8(c.logged));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartDetached,
    ::testing::Values(DetachedCase{"Succeeds", &succeeds, ""},
                      DetachedCase{"AppError", &throwsAppError,
                                   "The check stopped by an unexpected error: Cannot write "
                                   "C:\\Users\\Zoë\\PS.json"},
                      DetachedCase{"StdError", &throwsStdError,
                                   "The check stopped by an unexpected error: bad state"},
                      DetachedCase{"NotAStdException", &throwsNonStd,
                                   "The check stopped by an unexpected error of unknown type"}),
    [](const ::testing::TestParamInfo<DetachedCase>& paramInfo) { return paramInfo.param.label; });

// The work runs off the UI thread; the awaiting coroutine resumes on it with the value.
TEST(OnWorkerThread, RunsElsewhereAndResumesOnTheCallersThread) {
    QThread* const ui = QThread::currentThread();
    auto task = [ui]() -> QCoro::Task<QThread*> {
        QThread* worker = co_await onWorkerThread([] { return QThread::currentThread(); });
        EXPECT_EQ(QThread::currentThread(), ui) << "resumed off the caller's thread";
        co_return worker;
    };
    const auto outcome = awaitTask(task());
    ASSERT_TRUE(outcome.value.has_value());
    EXPECT_NE(*outcome.value, nullptr);
    EXPECT_NE(*outcome.value, ui) << "the work ran on the caller's thread";
}

// The work's own exception crosses back with its type and message, for work with and without a
// value; QFuture alone would hand back QUnhandledException.
TEST(OnWorkerThread, RethrowsTheWorksOwnException) {
    const auto withValue = awaitTask(onWorkerThread([]() -> int {
        throw FileSystemError(QStringLiteral("Cannot create folder /Users/zoë/ü"));
    }));
    ASSERT_TRUE(withValue.finished);
    const auto error = withValue.errorAs<FileSystemError>();
    ASSERT_TRUE(error.has_value()) << "not the work's own exception";
    EXPECT_EQ(error->message(), QStringLiteral("Cannot create folder /Users/zoë/ü"));

    const auto withoutValue = awaitTask(onWorkerThread([] { throw Thrown{3}; }));
    ASSERT_TRUE(withoutValue.finished);
    const auto thrown = withoutValue.errorAs<Thrown>();
    ASSERT_TRUE(thrown.has_value()) << "not the work's own exception";
    EXPECT_EQ(thrown->code, 3);
}

// Started at the call: the caller does other things, then collects the value.
TEST(OnWorkerThread, StartsBeforeItIsAwaited) {
    auto started = std::make_shared<std::atomic<bool>>(false);
    QCoro::Task<int> pending = onWorkerThread([started] {
        *started = true;
        return 42;
    });
    EXPECT_EVENTUALLY_TRUE(started->load(), 5000);
    const auto outcome = awaitTask(std::move(pending));
    ASSERT_TRUE(outcome.value.has_value());
    EXPECT_EQ(*outcome.value, 42);
}

} // namespace
