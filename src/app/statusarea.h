#pragma once

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QWidget>

class MyAppSate;
class QProgressBar;
class QSpacerItem;
class StatusStream;

// The screen's one subscription to the status stream. Status areas come and go with every
// rebuild; the subscription is made when the first one is built and serves every later one.
class StatusFeed : public QObject {
    Q_OBJECT
public:
    explicit StatusFeed(StatusStream& stream, QObject* parent = nullptr);
    // Subscribes on the first call; later calls do nothing.
    void subscribe();
    // True once the first status event has been delivered.
    bool hasDelivered() const { return m_delivered; }

signals:
    // One status event was delivered; the current status area redraws.
    void delivered();

private:
    StatusStream& m_stream;
    bool m_subscribed = false;
    bool m_delivered = false;
};

// The bar's range, fine enough for a smooth bar on any window width.
inline constexpr int kStatusBarSteps = 1000;
// The bar's value for a percentage, clamped to the bar.
int statusBarValue(qint64 progress);
// The bar's width: 0.7 times the drawing area's.
int statusBarWidth(const QWidget* drawingArea);

// The status line. Text from outside (reason phrases, paths, addresses) is shown as plain text,
// wrapped inside the window and cut with an ellipsis after a few lines, so no text can widen the
// window or push the button out of it. text() keeps the whole line.
class StatusLabel : public QLabel {
    Q_OBJECT
public:
    StatusLabel();
    void setStatusText(const QString& text);
    void setAvailableWidth(int width);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refit();

    int m_width = 0;
    QString m_shown;
};

// The status area: empty until the first status event, then the label, the restart note (hidden
// while there is none), a gap of 8 and the bar (hidden while the status has no percentage). Label,
// note and bar are made once and updated in place on each delivery of the feed.
class StatusArea : public QWidget {
    Q_OBJECT
public:
    StatusArea(const MyAppSate& state, const StatusFeed& feed, const QWidget* drawingArea,
               StatusLabel* label, QProgressBar* bar);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();

    const MyAppSate& m_state;
    const StatusFeed& m_feed;
    QPointer<const QWidget> m_drawingArea;
    StatusLabel* m_label;
    StatusLabel* m_note;
    QProgressBar* m_bar;
    QSpacerItem* m_gap = nullptr;
};
