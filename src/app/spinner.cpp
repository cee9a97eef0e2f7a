#include "app/spinner.h"

#include "platform/devmode.h"

#include <QPainter>

#include <cmath>
#include <cstdio>

namespace {
constexpr int kFrameMs = 16;
constexpr int kFramesPerTurn = 90; // about 1.4 s per rotation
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
    setAttribute(Qt::WA_TranslucentBackground);
    m_timer.setInterval(kFrameMs);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_frame = (m_frame + 1) % (kFramesPerTurn * 4);
        update();
    });
}

void Spinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_timer.start();
}

void Spinner::hideEvent(QHideEvent* event) {
    // Nothing to animate while nobody can see it.
    m_timer.stop();
    QWidget::hideEvent(event);
}

void Spinner::paintEvent(QPaintEvent*) {
    reportFirstFrame();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(m_color, kStroke);
    pen.setCapStyle(Qt::SquareCap);
    painter.setPen(pen);
    const double inset = kStroke / 2.0;
    const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);

    // The arc's head turns steadily while its length breathes between short and long.
    const double turn = static_cast<double>(m_frame % kFramesPerTurn) / kFramesPerTurn;
    const double phase = static_cast<double>(m_frame) / (kFramesPerTurn * 2.0) * 2.0 * M_PI;
    const double span = 40.0 + 230.0 * (0.5 - 0.5 * std::cos(phase));
    const double start = -360.0 * turn - static_cast<double>(m_frame) * 0.9;
    // QPainter angles are in sixteenths of a degree, counter-clockwise; we spin clockwise.
    painter.drawArc(box, static_cast<int>(start * 16.0), static_cast<int>(-span * 16.0));
}
