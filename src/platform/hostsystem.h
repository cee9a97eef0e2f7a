#pragma once

#include <QString>

#include <functional>
#include <optional>

enum class HostOs { Windows, MacOS, Other };

// The running system as the host folders and plug-in paths see it. Tests swap it so the same code
// runs as Windows and as macOS on Linux.
struct HostSystem {
    HostOs os = HostOs::Other;
    // Absent when the variable is not set; an empty value is a value.
    std::function<std::optional<QString>(const QString&)> environment;

    std::optional<QString> env(const QString& name) const;

    // The real system: compile-time OS (overridable in developer mode) and the process environment;
    // on Windows APPDATA and LOCALAPPDATA are the account's known folders, whatever the variables
    // say (developer builds take a variable that is set).
    static HostSystem real();
    static std::optional<QString> processEnvironment(const QString& name);
};

const HostSystem& hostSystem();
void setHostSystem(HostSystem system);

// Restores the previous host system when it goes out of scope.
class ScopedHostSystem {
public:
    explicit ScopedHostSystem(HostSystem system);
    ScopedHostSystem(HostOs os); // process environment
    ~ScopedHostSystem();
    ScopedHostSystem(const ScopedHostSystem&) = delete;
    ScopedHostSystem& operator=(const ScopedHostSystem&) = delete;

private:
    HostSystem m_previous;
};

QString hostOsName(HostOs os);
