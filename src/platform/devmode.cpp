#include "platform/devmode.h"

#include <QtGlobal>

std::optional<QString> developerSetting(const char* name) {
    if constexpr (!kDeveloperMode) {
        Q_UNUSED(name);
        return std::nullopt;
    } else {
        if (!qEnvironmentVariableIsSet(name) || qEnvironmentVariableIsEmpty(name)) {
            return std::nullopt;
        }
        return qEnvironmentVariable(name);
    }
}
