#pragma once

#include <qcoro/qcorotask.h>

#include <QPointF>
#include <QSizeF>

#include <optional>

// The primary display as the display information facility reports it, in logical pixels.
struct DisplayDescription {
    QSizeF size;
    std::optional<QPointF> visiblePosition;
    std::optional<QSizeF> visibleSize;
};

class DisplayInfo {
public:
    virtual ~DisplayInfo() = default;
    virtual QCoro::Task<DisplayDescription> primaryDisplay() = 0;
};

// Reads the primary screen from Qt; its available geometry is the visible area.
class QtDisplayInfo : public DisplayInfo {
public:
    QCoro::Task<DisplayDescription> primaryDisplay() override;
};
