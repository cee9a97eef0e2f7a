#include "platform/logfile.h"

#include "platform/devmode.h"
#include "platform/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace logfile {
namespace {

// What may wait for the writer before lines are dropped: a stalled disk must not grow memory.
constexpr qint64 kMaxQueuedBytes = 4 * 1024 * 1024;

void noteOnStderr(const QString& text) {
    const QByteArray bytes = (QStringLiteral("Velmar Assistant: ") + text).toLocal8Bit();
    std::fprintf(stderr, "%s\n", bytes.constData());
    std::fflush(stderr);
}

std::optional<QString> nonEmptyEnv(const HostSystem& system, const char* name) {
    std::optional<QString> value = system.env(QLatin1String(name));
    if (!value || value->isEmpty()) {
        return std::nullopt;
    }
    return value;
}

const char* levelName(QtMsgType type) {
    switch (type) {
    case QtDebugMsg:
        return "VERBOSE";
    case QtInfoMsg:
        return "INFO";
    case QtWarningMsg:
        return "WARN";
    case QtCriticalMsg:
        return "ERROR";
    case QtFatalMsg:
        return "FATAL";
    }
    return "?";
}

bool isOurCategory(const char* category) {
    return category &&
           (std::strcmp(category, "main") == 0 || std::strcmp(category, "plugin") == 0 ||
            std::strcmp(category, "network") == 0);
}

std::atomic<Writer*> g_writer{nullptr};
QtMessageHandler g_previous = nullptr;
std::optional<QString> g_folder;

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (Writer* writer = g_writer.load()) {
        writer->append(formatLine(QDateTime::currentDateTimeUtc(), type, context.category, text));
        if (type == QtFatalMsg) {
            writer->flush();
        }
    }
    if (g_previous && (kDeveloperMode || !isOurCategory(context.category))) {
        g_previous(type, context, text);
    }
}

} // namespace

std::optional<QString> folderFor(const HostSystem& system) {
    const QString app = QStringLiteral("Velmar Assistant");
    // In this system's own style throughout, also where a variable's value was not.
    const auto joinPath = [](const QStringList& parts) {
        return QDir::toNativeSeparators(::joinPath(kNativePathStyle, parts));
    };
    switch (system.os) {
    case HostOs::MacOS:
        if (const auto home = nonEmptyEnv(system, "HOME")) {
            return joinPath({*home, QStringLiteral("Library"), QStringLiteral("Logs"), app});
        }
        return std::nullopt;
    case HostOs::Windows:
        if (const auto local = nonEmptyEnv(system, "LOCALAPPDATA")) {
            return joinPath({*local, app, QStringLiteral("Logs")});
        }
        return std::nullopt;
    case HostOs::Other:
        break;
    }
    if (const auto state = nonEmptyEnv(system, "XDG_STATE_HOME")) {
        return joinPath({*state, app});
    }
    if (const auto home = nonEmptyEnv(system, "HOME")) {
        return joinPath({*home, QStringLiteral(".local"), QStringLiteral("state"), app});
    }
    return std::nullopt;
}

QByteArray formatLine(const QDateTime& utc, QtMsgType type, const char* category,
                      const QString& text) {
    QString flat = text;
    flat.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    flat.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    // By hand: a format string would make the first line of a run load the locale's data.
    const QDateTime inUtc = utc.toUTC();
    const QDate day = inUtc.date();
    const QTime time = inUtc.time();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", day.year(),
                  day.month(), day.day(), time.hour(), time.minute(), time.second(), time.msec());
    QByteArray line(stamp);
    line += ' ';
    line += levelName(type);
    line += " [";
    line += category ? category : "default";
    line += "] ";
    line += flat.toUtf8();
    line += '\n';
    return line;
}

// ---- Writer --------------------------------------------------------------------------------

struct Writer::Shared {
    QString folder;
    QString path;
    qint64 maxBytes = kMaxBytes;

    std::mutex mutex;
    std::condition_variable wake;    // the writer: lines to write, or stop
    std::condition_variable written; // flush(): the writer caught up
    std::deque<QByteArray> queue;
    qint64 queuedBytes = 0;
    quint64 appended = 0;
    quint64 done = 0;
    bool stopping = false;
    std::thread thread;

