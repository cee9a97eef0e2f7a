#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QString>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

// Failures print QStrings as text, not as bytes of the object.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace testing_support {

// Long enough for a loaded machine or a sanitizer build; a condition that holds ends it at once.
inline constexpr int kWaitTimeoutMs = 5000;

// Runs the event loop until the condition holds or the time-out has passed; true when it holds.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 20000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

} // namespace testing_support

// Wait in the event loop for a condition, then check it through GoogleTest, which reports the
// actual value and fails the test. (QtTest's QTRY_* macros report to a runner that is not running
// here and return from the test as if it had passed.) Each takes a further message with <<.
#define VELMAR_WAIT_THEN_(condition, timeoutMs)                                                    \
    switch (0)                                                                                     \
    case 0:                                                                                        \
    default:                                                                                       \
        if (::testing_support::waitUntil([&] { return static_cast<bool>(condition); },             \
                                         (timeoutMs))) {                                           \
        } else

#define EXPECT_EVENTUALLY_TRUE(condition, timeoutMs)                                               \
    VELMAR_WAIT_THEN_(condition, timeoutMs)                                                        \
    EXPECT_TRUE(condition) << "still false after " << (timeoutMs) << " ms. "
#define ASSERT_EVENTUALLY_TRUE(condition, timeoutMs)                                               \
    VELMAR_WAIT_THEN_(condition, timeoutMs)                                                        \
    ASSERT_TRUE(condition) << "still false after " << (timeoutMs) << " ms. "
#define EXPECT_EVENTUALLY_EQ(actual, expected, timeoutMs)                                          \
    VELMAR_WAIT_THEN_((actual) == (expected), timeoutMs)                                           \
    EXPECT_EQ(actual, expected) << "still different after " << (timeoutMs) << " ms. "
#define ASSERT_EVENTUALLY_EQ(actual, expected, timeoutMs)                                          \
    VELMAR_WAIT_THEN_((actual) == (expected), timeoutMs)                                           \
    ASSERT_EQ(actual, expected) << "still different after " << (timeoutMs) << " ms. "
