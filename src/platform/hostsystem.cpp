#include "platform/hostsystem.h"

#include "platform/devmode.h"

#include <QtGlobal>

#if defined(Q_OS_WIN)
#include <windows.h>
// After windows.h, which it needs.
#include <knownfolders.h>
#include <shlobj.h>
#endif

namespace {
#if defined(Q_OS_WIN)
std::optional<QString> knownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::optional<QString> folder;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path))) {
        folder = QString::fromWCharArray(path);
    }
    CoTaskMemFree(path);
    return folder;
}

// The profile's folders come from the account the process runs as, not from variables that a
// caller may have handed down from another account (runas, a management tool's environment).
// Developer builds let a variable that is set stand in, so tests keep their folders apart.
std::optional<QString> windowsEnvironment(const QString& name) {
    const bool roaming = name.compare(QLatin1String("APPDATA"), Qt::CaseInsensitive) == 0;
    const bool local = name.compare(QLatin1String("LOCALAPPDATA"), Qt::CaseInsensitive) == 0;
    std::optional<QString> variable = HostSystem::processEnvironment(name);
    if (!roaming && !local) {
        return variable;
    }
    if (kDeveloperMode && variable && !variable->isEmpty()) {
        return variable;
    }
    return knownFolder(roaming ? FOLDERID_RoamingAppData : FOLDERID_LocalAppData);
}
#endif

HostSystem& current() {
    static HostSystem system = HostSystem::real();
    return system;
}
} // namespace

std::optional<QString> HostSystem::env(const QString& name) const {
    return environment ? environment(name) : processEnvironment(name);
}

std::optional<QString> HostSystem::processEnvironment(const QString& name) {
    const QByteArray key = name.toLocal8Bit();
    if (!qEnvironmentVariableIsSet(key.constData())) {
        return std::nullopt;
    }
    return qEnvironmentVariable(key.constData());
}

HostSystem HostSystem::real() {
    HostSystem system;
#if defined(Q_OS_WIN)
    system.os = HostOs::Windows;
#elif defined(Q_OS_MACOS)
    system.os = HostOs::MacOS;
#else
    system.os = HostOs::Other;
#endif
    if (const auto forced = developerSetting("VELMAR_HOST_OS")) {
        const QString value = forced->trimmed().toLower();
        if (value == QLatin1String("macos")) {
            system.os = HostOs::MacOS;
        } else if (value == QLatin1String("windows")) {
            system.os = HostOs::Windows;
        } else if (value == QLatin1String("other")) {
            system.os = HostOs::Other;
        }
    }
#if defined(Q_OS_WIN)
    system.environment = &windowsEnvironment;
#else
    system.environment = &HostSystem::processEnvironment;
#endif
    return system;
}

const HostSystem& hostSystem() {
    return current();
}

void setHostSystem(HostSystem system) {
    current() = std::move(system);
}

ScopedHostSystem::ScopedHostSystem(HostSystem system)
    : m_previous(hostSystem()) {
    setHostSystem(std::move(system));
}

ScopedHostSystem::ScopedHostSystem(HostOs os)
    : ScopedHostSystem(HostSystem{os, &HostSystem::processEnvironment}) {}

ScopedHostSystem::~ScopedHostSystem() {
    setHostSystem(m_previous);
}

QString hostOsName(HostOs os) {
    switch (os) {
    case HostOs::Windows:
        return QStringLiteral("Windows");
    case HostOs::MacOS:
        return QStringLiteral("macOS");
    case HostOs::Other:
        break;
    }
    return QStringLiteral("other");
}