    // Only the writer's thread touches these.
    QFile file;
    qint64 size = 0;
    bool opened = false;
    bool failed = false;

    void fail(const QString& what) {
        failed = true;
        file.close();
        noteOnStderr(QStringLiteral("cannot keep the log %1 (%2); this run keeps none")
                         .arg(QDir::toNativeSeparators(path), what));
    }

    bool open() {
        opened = true;
        if (!QDir().mkpath(folder)) {
            fail(QStringLiteral("the folder cannot be made"));
            return false;
        }
        file.setFileName(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            fail(file.errorString());
            return false;
        }
        size = file.size();
        return true;
    }

    // The full file becomes the earlier one; the one before that goes.
    bool rotate() {
        if (!file.flush()) {
            fail(file.errorString());
            return false;
        }
        file.close();
        const QString earlier = QDir(folder).filePath(kEarlierFileName);
        QFile::remove(earlier);
        // A file that cannot move (another program holds it) starts again instead: the bound
        // matters more than its lines.
        const bool moved = QFile::rename(path, earlier);
        if (!file.open(QIODevice::WriteOnly | (moved ? QIODevice::Append : QIODevice::Truncate))) {
            fail(file.errorString());
            return false;
        }
        size = file.size();
        return true;
    }

    void write(const QByteArray& line) {
        if (failed || (!opened && !open())) {
            return;
        }
        if (size > 0 && size + line.size() > maxBytes && !rotate()) {
            return;
        }
        if (file.write(line) != line.size()) {
            fail(file.errorString());
            return;
        }
        size += line.size();
    }

    // Once per batch: what has been handed over is on disk before the writer sleeps again.
    void flushFile() {
        if (!failed && file.isOpen() && !file.flush()) {
            fail(file.errorString());
        }
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stopping || !queue.empty(); });
            if (queue.empty() && stopping) {
                break;
            }
            std::deque<QByteArray> batch;
            batch.swap(queue);
            queuedBytes = 0;
            const quint64 upTo = appended;
            lock.unlock();
            for (const QByteArray& line : batch) {
                write(line);
            }
            flushFile();
            lock.lock();
            done = upTo;
            written.notify_all();
        }
        file.close();
    }
};

Writer::Writer(QString folder, qint64 maxBytes)
    : m_shared(std::make_shared<Shared>()) {
    m_shared->folder = std::move(folder);
    m_shared->path = QDir(m_shared->folder).filePath(kFileName);
    m_shared->maxBytes = maxBytes;
    m_shared->thread = std::thread([shared = m_shared] { shared->run(); });
}

Writer::~Writer() {
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->stopping = true;
    }
    m_shared->wake.notify_one();
    m_shared->thread.join();
}

void Writer::append(QByteArray line) {
    {
        const std::lock_guard lock(m_shared->mutex);
        if (m_shared->queuedBytes + line.size() > kMaxQueuedBytes) {
            return;
        }
        m_shared->queuedBytes += line.size();
        m_shared->queue.push_back(std::move(line));
        ++m_shared->appended;
    }
    m_shared->wake.notify_one();
}

void Writer::flush() {
    std::unique_lock lock(m_shared->mutex);
    const quint64 target = m_shared->appended;
    m_shared->written.wait(lock, [&] { return m_shared->done >= target; });
}

QString Writer::filePath() const {
    return m_shared->path;
}

// ---- Session -------------------------------------------------------------------------------

Session::Session(const HostSystem& system)
    : m_folder(folderFor(system)) {
    if (m_folder) {
        m_writer = std::make_unique<Writer>(*m_folder);
        g_writer.store(m_writer.get());
    } else {
        noteOnStderr(QStringLiteral("no log file: %1 is not set")
                         .arg(system.os == HostOs::Windows ? QStringLiteral("LOCALAPPDATA")
                                                           : QStringLiteral("HOME")));
    }
    g_folder = m_folder;
    g_previous = qInstallMessageHandler(&handleMessage);
    m_previous = g_previous;
}

Session::~Session() {
    qInstallMessageHandler(m_previous);
    g_writer.store(nullptr);
    g_previous = nullptr;
    g_folder.reset();
}

std::optional<QString> currentFolder() {
    if (g_folder) {
        return g_folder;
    }
    return folderFor(hostSystem());
}

} // namespace logfile
