#include "platform/stop.h"

#include "platform/logging.h"

namespace stop {
namespace {
std::optional<QString>& reason() {
    static std::optional<QString> value;
    return value;
}
} // namespace

Notifier& notifier() {
    static Notifier instance;
    return instance;
}

void request(const QString& why) {
    if (reason()) {
        return;
    }
    reason() = why;
    qCWarning(lcMain).noquote() << QStringLiteral("Stopping: ") + why;
    emit notifier().requested();
}

std::optional<QString> requested() {
    return reason();
}

void throwIfRequested() {
    if (const std::optional<QString>& why = reason()) {
        throw StoppedError(*why);
    }
}

void resetForTests() {
    reason().reset();
}

} // namespace stop
