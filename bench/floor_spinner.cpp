// The floor for the waiting-spinner figure: a bare Qt Widgets window of the installer's size with
// one 48 px widget that draws an arc of the spinner's pen, 30 times a second, and nothing else:
// what any animation of that size and rate costs in Qt. Prints "floor spinning" on stderr once
// its first frame is painted.
//
//     velmar-bench-spinner

#include <QApplication>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cmath>
#include <cstdio>
#include <numbers>

namespace {

class Arc : public QWidget {
public:
    Arc() {
        setFixedSize(48, 48);
        setAttribute(Qt::WA_OpaquePaintEvent);
        m_timer.setInterval(34);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_ms += 34;
            repaint();
        });
        m_timer.start();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette().window());
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(Qt::black, 4.0);
        pen.setCapStyle(Qt::SquareCap);
        painter.setPen(pen);
        const double span =
            40.0 + 230.0 * (0.5 - 0.5 * std::cos(m_ms / 2880.0 * 2.0 * std::numbers::pi));
        painter.drawArc(QRectF(rect()).adjusted(2, 2, -2, -2), static_cast<int>(-m_ms * 0.3 * 16.0),
                        static_cast<int>(-span * 16.0));
        if (!m_reported) {
            m_reported = true;
            std::fprintf(stderr, "floor spinning\n");
            std::fflush(stderr);
        }
    }

private:
    QTimer m_timer;
    int m_ms = 0;
    bool m_reported = false;
};

} // namespace

int main(int argc, char** argv) {
#if !defined(Q_OS_WIN) && !defined(Q_OS_MACOS)
    // As the installer: frames go to the X server over the socket, not through shared memory.
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM")) {
        qputenv("QT_XCB_NO_MITSHM", "1");
    }
#endif
    QApplication app(argc, argv);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new Arc, 0, Qt::AlignCenter);
    window.resize(400, 600);
    window.show();
    return QApplication::exec();
}
