#include "platform/hostsystem.h"

#include "platform/devmode.h"

#include <QtGlobal>

namespace {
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
    system.environment = &HostSystem::processEnvironment;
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
