#include "support/wait.h"

#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

// A thread_local object's destructor runs at its thread's end while the thread's other
// thread_local storage still stands. MinGW's libstdc++ ran such destructors only after emutls had
// freed that storage, on every thread Qt starts: Qt's own PCRE2 JIT stack crashed in the
// thread's detach, and the process then hung at exit under Wine.

namespace {
using testing_support::kWaitTimeoutMs;

constexpr int kNoDestructorYet = -1;
constexpr int kSetByTheThread = 7;

// Constant-initialised: read again after its storage was freed, it comes back as 0.
thread_local int t_mark = 0;
std::atomic<int> g_markSeenByDestructor{kNoDestructorYet};

struct ReadsTheMarkAtExit {
    ~ReadsTheMarkAtExit() { g_markSeenByDestructor = t_mark; }
};
thread_local ReadsTheMarkAtExit t_readsTheMarkAtExit;

void markThisThread() {
    t_mark = kSetByTheThread;
    // The first use constructs it, which registers its destructor for this thread's end.
    static_cast<void>(&t_readsTheMarkAtExit);
}

struct ThreadKind {
    const char* label;
    // Runs `work` on a new thread of this kind and lets that thread end.
    void (*runAndEnd)(const std::function<void()>& work);
};

void PrintTo(const ThreadKind& kind, std::ostream* os) {
    *os << kind.label;
}

void onQThread(const std::function<void()>& work) {
    std::unique_ptr<QThread> thread(QThread::create(work));
    thread->start();
    ASSERT_TRUE(thread->wait(QDeadlineTimer(kWaitTimeoutMs))) << "the thread did not end";
}

// As onWorkerThread's work runs: on a pool's thread, which ends when the pool is done.
void onPoolThread(const std::function<void()>& work) {
    QThreadPool pool;
    pool.start(work);
    ASSERT_TRUE(pool.waitForDone(kWaitTimeoutMs)) << "the pool's work did not end";
}

class ThreadLocalAtThreadEnd : public ::testing::TestWithParam<ThreadKind> {};

TEST_P(ThreadLocalAtThreadEnd, DestructorSeesTheThreadsStorage) {
    g_markSeenByDestructor = kNoDestructorYet;
    GetParam().runAndEnd(markThisThread);
    EXPECT_EVENTUALLY_TRUE(g_markSeenByDestructor != kNoDestructorYet, kWaitTimeoutMs)
        << "the destructor never ran";
    EXPECT_EQ(g_markSeenByDestructor, kSetByTheThread)
        << "the destructor ran after the thread's thread_local storage was freed";
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadLocalAtThreadEnd,
                         ::testing::Values(ThreadKind{"QThread", onQThread},
                                           ThreadKind{"QThreadPool", onPoolThread}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

} // namespace
