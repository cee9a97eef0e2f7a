#pragma once

#include <QColor>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QWidget>

// An indeterminate circular progress indicator: a rotating arc that grows and shrinks.
// Qt Widgets has none of its own.
//
// Waiting is kept cheap: a frame repaints the spinner's own pixels only (it paints what
// lies beneath it from a copy it keeps, so the widget beneath is not repainted with it), at most
// 30 frames a second, and none while it or its window is hidden or minimised; it goes on from the
// same frame when shown again.
class Spinner : public QWidget {
    Q_OBJECT
public:
    static constexpr int kFrameMs = 34; // at most 30 frames a second

    explicit Spinner(const QColor& color, int size, QWidget* parent = nullptr);

    QColor color() const { return m_color; }
    bool isSpinning() const { return m_timer.isActive(); }
    // How far the animation has gone, in milliseconds of turning; it stands still while stopped.
    int position() const { return m_positionMs; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watchParent();
    void paintBackdrop(QPainter& painter);

    QColor m_color;
    QTimer m_timer;
    int m_positionMs = 0;
    // What the parent draws beneath the spinner, kept until the parent paints again.
    QPixmap m_backdrop;
    bool m_backdropStale = true;
    bool m_renderingBackdrop = false;
    QPointer<QWidget> m_watchedParent;
};
