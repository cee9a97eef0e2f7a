#include "platform/errors.h"

QString errorText(const std::exception& error) {
    if (const auto* app = dynamic_cast<const AppError*>(&error)) {
        return app->message();
    }
    return QString::fromUtf8(error.what());
}
