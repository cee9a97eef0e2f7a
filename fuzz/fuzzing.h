#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QLoggingCategory>

#include <qcoro/qcorotask.h>

#include <exception>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// The adapters await Qt work (worker threads, the event loop), so every target needs an
// application object; made once, on first use.
inline void ensureApplication() {
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = [] {
        auto* created = new QCoreApplication(argc, argv);
        // Diagnostics per input would drown the fuzzer's own output and slow it down.
        QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
        return created;
    }();
    (void)app;
}

// A broken invariant is a finding: stop loudly so libFuzzer keeps the input.
#define FUZZ_ASSERT(cond)                                                                          \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "fuzz invariant failed: %s (%s:%d)\n", #cond, __FILE__,           \
                         __LINE__);                                                                \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace fuzzdetail {
template <typename T>
QCoro::Task<> capture(QCoro::Task<T> task, std::exception_ptr& error, bool& done,
                      QEventLoop& loop) {
    try {
        co_await task;
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
    loop.quit();
}
} // namespace fuzzdetail

// Runs a task to its end and rethrows its error (QCoro::waitFor drops exceptions); a value it
// returns is dropped.
template <typename T> void runTask(QCoro::Task<T> task) {
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
    auto runner = fuzzdetail::capture(std::move(task), error, done, loop);
    if (!done) {
        loop.exec();
    }
    if (error) {
        std::rethrow_exception(error);
    }
}
