// One install as the user sees it, measured from inside: the screen starts up against the
// manifest server, then Install is pressed and the clock runs until the status area shows
// "Install successfully". Meanwhile a 1 ms timer on the UI thread records the longest stretch
// without event processing. Prints one line of figures; peak memory is the whole process's.
//
//     velmar-bench-install        (environment as for the program: HOME, TMPDIR,
//                                  VELMAR_HOST_OS, VELMAR_MANIFEST_URL, VELMAR_CA_FILE)

#include "app/myapp.h"
#include "app/windowsetup.h"
#include "core/myappsate.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLabel>
#include <QLoggingCategory>
#include <QTimer>
#include <QVBoxLayout>

#if defined(Q_OS_WIN)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>
#elif defined(Q_OS_UNIX)
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cstdio>

namespace {

// The process's peak resident memory in KiB, or -1 where it cannot be read.
long peakResidentKib() {
#if defined(Q_OS_WIN)
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) {
        return -1;
    }
    return static_cast<long>(counters.PeakWorkingSetSize / 1024);
#elif defined(Q_OS_UNIX)
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        return -1;
    }
#if defined(Q_OS_MACOS)
    return static_cast<long>(usage.ru_maxrss / 1024); // bytes on macOS
#else
    return static_cast<long>(usage.ru_maxrss); // KiB on Linux
#endif
#else
    return -1;
#endif
}

// Waits in the event loop until the predicate holds; false after the time-out. Sleeps between
// events: processEvents with a time limit returns at once when nothing is pending, and a loop
// around it kept a core busy that the install itself would otherwise use.
template <typename Predicate> bool waitUntil(Predicate predicate, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    QTimer wake; // an event at the deadline, so the wait below ends there at the latest
    wake.setSingleShot(true);
    wake.start(timeoutMs);
    while (!predicate()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Notes the first paint of the main button.
class ButtonPaintWatch : public QObject {
public:
    bool painted = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint &&
            watched->objectName() == QLatin1String("mainButton")) {
            painted = true;
        }
        return false;
    }
};

QString statusText(const MyApp& screen) {
    const QWidget* content = screen.content();
    const auto* label =
        content ? content->findChild<QLabel*>(QStringLiteral("statusLabel")) : nullptr;
    return label ? label->text() : QString();
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The workflows' diagnostics would only add terminal output to the figures.
    QLoggingCategory::setFilterRules(QStringLiteral("main.debug=false\nplugin.debug=false"));

    QWidget window;
    window.resize(static_cast<int>(kWindowWidth), static_cast<int>(kWindowHeight));
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* screen = new MyApp;
    layout->addWidget(screen);
    MyAppSate* state = screen->state();

    std::optional<bool> started;
    QObject::connect(state, &MyAppSate::startupFinished, [&](bool ok) { started = ok; });
    window.show();
    if (!waitUntil([&] { return started.has_value(); }, 60000) || !*started) {
        std::fprintf(stderr, "install_bench: start-up failed\n");
        return 1;
    }
    // A user presses the button they see: Install is pressed once the button has been drawn,
    // as in the real program, and not while the first screen after start-up is still being made.
    ButtonPaintWatch watch;
    app.installEventFilter(&watch);
    if (!waitUntil([&] { return watch.painted; }, 60000)) {
        std::fprintf(stderr, "install_bench: the button was never drawn\n");
        return 1;
    }
    app.removeEventFilter(&watch);

    // The longest gap between two turns of a 1 ms timer while the install runs.
    QElapsedTimer sinceTick;
    qint64 longestGapNs = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    // VELMAR_BENCH_GAPS=N lists every gap longer than N ms, to find what blocks.
    const int reportGapMs = qEnvironmentVariableIntValue("VELMAR_BENCH_GAPS");
    QElapsedTimer clock;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 gap = sinceTick.nsecsElapsed();
        longestGapNs = std::max(longestGapNs, gap);
        if (reportGapMs > 0 && gap > reportGapMs * 1000000LL) {
            std::fprintf(stderr, "gap %.1f ms ending at %.1f ms\n", static_cast<double>(gap) / 1e6,
                         static_cast<double>(clock.nsecsElapsed()) / 1e6);
        }
        sinceTick.start();
    });

    std::optional<bool> installed;
    QObject::connect(state, &MyAppSate::installFinished, [&](bool ok) { installed = ok; });
    const QString done = QStringLiteral("Install successfully");

    clock.start();
    sinceTick.start();
    ticker.start();
    state->installPlugin();
    const bool finished = waitUntil([&] { return installed.has_value(); }, 600000);
    const qint64 finishedNs = clock.nsecsElapsed();
    const bool shown =
        finished && *installed && waitUntil([&] { return statusText(*screen) == done; }, 60000);
    const qint64 shownNs = clock.nsecsElapsed();
    ticker.stop();

    std::printf("ok=%d install_ms=%.1f finished_ms=%.1f max_gap_ms=%.1f maxrss_kb=%ld builds=%d\n",
                shown ? 1 : 0, static_cast<double>(shownNs) / 1e6,
                static_cast<double>(finishedNs) / 1e6, static_cast<double>(longestGapNs) / 1e6,
                peakResidentKib(), screen->buildCount());
    std::fflush(stdout);
    if (!shown) {
        std::fprintf(stderr, "install_bench: install failed; status: %s\n",
                     qPrintable(statusText(*screen)));
        return 1;
    }
    return 0;
}
