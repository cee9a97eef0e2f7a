#include "cli/interrupt.h"

#include "platform/logging.h"
#include "platform/stop.h"

#include <QTimer>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#if defined(Q_OS_WIN)
#include <windows.h>
#else
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

using Clock = std::chrono::steady_clock;

struct CommandGuard::Watchdog {
    std::mutex mutex;
    std::condition_variable wake;
    Clock::time_point deadline;
    QString reason;
    bool finished = false;
    std::function<void(const QString&)> lastWords;
    std::thread thread;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait_until(lock, deadline,
                            [this] { return finished || Clock::now() >= deadline; });
            if (finished) {
                return;
            }
            if (Clock::now() >= deadline) {
                const QString why = reason;
                lock.unlock();
                if (lastWords) {
                    lastWords(why);
                }
                std::_Exit(1);
            }
        }
    }

    // Brings the hard end forward, never back.
    void endBy(Clock::time_point when, const QString& why) {
        {
            const std::lock_guard lock(mutex);
            if (when >= deadline) {
                return;
            }
            deadline = when;
            reason = why;
        }
        wake.notify_one();
    }
};

#if defined(Q_OS_WIN)
namespace {
CommandGuard* g_guard = nullptr;
HANDLE g_ended = nullptr;

BOOL WINAPI onConsoleEvent(DWORD type) {
    QString what;
    switch (type) {
    case CTRL_C_EVENT:
        what = QStringLiteral("Ctrl-C");
        break;
    case CTRL_BREAK_EVENT:
        what = QStringLiteral("Ctrl-Break");
        break;
    case CTRL_CLOSE_EVENT:
        what = QStringLiteral("the console window closing");
        break;
    case CTRL_LOGOFF_EVENT:
        what = QStringLiteral("the user signing out");
        break;
    default:
        what = QStringLiteral("Windows shutting down");
        break;
    }
    if (CommandGuard* guard = g_guard) {
        QMetaObject::invokeMethod(
            guard, [guard, what] { guard->interrupt(what); }, Qt::QueuedConnection);
    }
    // Windows ends the process when this returns from these three: give the run its moment to
    // clean up first (Windows allows about five seconds).
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        WaitForSingleObject(g_ended, 4500);
    }
    return TRUE;
}
} // namespace

struct CommandGuard::Signals {
    explicit Signals(CommandGuard* guard) {
        g_guard = guard;
        g_ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        SetConsoleCtrlHandler(&onConsoleEvent, TRUE);
    }
    ~Signals() {
        SetConsoleCtrlHandler(&onConsoleEvent, FALSE);
        g_guard = nullptr;
        if (g_ended) {
            SetEvent(g_ended);
        }
    }
};
#else
namespace {
int g_pipe[2] = {-1, -1};

extern "C" void onSignal(int number) {
    const unsigned char byte = static_cast<unsigned char>(number);
    const ssize_t written = ::write(g_pipe[1], &byte, 1);
    static_cast<void>(written);
}

QString signalName(int number) {
    switch (number) {
    case SIGINT:
        return QStringLiteral("Ctrl-C (SIGINT)");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        break;
    }
    return QStringLiteral("signal %1").arg(number);
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
} // namespace

struct CommandGuard::Signals {
    explicit Signals(CommandGuard* guard) {
        if (::pipe(g_pipe) != 0) {
            qCWarning(lcMain) << "No pipe for signals; Ctrl-C ends the command without cleaning up";
            return;
        }
        for (const int end : g_pipe) {
            ::fcntl(end, F_SETFD, FD_CLOEXEC);
            ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
        }
        notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, guard);
        QObject::connect(notifier, &QSocketNotifier::activated, guard, [guard] {
            unsigned char byte = 0;
            while (::read(g_pipe[0], &byte, 1) == 1) {
                guard->interrupt(signalName(byte));
            }
        });
        struct sigaction action = {};
        action.sa_handler = &onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (size_t i = 0; i < std::size(kSignals); ++i) {
            ::sigaction(kSignals[i], &action, &previous[i]);
        }
        installed = true;
    }
    ~Signals() {
        if (installed) {
            for (size_t i = 0; i < std::size(kSignals); ++i) {
                ::sigaction(kSignals[i], &previous[i], nullptr);
            }
        }
        delete notifier;
        for (int& end : g_pipe) {
            if (end >= 0) {
                ::close(end);
                end = -1;
            }
        }
    }
    QSocketNotifier* notifier = nullptr;
    struct sigaction previous[std::size(kSignals)] = {};
    bool installed = false;
};
#endif

CommandGuard::CommandGuard(Settings settings)
    : m_settings(std::move(settings))
    , m_watchdog(std::make_unique<Watchdog>()) {
    m_watchdog->deadline = Clock::now() + m_settings.limit + m_settings.grace;
    m_watchdog->reason = timeLimitText(m_settings.limit);
    m_watchdog->lastWords = m_settings.lastWords;
    m_watchdog->thread = std::thread([watchdog = m_watchdog.get()] { watchdog->run(); });
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this,
            [this] { stopWith(timeLimitText(m_settings.limit), false); });
    timer->start(std::chrono::duration_cast<std::chrono::milliseconds>(m_settings.limit));
    m_signals = std::make_unique<Signals>(this);
}

CommandGuard::~CommandGuard() {
    m_signals.reset();
    {
        const std::lock_guard lock(m_watchdog->mutex);
        m_watchdog->finished = true;
    }
    m_watchdog->wake.notify_one();
    m_watchdog->thread.join();
}

QString CommandGuard::timeLimitText(std::chrono::seconds limit) {
    return QStringLiteral("did not finish within %1 s").arg(limit.count());
}

void CommandGuard::interrupt(const QString& what) {
    stopWith(QStringLiteral("stopped by %1 before it finished").arg(what), true);
}

void CommandGuard::stopWith(const QString& reason, bool again) {
    if (m_reason) {
        if (again) {
            qCWarning(lcMain).noquote() << QStringLiteral("Asked again to stop; ending now");
            m_watchdog->endBy(Clock::now(), *m_reason);
        }
        return;
    }
    m_reason = reason;
    stop::request(reason);
    m_watchdog->endBy(Clock::now() + m_settings.grace, reason);
}
