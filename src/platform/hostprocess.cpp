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

#include <vector>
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
    // Windows: the whole path of the executable the walk stopped at, when the system names it.
    QString stoppedAt;
};

#if defined(Q_OS_WIN)
// The executable's whole path, for the version it carries; empty when the process may not be
// queried (another user's, or one that has just ended).
QString fullPathOf(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) {
        return {};
    }
    std::vector<wchar_t> buffer(32768);
    DWORD size = static_cast<DWORD>(buffer.size());
    QString path;
    if (QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) {
        path = QString::fromWCharArray(buffer.data(), static_cast<qsizetype>(size));
    }
    CloseHandle(process);
    return path;
}

// Toolhelp names each process's executable file without opening the process, so processes of
// other users and elevated ones need no rights. The folder is not given: the rule needs none, and
// the one process it stops at is asked for it.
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
            scan.stoppedAt = fullPathOf(entry.th32ProcessID);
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

bool isHostBundleName(const QString& name) {
    // macOS file systems ignore case by default, and so does this.
    return name.startsWith(QLatin1String("Adobe Photoshop"), Qt::CaseInsensitive) &&
           name.endsWith(QLatin1String(".app"), Qt::CaseInsensitive) &&
           !name.startsWith(QLatin1String("Adobe Photoshop Elements"), Qt::CaseInsensitive);
}

bool isElementsFolderName(const QString& name) {
    return name.contains(QLatin1String("Photoshop Elements"), Qt::CaseInsensitive);
}

bool isHostExecutable(const QString& path, HostOs os) {
    const QStringList parts = QString(path)
                                  .replace(QLatin1Char('\\'), QLatin1Char('/'))
                                  .split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty()) {
        return false;
    }
    switch (os) {
    case HostOs::Windows:
        if (parts.last().compare(QLatin1String("Photoshop.exe"), Qt::CaseInsensitive) != 0) {
            return false;
        }
        for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
            if (isElementsFolderName(parts[i])) {
                return false;
            }
        }
        return true;
    case HostOs::MacOS:
        // A bundle's executable lies below it, never is it: the last part is left out.
        for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
            if (isHostBundleName(parts[i])) {
                return true;
            }
        }
        return false;
    case HostOs::Other:
        break;
    }
    return false;
}

RunningHost findRunningHost(HostOs os) {
    RunningHost host;
    if (os == HostOs::Other) {
        return host;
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
        found.clear();
    }
    host.running = !found.isEmpty();
#if defined(Q_OS_WIN)
    // Toolhelp gives the file's name alone; the walk asked the system for the whole path.
    host.executable = scan.stoppedAt;
#else
    host.executable = found;
#endif
    host.processes = scan.processes;
    host.unreadable = scan.unreadable;
    host.complete = scan.complete;
    host.milliseconds = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    return host;
}

bool isHostRunning(HostOs os) {
    if (os == HostOs::Other) {
        qCInfo(lcMain).noquote()
            << QStringLiteral("Photoshop: not looked for on %1").arg(hostOsName(os));
        return false;
    }
    const RunningHost host = findRunningHost(os);
    const QString cost = QStringLiteral("%1 processes looked at, %2 unreadable, %3 ms")
                             .arg(host.processes)
                             .arg(host.unreadable)
                             .arg(host.milliseconds, 0, 'f', 1);
    if (host.running) {
        qCInfo(lcMain).noquote() << QStringLiteral("Photoshop is running (%1): %2")
                                        .arg(host.executable.isEmpty()
                                                 ? QStringLiteral("Photoshop.exe")
                                                 : host.executable,
                                             cost);
        return true;
    }
    qCInfo(lcMain).noquote() << QStringLiteral("Photoshop is not running%1: %2")
                                    .arg(host.complete ? QString()
                                                       : QStringLiteral(" as far as we can tell"),
                                         cost);
    return false;
}
