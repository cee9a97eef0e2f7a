// What waiting costs: the spinners' frames, and what a rebuilt screen keeps.

#include "app/myapp.h"
#include "app/spinner.h"
#include "core/myappsate.h"
#include "screenfixture.h"
#include "support/wait.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>

namespace {

using screentest::ScreenTest;

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget)
        : m_widget(widget) {
        widget->installEventFilter(this);
    }
    ~PaintCounter() override {
        if (m_widget) {
            m_widget->removeEventFilter(this);
        }
    }
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_widget && event->type() == QEvent::Paint) {
            ++count;
        }
        return false;
    }

private:
    QPointer<QWidget> m_widget;
};

void pauseFor(int ms) {
    QElapsedTimer clock;
    clock.start();
    testing_support::waitUntil([&] { return clock.elapsed() >= ms; }, ms + 1000);
}

// What the window shows, as the platform holds it (not a fresh rendering of the widgets).
QImage shown(QWidget* window) {
    return window->screen()
        ->grabWindow(window->winId())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

struct HideRow {
    const char* name;
    const char* spinner; // which of the two
    std::function<void(QWidget&)> hide;
    std::function<void(QWidget&)> show;
};

void PrintTo(const HideRow& row, std::ostream* out) {
    *out << row.name;
}

class SpinnerWhileHidden : public ScreenTest, public ::testing::WithParamInterface<HideRow> {};

TEST_P(SpinnerWhileHidden, StopsAndGoesOnFromTheSameFrame) {
    const HideRow& row = GetParam();
    const bool loading = QByteArray(row.spinner) == "loadingSpinner";
    setFlags(loading, false, !loading);
    auto* spinner = find<Spinner>(row.spinner);
    ASSERT_TRUE(spinner);
    ASSERT_TRUE(spinner->isSpinning());
    ASSERT_EVENTUALLY_TRUE(spinner->position() > 0, 5000);

    row.hide(*window);
    EXPECT_FALSE(spinner->isSpinning());
    const int stoppedAt = spinner->position();
    pauseFor(300);
    EXPECT_EQ(spinner->position(), stoppedAt) << "turned on while hidden";

    row.show(*window);
    EXPECT_EVENTUALLY_TRUE(spinner->isSpinning(), 5000);
    // It goes on from where it stood, not from the start or from where it would be by now.
    EXPECT_EQ(spinner->position(), stoppedAt);
    EXPECT_EVENTUALLY_TRUE(spinner->position() != stoppedAt, 5000);
}

INSTANTIATE_TEST_SUITE_P(
    Screen, SpinnerWhileHidden,
    ::testing::Values(HideRow{"LoadingSpinnerWindowHidden", "loadingSpinner",
                              [](QWidget& w) { w.hide(); }, [](QWidget& w) { w.show(); }},
                      HideRow{"LoadingSpinnerWindowMinimised", "loadingSpinner",
                              [](QWidget& w) { w.setWindowState(Qt::WindowMinimized); },
                              [](QWidget& w) { w.setWindowState(Qt::WindowNoState); }},
                      HideRow{"ButtonSpinnerWindowMinimised", "buttonSpinner",
                              [](QWidget& w) { w.setWindowState(Qt::WindowMinimized); },
                              [](QWidget& w) { w.setWindowState(Qt::WindowNoState); }}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(ScreenTest, SpinnerDrawsAtMostThirtyFramesASecond) {
    setFlags(true, false, false);
    auto* spinner = find<Spinner>("loadingSpinner");
    ASSERT_TRUE(spinner);
    ASSERT_TRUE(spinner->isSpinning());
    PaintCounter frames(spinner);
    QElapsedTimer clock;
    clock.start();
    pauseFor(1500);
    const double seconds = static_cast<double>(clock.elapsed()) / 1000.0;
    EXPECT_GT(frames.count, 0) << "not turning";
    // One frame of slack for where the count starts and ends.
    EXPECT_LE(frames.count, 30.0 * seconds + 1.0)
        << frames.count << " frames in " << seconds << " s";
}

// The button's pixels as the button alone draws them, without the spinner on it.
QImage buttonFace(QPushButton* button) {
    QPixmap face(button->size());
    face.fill(Qt::magenta);
    button->render(&face, QPoint(), QRegion(), QWidget::DrawWindowBackground);
    return face.toImage().convertToFormat(QImage::Format_RGB32);
}

// The spinner's corners, which its arc never reaches, show what lies beneath it.
void expectCornersShow(const QImage& screen, const QRect& spinnerOnScreen, const QImage& face,
                       const QPoint& buttonOnScreen, const char* when) {
    const QRect r = spinnerOnScreen;
    for (const QPoint& corner : {r.topLeft(), r.topRight(), r.bottomLeft(), r.bottomRight()}) {
        EXPECT_EQ(QColor(screen.pixel(corner)).name(),
                  QColor(face.pixel(corner - buttonOnScreen)).name())
            << when << ": corner " << corner.x() << "," << corner.y();
    }
}

TEST_F(ScreenTest, SpinnerFrameRepaintsOnlyTheSpinner) {
    setFlags(false, false, true);
    auto* button = find<QPushButton>("mainButton");
    ASSERT_TRUE(button);
    auto* spinner = button->findChild<Spinner*>("buttonSpinner");
    ASSERT_TRUE(spinner);
    const QPoint buttonOnScreen = button->mapTo(window.get(), QPoint(0, 0));
    const QRect spinnerOnScreen(spinner->mapTo(window.get(), QPoint(0, 0)), spinner->size());
    pauseFor(100);

    PaintCounter buttonPaints(button);
    PaintCounter spinnerPaints(spinner);
    const QImage before = shown(window.get());
    ASSERT_EVENTUALLY_TRUE(spinnerPaints.count >= 3, 5000);
    const QImage after = shown(window.get());

    EXPECT_EQ(buttonPaints.count, 0) << "the button was repainted with the spinner's frames";
    ASSERT_EQ(before.size(), after.size());
    int changedOutside = 0;
    int changedInside = 0;
    for (int y = 0; y < before.height(); ++y) {
        for (int x = 0; x < before.width(); ++x) {
            if (before.pixel(x, y) != after.pixel(x, y)) {
                ++(spinnerOnScreen.contains(x, y) ? changedInside : changedOutside);
            }
        }
    }
    EXPECT_EQ(changedOutside, 0);
    EXPECT_GT(changedInside, 0) << "the spinner did not turn";
    expectCornersShow(after, spinnerOnScreen, buttonFace(button), buttonOnScreen, "at rest");

    // The button's look changes (pressed): the spinner shows the new face beneath it.
    button->setDown(true);
    const int paintsBefore = spinnerPaints.count;
    ASSERT_EVENTUALLY_TRUE(spinnerPaints.count >= paintsBefore + 2, 5000);
    expectCornersShow(shown(window.get()), spinnerOnScreen, buttonFace(button), buttonOnScreen,
                      "pressed");
    button->setDown(false);
}

// Records the palette identity every main button is drawn with. Fusion keeps a button's drawing
// in the pixmap cache under that identity.
class PaletteRecorder : public QProxyStyle {
public:
    PaletteRecorder()
        : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element == PE_PanelButtonCommand && widget &&
            widget->objectName() == QStringLiteral("mainButton")) {
            keys->insert(option->palette.cacheKey());
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
    std::shared_ptr<QSet<qint64>> keys = std::make_shared<QSet<qint64>>();
};

class CyclesKeepNothing : public ScreenTest {
protected:
    void SetUp() override {
        previousStyle = QApplication::style()->name();
        auto* recorder = new PaletteRecorder;
        keys = recorder->keys;
        QApplication::setStyle(recorder);
        ScreenTest::SetUp();
    }
    void TearDown() override {
        ScreenTest::TearDown();
        QApplication::setStyle(QStyleFactory::create(previousStyle));
    }
    QString previousStyle;
    std::shared_ptr<QSet<qint64>> keys;
};

TEST_F(CyclesKeepNothing, RebuiltMainButtonsDrawFromOneCacheEntry) {
    // Two install and uninstall cycles' worth of buttons: Install, Installing, Uninstall.
    for (int cycle = 0; cycle < 2; ++cycle) {
        for (const auto& flags : {std::pair{false, false}, {false, true}, {true, false}}) {
            setFlags(false, flags.first, flags.second);
            auto* button = find<QPushButton>("mainButton");
            ASSERT_TRUE(button);
            button->repaint();
        }
    }
    // One identity, so each new button finds the drawings of the ones before it.
    EXPECT_EQ(keys->size(), 1);
}

} // namespace
