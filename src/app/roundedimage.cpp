#include "app/roundedimage.h"

#include <QPainter>
#include <QPainterPath>

RoundedImage::RoundedImage(const QString& resource, int size, double radius, QWidget* parent)
    : QWidget(parent)
    , m_image(resource)
    , m_radius(radius) {
    setFixedSize(size, size);
}

void RoundedImage::paintEvent(QPaintEvent*) {
    if (m_image.isNull()) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    painter.setClipPath(clip);
    const QSizeF fitted = QSizeF(m_image.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    const QRectF target((width() - fitted.width()) / 2.0, (height() - fitted.height()) / 2.0,
                        fitted.width(), fitted.height());
    painter.drawImage(target, m_image);
}
