#pragma once

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QWidget>

class MyAppSate;
class QProgressBar;
class QPushButton;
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
    void setVisible(bool visible) override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refit();

    int m_width = 0;
    QString m_shown;
    bool m_fitPending = false;
};

// The status area: empty until the first status event, then the label, the restart note (hidden
// while there is none), a gap of 8 and the bar (hidden while the status has no percentage), and
// under a failure the link to the log folder. Label, note, bar and link are made once and updated
// in place on each delivery of the feed.
class StatusArea : public QWidget {
    Q_OBJECT
public:
    StatusArea(const MyAppSate& state, const StatusFeed& feed, const QWidget* drawingArea,
               StatusLabel* label, QProgressBar* bar);
    // Space above the label once there is one; none while the area is empty, so what stands
    // above it keeps its place until then.
    void setLeadingGap(int pixels);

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
    QPushButton* m_logLink;
    QSpacerItem* m_lead = nullptr;
    QSpacerItem* m_gap = nullptr;
    QSpacerItem* m_linkGap = nullptr;
    int m_leadingGap = 0;
};

// The text of the link under a failure.
inline const QString kOpenLogFolder = QStringLiteral("Open the log folder");

// Opens the log's folder in Finder or Explorer (made first when missing); false when there is no
// log folder or the system could not open it.
bool openLogFolder();
