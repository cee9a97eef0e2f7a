// The floor for the time-to-first-frame figure: a bare Qt Widgets window of the installer's size.
// Prints "floor first frame" on stderr when its first frame is painted, like the installer's
// "first frame" under VELMAR_REPORT_FIRST_FRAME.
//
//     velmar-bench-frame

#include <QApplication>
#include <QWidget>

#include <cstdio>

namespace {

class BareWindow : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        if (!m_reported) {
            m_reported = true;
            std::fprintf(stderr, "floor first frame\n");
            std::fflush(stderr);
        }
    }

private:
    bool m_reported = false;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    BareWindow window;
    window.resize(400, 600);
    window.show();
    return QApplication::exec();
}
