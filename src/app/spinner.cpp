#include "app/spinner.h"

#include "platform/devmode.h"

#include <QEvent>
#include <QPainter>

#include <cmath>
#include <cstdio>
#include <numbers>

namespace {
// The look, in milliseconds of turning: the head goes round once in kTurnMs and drifts on by a
// full turn in kDriftMs, while the arc grows and shrinks once in kBreathMs. kCycleMs is a multiple
// of all three, so wrapping there shows no jump.
constexpr double kTurnMs = 1440.0;
constexpr double kBreathMs = 2880.0;
constexpr double kDriftMs = 6400.0;
constexpr int kCycleMs = 57600;
constexpr double kStroke = 4.0;

// Developer builds say when the first spinner (the loading one) is drawn, for the benchmarks.
void reportFirstFrame() {
    static bool reported = false;
    if (reported) {
        return;
    }
    reported = true;
    if (developerSetting("VELMAR_REPORT_FIRST_FRAME")) {
        std::fprintf(stderr, "first frame\n");
        std::fflush(stderr);
    }
}
} // namespace

Spinner::Spinner(const QColor& color, int size, QWidget* parent)
    : QWidget(parent)
    , m_color(color) {
    setFixedSize(size, size);
    // Every pixel is painted here, so a frame repaints nothing beneath the spinner.
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_timer.setInterval(kFrameMs);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_positionMs = (m_positionMs + kFrameMs) % kCycleMs;
        // Painted at once: a frame scheduled for later would wake the event loop twice.
        repaint();
    });
    watchParent();
}

void Spinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_timer.start();
}

void Spinner::hideEvent(QHideEvent* event) {
    // Also sent when the window is hidden or minimised: nothing to animate while nobody sees it.
    m_timer.stop();
    QWidget::hideEvent(event);
}

bool Spinner::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::ParentChange:
        watchParent();
        m_backdropStale = true;
        break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
        m_backdropStale = true;
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

bool Spinner::eventFilter(QObject* watched, QEvent* event) {
    // The parent paints only when its look changes (hover, focus, a press): the kept copy of
    // what lies beneath the spinner is then out of date.
    if (watched == m_watchedParent && event->type() == QEvent::Paint && !m_renderingBackdrop) {
        m_backdropStale = true;
    }
    return QWidget::eventFilter(watched, event);
}

void Spinner::watchParent() {
    if (m_watchedParent == parentWidget()) {
        return;
    }
    if (m_watchedParent) {
        m_watchedParent->removeEventFilter(this);
    }
    m_watchedParent = parentWidget();
    if (m_watchedParent) {
        m_watchedParent->installEventFilter(this);
    }
}

void Spinner::paintBackdrop(QPainter& painter) {
    QWidget* parent = parentWidget();
    if (!parent) {
        painter.fillRect(rect(), palette().window());
        return;
    }
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    if (m_backdropStale || m_backdrop.size() != pixels || m_backdrop.devicePixelRatio() != ratio) {
        QPixmap backdrop(pixels);
        backdrop.setDevicePixelRatio(ratio);
        backdrop.fill(palette().color(QPalette::Window));
        // The parent alone, its background included: its children, this one among them, paint
        // over it anyway.
        m_renderingBackdrop = true;
        parent->render(&backdrop, QPoint(), QRegion(geometry()), QWidget::DrawWindowBackground);
        m_renderingBackdrop = false;
        m_backdrop = backdrop;
        m_backdropStale = false;
    }
    painter.drawPixmap(0, 0, m_backdrop);
}

void Spinner::paintEvent(QPaintEvent*) {
    reportFirstFrame();
    QPainter painter(this);
    paintBackdrop(painter);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(m_color, kStroke);
    pen.setCapStyle(Qt::SquareCap);
    painter.setPen(pen);
    const double inset = kStroke / 2.0;
    const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);

    // The arc's head turns steadily while its length breathes between short and long.
    const double t = m_positionMs;
    const double turn = std::fmod(t, kTurnMs) / kTurnMs;
    const double breath = t / kBreathMs * 2.0 * std::numbers::pi;
    const double span = 40.0 + 230.0 * (0.5 - 0.5 * std::cos(breath));
    const double start = -360.0 * turn - 360.0 * t / kDriftMs;
    // QPainter angles are in sixteenths of a degree, counter-clockwise; we spin clockwise.
    painter.drawArc(box, static_cast<int>(start * 16.0), static_cast<int>(-span * 16.0));
}
