#include "platform/hostinstalls.h"

#include "platform/devmode.h"
#include "platform/hostprocess.h"
#include "platform/logging.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <exception>

#if defined(Q_OS_WIN)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <vector>
#endif

namespace {

const QString kAppPathsKey =
    QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths");

HostVersion failed(const QString& problem) {
    return HostVersion{QString(), QString(), problem};
}

#if defined(Q_OS_WIN)
std::wstring wide(const QString& text) {
    return text.toStdWString();
}

// The default value of <hive>\<key>\Photoshop.exe in the 64-bit view, expanded; empty when
// there is none.
QString registeredPath(HKEY hive, const QString& key) {
    HKEY opened = nullptr;
    const std::wstring subkey = wide(key + QStringLiteral("\\Photoshop.exe"));
    if (RegOpenKeyExW(hive, subkey.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &opened) !=
        ERROR_SUCCESS) {
        return {};
    }
    // Read as stored, then expanded when its type says so.
    DWORD type = 0;
    DWORD size = 0;
    QString value;
    if (RegQueryValueExW(opened, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0 && size < 65536) {
        // One more character than asked for: a stored value need not end with its NUL.
        std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
        DWORD filled = size;
        if (RegQueryValueExW(opened, nullptr, nullptr, &type,
                             reinterpret_cast<BYTE*>(buffer.data()), &filled) == ERROR_SUCCESS) {
            value = QString::fromWCharArray(buffer.data());
        }
    }
    if (type == REG_EXPAND_SZ && !value.isEmpty()) {
        const std::wstring raw = wide(value);
        const DWORD needed = ExpandEnvironmentStringsW(raw.c_str(), nullptr, 0);
        std::vector<wchar_t> expanded(needed > 0 ? needed : 1, L'\0');
        if (needed > 0 && ExpandEnvironmentStringsW(raw.c_str(), expanded.data(), needed) > 0) {
            value = QString::fromWCharArray(expanded.data());
        }
    }
    RegCloseKey(opened);
    value = value.trimmed();
    // Some installers quote the path.
    if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) &&
        value.endsWith(QLatin1Char('"'))) {
        value = value.mid(1, value.size() - 2);
    }
    return value;
}
#endif

// Collects copies once each: the same file seen by two places is one copy.
class Finds {
public:
    explicit Finds(HostOs os)
        : m_os(os) {}

    void add(const QString& path, const QString& by) {
        const QString key = identity(path);
        for (InstalledHost& host : m_hosts) {
            if (identity(host.path) == key) {
                if (!host.foundBy.contains(by)) {
                    host.foundBy.append(by);
                }
                return;
            }
        }
        InstalledHost host;
        host.path = path;
        host.foundBy = {by};
        host.version = m_os == HostOs::Windows ? executableVersion(path) : bundleVersion(path);
        m_hosts.append(host);
    }
    void addUnnamed(const QString& by, const QString& problem) {
        InstalledHost host;
        host.foundBy = {by};
        host.version = failed(problem);
        m_hosts.append(host);
    }
    QList<InstalledHost> hosts() const { return m_hosts; }

private:
    QString identity(const QString& path) const {
        const QFileInfo info(path);
        const QString canonical = info.canonicalFilePath();
        // Both systems' usual file systems ignore case.
        return (canonical.isEmpty() ? info.absoluteFilePath() : canonical).toCaseFolded();
    }

    HostOs m_os;
    QList<InstalledHost> m_hosts;
};

QString shown(const QString& path) {
    return QDir::toNativeSeparators(path);
}

QString nonEmpty(const HostSystem& system, const char* name) {
    return system.env(QLatin1String(name)).value_or(QString());
}

QString developerOverride(const HostSystem& system, const char* name, const QString& otherwise) {
    if constexpr (!kDeveloperMode) {
        Q_UNUSED(system);
        Q_UNUSED(name);
        return otherwise;
    } else {
        const QString value = nonEmpty(system, name);
        return value.isEmpty() ? otherwise : value;
    }
}

void searchWindows(const HostSearchPlaces& places, Finds& finds, QStringList& lookedAt) {
    const QString& appPaths = places.appPathsKey;
#if defined(Q_OS_WIN)
    const std::pair<HKEY, const char*> hives[] = {{HKEY_LOCAL_MACHINE, "HKLM"},
                                                  {HKEY_CURRENT_USER, "HKCU"}};
    for (const auto& [hive, hiveName] : hives) {
        const QString place = QStringLiteral("App Paths (%1)").arg(QLatin1String(hiveName));
        const QString registered = registeredPath(hive, appPaths);
        if (registered.isEmpty()) {
            lookedAt.append(place + QStringLiteral(": no registration"));
        } else if (!isHostExecutable(registered, HostOs::Windows) ||
                   !QFileInfo(registered).isFile()) {
            lookedAt.append(place + QStringLiteral(": %1, not Photoshop's file").arg(registered));
        } else {
            lookedAt.append(place + QStringLiteral(": %1").arg(registered));
            finds.add(registered, place);
        }
    }
#else
    lookedAt.append(QStringLiteral("App Paths: no registry on this system (%1)").arg(appPaths));
#endif
    if (places.programFiles.isEmpty()) {
        lookedAt.append(QStringLiteral("Program Files: %ProgramFiles% is not set"));
        return;
    }
    const QDir adobe(QDir(places.programFiles).filePath(QStringLiteral("Adobe")));
    int candidates = 0;
    for (const QFileInfo& folder :
         adobe.entryInfoList({QStringLiteral("Adobe Photoshop *")},
                             QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name)) {
        if (isElementsFolderName(folder.fileName())) {
            continue;
        }
        ++candidates;
        const QString executable =
            QDir(folder.filePath()).filePath(QStringLiteral("Photoshop.exe"));
        if (QFileInfo(executable).isFile()) {
            finds.add(executable, QStringLiteral("Program Files"));
        }
    }
    lookedAt.append(QStringLiteral("%1 (%2 Photoshop folder(s))")
                        .arg(shown(adobe.filePath(QStringLiteral("Adobe Photoshop *"))))
                        .arg(candidates));
}

