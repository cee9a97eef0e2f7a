#include "app/roundedimage.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>

namespace {

// The screen is rebuilt on every change of state, and decoding the image and scaling it smoothly
// took most of a rebuild: each image is decoded once and drawn once for each size and scale.
QImage decoded(const QString& resource) {
    static QHash<QString, QImage> images;
    auto found = images.constFind(resource);
    if (found == images.constEnd()) {
        found = images.insert(resource, QImage(resource));
    }
    return *found;
}

QImage drawn(const QString& resource, QSize size, double radius, qreal scale) {
    static QHash<QString, QImage> drawings;
    const QString key = QStringLiteral("%1|%2|%3|%4|%5")
                            .arg(resource)
                            .arg(size.width())
                            .arg(size.height())
                            .arg(radius)
                            .arg(scale);
    if (const auto found = drawings.constFind(key); found != drawings.constEnd()) {
        return *found;
    }
    const QImage source = decoded(resource);
    QImage canvas;
    if (!source.isNull()) {
        canvas = QImage(size * scale, QImage::Format_ARGB32_Premultiplied);
        canvas.setDevicePixelRatio(scale);
        canvas.fill(Qt::transparent);
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF box(QPointF(0, 0), QSizeF(size));
        QPainterPath clip;
        clip.addRoundedRect(box, radius, radius);
        painter.setClipPath(clip);
        const QSizeF fitted = QSizeF(source.size()).scaled(box.size(), Qt::KeepAspectRatio);
        const QRectF target((box.width() - fitted.width()) / 2.0,
                            (box.height() - fitted.height()) / 2.0, fitted.width(),
                            fitted.height());
        painter.drawImage(target, source);
    }
    drawings.insert(key, canvas);
    return canvas;
}

} // namespace

RoundedImage::RoundedImage(const QString& resource, int size, double radius, QWidget* parent)
    : QWidget(parent)
    , m_resource(resource)
    , m_radius(radius) {
    setFixedSize(size, size);
}

void RoundedImage::paintEvent(QPaintEvent*) {
    const QImage image = drawn(m_resource, size(), m_radius, devicePixelRatioF());
    if (image.isNull()) {
        return;
    }
    QPainter painter(this);
    painter.drawImage(QPointF(0, 0), image);
}
