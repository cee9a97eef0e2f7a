#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

// An image scaled into a square box, keeping its aspect, and clipped to rounded corners.
class RoundedImage : public QWidget {
    Q_OBJECT
public:
    RoundedImage(const QString& resource, int size, double radius, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_resource;
    double m_radius;
};