void searchMacOS(const HostSearchPlaces& places, Finds& finds, QStringList& lookedAt) {
    QList<std::pair<QString, QString>> roots{{places.applications, QStringLiteral("Applications")}};
    if (!places.home.isEmpty()) {
        roots.append({QDir(places.home).filePath(QStringLiteral("Applications")),
                      QStringLiteral("~/Applications")});
    } else {
        lookedAt.append(QStringLiteral("~/Applications: HOME is not set"));
    }
    for (const auto& [root, place] : roots) {
        int folders = 0;
        // One folder down, as Photoshop installs itself; an application's own bundle is no
        // folder to look into.
        for (const QFileInfo& folder :
             QDir(root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
            if (folder.fileName().endsWith(QLatin1String(".app"), Qt::CaseInsensitive)) {
                continue;
            }
            ++folders;
            for (const QFileInfo& bundle :
                 QDir(folder.filePath())
                     .entryInfoList({QStringLiteral("Adobe Photoshop*")},
                                    QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
                if (isHostBundleName(bundle.fileName())) {
                    finds.add(bundle.filePath(), place);
                }
            }
        }
        lookedAt.append(
            QStringLiteral("%1 (%2 folder(s))")
                .arg(shown(QDir(root).filePath(QStringLiteral("*/Adobe Photoshop*.app"))))
                .arg(folders));
    }
}

// The bundle an executable inside it belongs to.
QString bundleOf(const QString& executable) {
    const QStringList parts = executable.split(QLatin1Char('/'));
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (isHostBundleName(parts[i])) {
            return parts.mid(0, i + 1).join(QLatin1Char('/'));
        }
    }
    return {};
}

} // namespace

HostSearchPlaces hostSearchPlaces(const HostSystem& system) {
    HostSearchPlaces places;
    places.os = system.os;
    switch (system.os) {
    case HostOs::Windows:
        places.appPathsKey = developerOverride(system, "VELMAR_APP_PATHS_KEY", kAppPathsKey);
        places.programFiles = nonEmpty(system, "ProgramFiles");
        break;
    case HostOs::MacOS:
        places.applications =
            developerOverride(system, "VELMAR_APPLICATIONS", QStringLiteral("/Applications"));
        places.home = nonEmpty(system, "HOME");
        break;
    case HostOs::Other:
        break;
    }
    return places;
}

HostSearch findInstalledHosts(const HostSearchPlaces& places) {
    QElapsedTimer clock;
    clock.start();
    HostSearch search;
    Finds finds(places.os);
    try {
        switch (places.os) {
        case HostOs::Windows:
            searchWindows(places, finds, search.lookedAt);
            break;
        case HostOs::MacOS:
            searchMacOS(places, finds, search.lookedAt);
            break;
        case HostOs::Other:
            search.lookedAt.append(
                QStringLiteral("nowhere: no Photoshop on %1").arg(hostOsName(places.os)));
            break;
        }
        if (places.os != HostOs::Other) {
            const RunningHost running = findRunningHost(places.os);
            if (!running.running) {
                search.lookedAt.append(
                    QStringLiteral("running: none in %1 process(es)").arg(running.processes));
            } else if (running.executable.isEmpty()) {
                search.lookedAt.append(QStringLiteral("running: Photoshop.exe, folder unknown"));
                finds.addUnnamed(QStringLiteral("running"),
                                 QStringLiteral("the system does not name its folder"));
            } else {
                const QString path = places.os == HostOs::Windows ? running.executable
                                                                  : bundleOf(running.executable);
                search.lookedAt.append(QStringLiteral("running: %1").arg(shown(path)));
                finds.add(path, QStringLiteral("running"));
            }
        }
    } catch (const std::exception& error) {
        // Whatever was found so far stands; the rest is simply not found.
        search.lookedAt.append(
            QStringLiteral("stopped: %1").arg(QString::fromLocal8Bit(error.what())));
    }
    search.hosts = finds.hosts();
    search.milliseconds = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    return search;
}

void logHostSearch(const HostSearch& search) {
    qCInfo(lcMain).noquote() << QStringLiteral("Looked for Photoshop: %1")
                                    .arg(search.lookedAt.join(QStringLiteral("; ")));
    for (const InstalledHost& host : search.hosts) {
        const QString where =
            host.path.isEmpty() ? QStringLiteral("Photoshop.exe") : shown(host.path);
        const QString by = host.foundBy.join(QStringLiteral(", "));
        if (host.version.problem.isEmpty()) {
            qCInfo(lcMain).noquote()
                << QStringLiteral("Photoshop %1 (%2) at %3, found by %4")
                       .arg(host.version.version, host.version.detail, where, by);
        } else {
            qCInfo(lcMain).noquote()
                << QStringLiteral("Photoshop of unknown version at %1, found by %2: %3")
                       .arg(where, by, host.version.problem);
        }
    }
    qCInfo(lcMain).noquote() << QStringLiteral("%1 Photoshop(s) found in %2 ms")
                                    .arg(search.hosts.size())
                                    .arg(search.milliseconds, 0, 'f', 1);
}
