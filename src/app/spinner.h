#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

// An indeterminate circular progress indicator: a rotating arc that grows and shrinks.
// Qt Widgets has none of its own.
class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(const QColor& color, int size, QWidget* parent = nullptr);

    QColor color() const { return m_color; }
    bool isSpinning() const { return m_timer.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QColor m_color;
    QTimer m_timer;
    int m_frame = 0;
};
