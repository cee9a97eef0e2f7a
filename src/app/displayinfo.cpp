#include "app/displayinfo.h"

#include "platform/errors.h"

#include <QGuiApplication>
#include <QScreen>

QCoro::Task<DisplayDescription> QtDisplayInfo::primaryDisplay() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        throw AppError(QStringLiteral("No display is connected."));
    }
    const QRect visible = screen->availableGeometry();
    co_return DisplayDescription{QSizeF(screen->geometry().size()), QPointF(visible.topLeft()),
                                 QSizeF(visible.size())};
}
