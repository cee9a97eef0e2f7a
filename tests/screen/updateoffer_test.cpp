// The update offer, and Repair in its place, on the window of 400 x 600: whatever the versions
// and the status say, the line stays inside the window and both buttons stay whole on screen, one
// above the other.
#include "app/myapp.h"
#include "core/myappsate.h"
#include "platform/version.h"
#include "screenfixture.h"

#include <QAccessible>

#include <gtest/gtest.h>

namespace {

using screentest::ScreenTest;

struct OfferLayoutCase {
    const char* name;
    QString installed;
    QString available;
    QString status; // empty: none yet
    QString note;
    // The registered release's files are missing: the damage line, and Repair when the manifest
    // offers that release or a newer one.
    bool damaged = false;
    friend void PrintTo(const OfferLayoutCase& c, std::ostream* os) { *os << c.name; }
};

class UpdateOfferLayout : public ScreenTest,
                          public ::testing::WithParamInterface<OfferLayoutCase> {};

TEST_P(UpdateOfferLayout, LineWrapsInsideAndBothButtonsFit) {
    SKIP_WITHOUT_FONTS();
    const OfferLayoutCase& c = GetParam();
    const int builds = app->buildCount();
    const std::partial_ordering order = compareVersions(c.installed, c.available);
    // First the installed screen without an offer: the offer (damage found by the check beside
    // the ready screen, say) comes into the room the column keeps for it.
    state()->setState([&] {
        state()->_isLoading = false;
        state()->_isInstalled = true;
        state()->plugin = Plugin("23.0.0", "Velmar", "com.velmar.ps", c.available);
        state()->_installedVersion = c.installed;
    });
    ASSERT_EVENTUALLY_TRUE(app->buildCount() > builds, 5000);
    settle();
    ASSERT_TRUE(find<QPushButton>("mainButton"));
    const QRect mainBefore = rectOf(find<QPushButton>("mainButton"));
    const int offerBuilds = app->buildCount();
    state()->setState([&] {
        state()->_isUpdateAvailable = order == std::partial_ordering::less;
        state()->_isSameRelease = order == std::partial_ordering::equivalent;
        if (c.damaged) {
            state()->_installationCheck.verdict = InstallationCheck::Verdict::Damaged;
        }
    });
    if (!c.status.isEmpty()) {
        // A failure: the longest status there is, with the link to the log folder under it.
        state()->showStatus(std::runtime_error(c.status.toStdString()), -1);
        state()->_restartNote = c.note;
    }
    ASSERT_EVENTUALLY_TRUE(app->buildCount() > offerBuilds, 5000);
    settle();
    testing_support::drainEvents();
    settle();

    auto* hint = find<QLabel>("hint");
    auto* line = find<QLabel>(c.damaged ? "damageLine" : "updateLine");
    const bool repairs =
        order != std::partial_ordering::greater && order != std::partial_ordering::unordered;
    // The button above the main one: Update, or Repair in its place.
    auto* update = find<QPushButton>(c.damaged ? "repairButton" : "updateButton");
    auto* main = find<QPushButton>("mainButton");
    auto* status = find<QWidget>("statusArea");
    ASSERT_TRUE(hint && line && main && status);
    ASSERT_EQ(update != nullptr, !c.damaged || repairs);
    EXPECT_FALSE(find<QLabel>(c.damaged ? "updateLine" : "damageLine"));

    const QString damage =
        QStringLiteral("The plug-in's files are missing or damaged, so Photoshop cannot load it.");
    const QString expected =
        !c.damaged ? QStringLiteral("Version %1 is installed. Version %2 is available.")
                         .arg(c.installed, c.available)
        : order == std::partial_ordering::less
            ? damage + QStringLiteral(" Repair installs the available version %1.").arg(c.available)
        : repairs ? damage
                  : damage + QStringLiteral(" Repair needs version %1, which is not offered: "
                                            "Uninstall, then Install version %2.")
                                 .arg(c.installed, c.available);
    EXPECT_EQ(line->text(), expected);
    EXPECT_EQ(line->textFormat(), Qt::PlainText);
    EXPECT_EQ(line->font().pixelSize(), 12) << "as the hint";
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(line);
    ASSERT_TRUE(face);
    EXPECT_EQ(face->role(), QAccessible::StaticText);
    EXPECT_EQ(face->text(QAccessible::Name), expected);

    // The window's size never changes: nothing may ask it for more room.
    EXPECT_EQ(app->size(), QSize(400, 600));
    const QRect frame(0, 0, 400, 600);
    for (const QWidget* w :
         {static_cast<const QWidget*>(line), static_cast<const QWidget*>(main)}) {
        EXPECT_TRUE(frame.contains(rectOf(w))) << w->objectName().toStdString();
    }
    EXPECT_GT(rectOf(line).top(), rectOf(hint).bottom()) << "under the hint";
    EXPECT_GE(rectOf(status).top(), rectOf(line).bottom());
    if (update) {
        EXPECT_TRUE(frame.contains(rectOf(update)));
        EXPECT_GE(rectOf(update).top(), rectOf(status).bottom()) << "under the status";
        EXPECT_EQ(rectOf(main).top() - rectOf(update).bottom() - 1, 8);
        EXPECT_EQ(update->minimumSize(), QSize(148, 48));
        EXPECT_EQ(update->text(), c.damaged ? "Repair" : "Update");
        QAccessibleInterface* button = QAccessible::queryAccessibleInterface(update);
        ASSERT_TRUE(button);
        EXPECT_EQ(button->text(QAccessible::Name), update->text());
        EXPECT_NEAR(rectOf(update).center().x(), frame.center().x(), 1);
    } else {
        EXPECT_GE(rectOf(main).top(), rectOf(status).bottom()) << "under the status";
    }
    EXPECT_EQ(main->text(), "Uninstall");
    EXPECT_NEAR(rectOf(main).center().x(), frame.center().x(), 1);
    if (c.status.isEmpty()) {
        EXPECT_EQ(rectOf(main), mainBefore) << "Uninstall stays where it was";
    }
    // Centred as a whole.
    EXPECT_NEAR(rectOf(find<QWidget>("appIcon")).top(), frame.height() - 1 - rectOf(main).bottom(),
                1);
}

const QString kLongVersion = QStringLiteral("1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20."
                                            "21.22.23.24.25.26.27.28.29.30.31.32.33.34.35.36");
const QString kLongError = QString(900, QLatin1Char('x'));

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateOfferLayout,
    ::testing::Values(OfferLayoutCase{"Short", "1.1.0", "1.2.0", {}, {}},
                      OfferLayoutCase{"LongVersions", kLongVersion, kLongVersion + ".1", {}, {}},
                      OfferLayoutCase{"LongVersionsUnderALongFailure", kLongVersion,
                                      kLongVersion + ".1", kLongError,
                                      QStringLiteral("Restart Photoshop to load the plug-in.")},
                      OfferLayoutCase{"Damaged", "1.2.0", "1.2.0", {}, {}, true},
                      OfferLayoutCase{"DamagedWithANewerReleaseUnderALongFailure",
                                      kLongVersion,
                                      kLongVersion + ".1",
                                      kLongError,
                                      {},
                                      true},
                      OfferLayoutCase{"DamagedWithoutItsReleaseUnderALongFailure",
                                      kLongVersion + ".1",
                                      kLongVersion,
                                      kLongError,
                                      {},
                                      true}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

} // namespace
