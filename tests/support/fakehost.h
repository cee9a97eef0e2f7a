#pragma once

#include "platform/hostsystem.h"

#include <QString>

#include <functional>
#include <map>
#include <optional>

namespace testing_support {

// A host system with the given OS whose environment holds exactly the given variables.
inline HostSystem fakeHost(HostOs os, std::map<QString, QString> variables) {
    return HostSystem{os, [variables](const QString& name) -> std::optional<QString> {
                          const auto it = variables.find(name);
                          if (it == variables.end()) {
                              return std::nullopt;
                          }
                          return it->second;
                      }};
}

// Acting as macOS with HOME the only variable set. `home` is asked at every lookup, so a fixture
// may pass a folder that is made after the host.
inline HostSystem macHostWithHome(std::function<QString()> home) {
    return HostSystem{HostOs::MacOS, [home](const QString& name) -> std::optional<QString> {
                          if (name == QLatin1String("HOME")) {
                              return home();
                          }
                          return std::nullopt;
                      }};
}

} // namespace testing_support
