#include "platform/hostprocess.h"

#include "platform/logging.h"

#include <QElapsedTimer>
#include <QStringList>

#include <cstddef>
#include <exception>
#include <functional>

#if defined(Q_OS_WIN)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#elif defined(Q_OS_MACOS)
#include <libproc.h>

#include <vector>
#else
#include <QFile>

#include <dirent.h>
#include <unistd.h>

#include <vector>
#endif

namespace {

// Every executable path the process list yields; `visit` returns true to stop the walk.
struct Scan {
    int processes = 0;  // looked at
    int unreadable = 0; // whose executable could not be read: not the host, as far as we know
    bool complete = true;
};

#if defined(Q_OS_WIN)
// Toolhelp names each process's executable file without opening the process, so processes of
// other users and elevated ones need no rights. The folder is not given; Windows needs none.
Scan scanProcesses(const std::function<bool(const QString&)>& visit) {
    Scan scan;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        qCWarning(lcMain) << "Cannot list the processes: error" << GetLastError();
        scan.complete = false;
        return scan;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        ++scan.processes;
        if (visit(QString::fromWCharArray(entry.szExeFile))) {
            break;
        }
    }
    CloseHandle(snapshot);
    return scan;
}
#elif defined(Q_OS_MACOS)
Scan scanProcesses(const std::function<bool(const QString&)>& visit) {
    Scan scan;
    // Room for processes started between the count and the list.
    const int count = proc_listallpids(nullptr, 0);
    std::vector<pid_t> pids(count > 0 ? static_cast<std::size_t>(count) + 64 : 0);
    const int listed =
        pids.empty() ? -1
                     : proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
    if (listed <= 0) {
        qCWarning(lcMain) << "Cannot list the processes";
        scan.complete = false;
        return scan;
    }
    char path[PROC_PIDPATHINFO_MAXSIZE];
    for (int i = 0; i < listed && static_cast<std::size_t>(i) < pids.size(); ++i) {
        ++scan.processes;
        const int length = proc_pidpath(pids[static_cast<std::size_t>(i)], path, sizeof(path));
        if (length <= 0) {
            ++scan.unreadable;
            continue;
        }
        if (visit(QString::fromUtf8(path, length))) {
            break;
        }
    }
    return scan;
}
#else
// The target of /proc/<pid>/exe; empty when it cannot be read (another user's process, a kernel
// thread, a process that has just ended).
QByteArray executableOf(const char* pid) {
    const QByteArray link = QByteArray("/proc/") + pid + "/exe";
    std::vector<char> buffer(4096);
    while (buffer.size() <= 65536) {
        const ssize_t length = ::readlink(link.constData(), buffer.data(), buffer.size());
        if (length < 0) {
            return {};
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            return QByteArray(buffer.data(), length);
        }
        buffer.resize(buffer.size() * 2); // cut short: try again with more room
    }
    return {};
}

Scan scanProcesses(const std::function<bool(const QString&)>& visit) {
    Scan scan;
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        qCWarning(lcMain) << "Cannot list the processes: /proc cannot be read";
        scan.complete = false;
        return scan;
    }
    while (const dirent* entry = ::readdir(proc)) {
        const QByteArray name(entry->d_name);
        bool numeric = false;
        name.toLong(&numeric);
        if (!numeric) {
            continue;
        }
        ++scan.processes;
        const QByteArray target = executableOf(entry->d_name);
        if (target.isEmpty()) {
            ++scan.unreadable;
            continue;
        }
        if (visit(QFile::decodeName(target))) {
            break;
        }
    }
    ::closedir(proc);
    return scan;
}
#endif

} // namespace

bool isHostExecutable(const QString& path, HostOs os) {
    const QStringList parts = QString(path)
                                  .replace(QLatin1Char('\\'), QLatin1Char('/'))
                                  .split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty()) {
        return false;
    }
    switch (os) {
    case HostOs::Windows:
        return parts.last().compare(QLatin1String("Photoshop.exe"), Qt::CaseInsensitive) == 0;
    case HostOs::MacOS:
        // A bundle's executable lies below it, never is it: the last part is left out. macOS
        // file systems ignore case by default, and so does this.
        for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
            const QString& part = parts[i];
            if (part.startsWith(QLatin1String("Adobe Photoshop"), Qt::CaseInsensitive) &&
                part.endsWith(QLatin1String(".app"), Qt::CaseInsensitive)) {
                return true;
            }
        }
        return false;
    case HostOs::Other:
        break;
    }
    return false;
}

bool isHostRunning(HostOs os) {
    if (os == HostOs::Other) {
        qCInfo(lcMain).noquote()
            << QStringLiteral("Photoshop: not looked for on %1").arg(hostOsName(os));
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    QString found;
    Scan scan;
    try {
        scan = scanProcesses([&](const QString& executable) {
            if (!isHostExecutable(executable, os)) {
                return false;
            }
            found = executable;
            return true;
        });
    } catch (const std::exception& error) {
        // Whatever the list held, the user is told nothing rather than something wrong.
        qCWarning(lcMain) << "Cannot list the processes:" << error.what();
        scan.complete = false;
    }
    const double ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    const QString cost = QStringLiteral("%1 processes looked at, %2 unreadable, %3 ms")
                             .arg(scan.processes)
                             .arg(scan.unreadable)
                             .arg(ms, 0, 'f', 1);
    if (!found.isEmpty()) {
        qCInfo(lcMain).noquote()
            << QStringLiteral("Photoshop is running (%1): %2").arg(found, cost);
        return true;
    }
    qCInfo(lcMain).noquote() << QStringLiteral("Photoshop is not running%1: %2")
                                    .arg(scan.complete ? QString()
                                                       : QStringLiteral(" as far as we can tell"),
                                         cost);
    return false;
}
