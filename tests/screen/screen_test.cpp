#include "app/myapp.h"
#include "app/roundedimage.h"
#include "app/spinner.h"
#include "core/myappsate.h"
#include "screenfixture.h"
#include "support/logcapture.h"
#include "support/wait.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace {

using screentest::ScreenTest;

struct ScreenRow {
    const char* name;
    bool loading;
    bool installed;
    bool installing;
    const char* hint;   // nullptr: the loading screen
    const char* button; // nullptr: the white spinner
    friend void PrintTo(const ScreenRow& c, std::ostream* out) { *out << c.name; }
};

class ScreenTable : public ScreenTest, public ::testing::WithParamInterface<ScreenRow> {};

TEST_P(ScreenTable, ShowsTheRowsContent) {
    const ScreenRow& row = GetParam();
    LogCapture log;
    setFlags(row.loading, row.installed, row.installing);

    if (!row.hint) {
        auto* spinner = find<Spinner>("loadingSpinner");
        ASSERT_TRUE(spinner);
        EXPECT_EQ(spinner->size(), QSize(48, 48));
        EXPECT_EQ(spinner->color(), QColor(Qt::black));
        EXPECT_TRUE(spinner->isSpinning());
        EXPECT_EQ(rectOf(spinner).center(), app->rect().center());
        EXPECT_FALSE(find<QWidget>("appIcon"));
        EXPECT_FALSE(find<QPushButton>("mainButton"));
        // Empty until start-up, should it stop, says why under the spinner.
        auto* area = find<QWidget>("statusArea");
        ASSERT_TRUE(area);
        EXPECT_EQ(area->height(), 0);
        return;
    }

    auto* icon = find<QWidget>("appIcon");
    auto* title = find<QLabel>("title");
    auto* hint = find<QLabel>("hint");
    auto* status = find<QWidget>("statusArea");
    auto* button = find<QPushButton>("mainButton");
    ASSERT_TRUE(icon && title && hint && status && button);
    EXPECT_FALSE(find<QWidget>("loadingSpinner"));

    EXPECT_EQ(icon->size(), QSize(96, 96));
    EXPECT_EQ(title->text(), "Velmar Assistant");
    EXPECT_EQ(title->height(), 32);
    EXPECT_EQ(hint->text(), QString::fromUtf8(row.hint));
    EXPECT_EQ(hint->font().pixelSize(), 12);
    EXPECT_GE(button->width(), 148);
    EXPECT_GE(button->height(), 48);
    EXPECT_EQ(button->minimumSize(), QSize(148, 48));
    EXPECT_TRUE(button->isEnabled());

    // The column: gaps of 16, 8, 148 and 16; an empty status area takes no space.
    EXPECT_EQ(status->height(), 0);
    EXPECT_EQ(rectOf(title).top() - rectOf(icon).bottom() - 1, 16);
    EXPECT_EQ(rectOf(hint).top() - rectOf(title).bottom() - 1, 8);
    EXPECT_EQ(rectOf(status).top() - rectOf(hint).bottom() - 1, 148);
    EXPECT_EQ(rectOf(button).top() - rectOf(status).top(), 16);
    // Centred both ways.
    for (const QWidget* w : {icon, static_cast<QWidget*>(title), static_cast<QWidget*>(hint),
                             static_cast<QWidget*>(button)}) {
        EXPECT_NEAR(rectOf(w).center().x(), app->rect().center().x(), 1);
    }
    const int top = rectOf(icon).top();
    const int bottom = rectOf(button).bottom();
    EXPECT_NEAR(top, app->height() - 1 - bottom, 1);

    auto* spinner = button->findChild<Spinner*>("buttonSpinner");
    if (row.button) {
        EXPECT_EQ(button->text(), QString::fromUtf8(row.button));
        EXPECT_FALSE(spinner);
    } else {
        EXPECT_TRUE(button->text().isEmpty());
        ASSERT_TRUE(spinner);
        EXPECT_EQ(spinner->size(), QSize(24, 24));
        EXPECT_EQ(spinner->color(), QColor(Qt::white));
        EXPECT_EQ(rectOf(spinner).center(), rectOf(button).center());
    }
    const QString diagnostic =
        QStringLiteral("Download button, _isInstalling = ") + (row.installing ? "true" : "false");
    EXPECT_TRUE(log.messages("main", QtDebugMsg).contains(diagnostic))
        << log.messages("main").join(" | ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Screen, ScreenTable,
    ::testing::Values(ScreenRow{"Loading", true, false, false, nullptr, nullptr},
                      ScreenRow{"LoadingInstalled", true, true, false, nullptr, nullptr},
                      ScreenRow{"Install", false, false, false,
                                "We recommend you install Adobe Photoshop 2022-2023", "Install"},
                      ScreenRow{"Installing", false, false, true,
                                "We recommend you install Adobe Photoshop 2022-2023", nullptr},
                      ScreenRow{"Uninstall", false, true, false, "You have installed the PS plugin",
                                "Uninstall"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

struct StatusCase {
    const char* name;
    qint64 progress;
    const char* label;
    int barWidth;       // in a 400-wide drawing area
    double barFraction; // ignored without bar
    friend void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }
};

class StatusArea : public ScreenTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusArea, ShowsLabelAndBar) {
    SKIP_WITHOUT_FONTS();
    const StatusCase& c = GetParam();
    state()->showStatus(QStringLiteral("Downloading plugin package..."), c.progress);
    EXPECT_EVENTUALLY_EQ(labelText(), QString::fromUtf8(c.label), 5000);
    settle();

    auto* area = find<QWidget>("statusArea");
    auto* label = find<QLabel>("statusLabel");
    auto* bar = find<QProgressBar>("statusBar");
    ASSERT_TRUE(area && label && bar);
    EXPECT_FALSE(bar->isTextVisible());
    if (c.barWidth == 0) {
        // No bar; the gap of 8 below the label stays.
        EXPECT_FALSE(bar->isVisible());
        EXPECT_EQ(rectOf(area).bottom() - rectOf(label).bottom(), 8);
    } else {
        EXPECT_TRUE(bar->isVisible());
        EXPECT_EQ(bar->width(), c.barWidth);
        EXPECT_EQ(rectOf(bar).top() - rectOf(label).bottom() - 1, 8);
        EXPECT_DOUBLE_EQ(static_cast<double>(bar->value() - bar->minimum()) /
                             (bar->maximum() - bar->minimum()),
                         c.barFraction);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Screen, StatusArea,
    ::testing::Values(StatusCase{"NoPercentage", -1, "Downloading plugin package...", 0, 0},
                      StatusCase{"AnyNegative", -7, "Downloading plugin package...", 0, 0},
                      StatusCase{"Zero", 0, "Downloading plugin package... 0%", 280, 0.0},
                      StatusCase{"FortyTwo", 42, "Downloading plugin package... 42%", 280, 0.42},
                      StatusCase{"AboveHundredFillsTheBar", 250,
                                 "Downloading plugin package... 250%", 280, 1.0}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(ScreenTest, BarFollowsTheWindowWidth) {
    SKIP_WITHOUT_FONTS();
    state()->showStatus(QStringLiteral("Downloading plugin package..."), 42);
    ASSERT_EVENTUALLY_EQ(labelText(), "Downloading plugin package... 42%", 5000);
    EXPECT_EQ(find<QWidget>("statusBar")->width(), 280);

    window->resize(600, 600);
    EXPECT_EVENTUALLY_TRUE(find<QWidget>("statusBar") && find<QWidget>("statusBar")->width() == 420,
                           5000);
    EXPECT_EQ(labelText(), "Downloading plugin package... 42%");
}

TEST_F(ScreenTest, FirstStatusGrowsTheAreaAndMovesTheColumnUpByHalf) {
    auto* status = find<QWidget>("statusArea");
    const int iconTop = rectOf(find<QWidget>("appIcon")).top();
    ASSERT_EQ(status->height(), 0);

    state()->showStatus(QStringLiteral("Installing plugin..."), -1);
    EXPECT_EQ(status->height(), 0) << "delivery must wait for a later turn";
    EXPECT_EVENTUALLY_TRUE(
        status->height() > 0 && rectOf(find<QWidget>("appIcon")).top() != iconTop, 5000);
    EXPECT_NEAR(iconTop - rectOf(find<QWidget>("appIcon")).top(), status->height() / 2.0, 1.0);
}

TEST_F(ScreenTest, MainButtonHasKeyboardFocusAndKeysPressIt) {
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    for (const bool installed : {false, true}) {
        setFlags(false, installed, false);
        auto* button = find<QPushButton>("mainButton");
        ASSERT_TRUE(button);
        EXPECT_EVENTUALLY_TRUE(button->hasFocus(), 5000);
        QSignalSpy clicks(button, &QPushButton::clicked);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
        EXPECT_EQ(clicks.count(), 3);
    }
}

TEST_F(ScreenTest, StateChangesInOneTurnGiveOneRebuildThatSeesAll) {
    QSignalSpy rebuilds(state(), &MyAppSate::rebuildRequested);
    state()->setState([&] { state()->_isLoading = true; });
    state()->setState([&] { state()->_isLoading = false; });
    state()->setState([&] { state()->_isInstalled = true; });
    EXPECT_TRUE(state()->_isInstalled) << "the action runs at once";
    EXPECT_EQ(rebuilds.count(), 0) << "the rebuild waits for a later turn";
    EXPECT_EVENTUALLY_EQ(rebuilds.count(), 1, 5000);
    settle();
    EXPECT_EQ(rebuilds.count(), 1);
    EXPECT_EQ(find<QPushButton>("mainButton")->text(), "Uninstall");
}

// Statuses interleaved with flag changes and resizes: each reaches the screen exactly once.
TEST_F(ScreenTest, NoStatusLostOrDoubledAcrossRebuilds) {
    SKIP_WITHOUT_FONTS();
    QSignalSpy deliveries(app, &MyApp::statusDelivered);
    const int steps = 6;
    for (int i = 1; i <= steps; ++i) {
        state()->showStatus(QStringLiteral("step %1").arg(i), i * 10);
        if (i % 2) {
            state()->setState([&] {
                state()->_operation = state()->isInstalling() ? MyAppSate::Operation::None
                                                              : MyAppSate::Operation::Install;
            });
        } else {
            window->resize(400 + i * 10, 600);
        }
        EXPECT_EVENTUALLY_EQ(deliveries.count(), i, 5000);
        settle();
        EXPECT_EQ(labelText(), QStringLiteral("step %1 %2%").arg(i).arg(i * 10));
    }
    bool later = false;
    QTimer::singleShot(20, [&] { later = true; });
    EXPECT_EVENTUALLY_TRUE(later, 5000);
    EXPECT_EQ(deliveries.count(), steps);
    EXPECT_GE(app->buildCount(), steps);
}

class StatusChannel : public ::testing::Test {
protected:
    struct Seen {
        const InstalltionStatus* record;
        QString message;
        qint64 progress;
    };
    MyAppSate state;
    QList<Seen> seen;

    void listen() {
        ASSERT_TRUE(state._statusController.listen([this](const InstalltionStatus& s) {
            seen.append({&s, s.message, s.progress});
        }));
    }
};

TEST_F(StatusChannel, StartsEmptyAndTwoStatusesInOneTurnBothShowTheSecond) {
    EXPECT_EQ(state._status.message, "");
    EXPECT_EQ(state._status.progress, 0);
    EXPECT_FALSE(state.isInstalling() || state._isLoading || state._isInstalled);
    listen();
    state.showStatus(QStringLiteral("first"), 10);
    state.showStatus(QStringLiteral("second"), 20);
    EXPECT_TRUE(seen.isEmpty()) << "delivery must wait for a later turn";
    EXPECT_EVENTUALLY_EQ(seen.size(), 2, 5000);
    for (const Seen& s : seen) {
        EXPECT_EQ(s.record, &state._status);
        EXPECT_EQ(s.message, "second");
        EXPECT_EQ(s.progress, 20);
    }
}

TEST_F(StatusChannel, ErrorsArePublishedAsTheirText) {
    listen();
    state.showStatus(std::runtime_error("Connection refused"), -1);
    EXPECT_EVENTUALLY_EQ(seen.size(), 1, 5000);
    EXPECT_EQ(seen[0].message, "Connection refused");
    EXPECT_EQ(seen[0].progress, -1);
}

TEST_F(StatusChannel, HoldsEventsUntilTheOneListenerSubscribes) {
    state.showStatus(QStringLiteral("a"), 1);
    QCoreApplication::processEvents();
    state.showStatus(QStringLiteral("b"), 2);
    QCoreApplication::processEvents();
    listen();
    EXPECT_TRUE(seen.isEmpty());
    state.showStatus(QStringLiteral("c"), 3);
    EXPECT_EVENTUALLY_EQ(seen.size(), 3, 5000);
    EXPECT_FALSE(state._statusController.listen([](const InstalltionStatus&) {}));
    bool later = false;
    QTimer::singleShot(20, [&] { later = true; });
    EXPECT_EVENTUALLY_TRUE(later, 5000);
    EXPECT_EQ(seen.size(), 3);
}

} // namespace

namespace {

// The icon as it must look: the image fitted into the box and clipped to rounded corners.
QImage expectedIcon(const QString& resource, int size, double radius) {
    const QImage source(resource);
    QImage canvas(size, size, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, size, size), radius, radius);
    painter.setClipPath(clip);
    painter.drawImage(QRectF(0, 0, size, size), source);
    return canvas;
}

QImage grabbed(QWidget& widget) {
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

int largestDifference(const QImage& a, const QImage& b) {
    int largest = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = a.pixelColor(x, y);
            const QColor q = b.pixelColor(x, y);
            largest = std::max({largest, std::abs(p.red() - q.red()),
                                std::abs(p.green() - q.green()), std::abs(p.blue() - q.blue())});
        }
    }
    return largest;
}

} // namespace

// The icon is drawn once per size and reused by every rebuild; each size must still get its own
// drawing, whichever is made first.
TEST(RoundedImageTest, EachSizeLooksAsDrawnFromTheImage) {
    const QString resource = QStringLiteral(":/assets/app_icon.png");
    ASSERT_FALSE(QImage(resource).isNull());
    for (const int size : {96, 40, 96}) {
        RoundedImage icon(resource, size, 8.0);
        const QImage got = grabbed(icon);
        const QImage want = expectedIcon(resource, size, 8.0);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_LE(largestDifference(got, want), 2) << "size " << size;
        // The corner lies outside the rounding: the background shows there.
        EXPECT_EQ(got.pixelColor(0, 0), QColor(Qt::white)) << "size " << size;
    }
}
