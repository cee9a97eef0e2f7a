// "It installed, but it does not show up": the screen says when every Photoshop on the computer is
// older than the release needs, and nothing otherwise.

#include "installfixture.h"

#include "core/hostnote.h"
#include "support/hostlayout.h"
#include "support/standinhost.h"
#include "support/wait.h"

#include <QAccessible>

#include <vector>

namespace installtest {
namespace {

using testing_support::StandInExe;

QString noteFor(const QString& newest) {
    return QStringLiteral("This plug-in needs Photoshop 23.0.0 or later. The Photoshop on this "
                          "computer is %1.")
        .arg(newest);
}

// ---- the rule --------------------------------------------------------------------------------

struct RuleCase {
    const char* name;
    std::vector<const char*> versions; // "" for a copy of unknown version
    const char* minimum;
    const char* shownVersion; // nullptr: nothing is said
    friend void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.name; }
};

class HostVersionRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(HostVersionRule, SpeaksOnlyWhenEveryCopyIsKnownToBeOlder) {
    const RuleCase& c = GetParam();
    QList<InstalledHost> hosts;
    for (const char* version : c.versions) {
        InstalledHost host;
        host.path = QStringLiteral("/Applications/Adobe Photoshop/Adobe Photoshop.app");
        host.version.version = QString::fromLatin1(version);
        hosts.append(host);
    }
    const QString expected =
        c.shownVersion
            ? QStringLiteral("This plug-in needs Photoshop %1 or later. The Photoshop "
                             "on this computer is %2.")
                  .arg(QString::fromLatin1(c.minimum), QString::fromLatin1(c.shownVersion))
            : QString();
    EXPECT_EQ(hostVersionNote(hosts, QString::fromLatin1(c.minimum)), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostVersionRule,
    ::testing::Values(
        RuleCase{"NoneFound", {}, "23.0.0", nullptr},
        RuleCase{"OneOld", {"22.5.1"}, "23.0.0", "22.5.1"},
        RuleCase{"OneNew", {"24.1.0"}, "23.0.0", nullptr},
        RuleCase{"ExactlyTheMinimum", {"23.0"}, "23.0.0", nullptr},
        RuleCase{"OldAndNew", {"22.5.1", "24.1.0"}, "23.0.0", nullptr},
        RuleCase{"TwoOldTheNewestNamed", {"21.2.12", "22.5.1", "22.4"}, "23.0.0", "22.5.1"},
        RuleCase{"OldAndUnknown", {"22.5.1", ""}, "23.0.0", nullptr},
        RuleCase{"OldAndIncomparable", {"22.5.1", "23.0 beta"}, "23.0.0", nullptr},
        RuleCase{"IncomparableMinimum", {"22.5.1"}, "twenty-three", nullptr}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// ---- the screen, through start-up and the real search ----------------------------------------

struct ScreenCase {
    const char* name;
    HostOs os;
    // Below the test's root: Windows' %ProgramFiles% is "Program Files", macOS' /Applications
    // "Applications".
    std::vector<std::pair<QString, const char*>> bundles; // macOS: bundle path, version
    std::vector<std::pair<QString, StandInExe>> exes;     // Windows: Photoshop.exe path, stand-in
    const char* shownVersion;                             // nullptr: no line
    friend void PrintTo(const ScreenCase& c, std::ostream* out) { *out << c.name; }
};

const char* const kLongVersion = "22.5.1.20240615.1234.5678.9012"; // 30 characters

class HostVersionScreen : public InstallTest, public ::testing::WithParamInterface<ScreenCase> {
protected:
    HostVersionScreen()
        : acting(HostSystem{GetParam().os, [this](const QString& name) -> std::optional<QString> {
                                if (name == QLatin1String("HOME") ||
                                    name == QLatin1String("APPDATA")) {
                                    return home.path() + QLatin1Char('/');
                                }
                                if (name == QLatin1String("ProgramFiles")) {
                                    return root.path() + QStringLiteral("/Program Files");
                                }
                                if (name == QLatin1String("VELMAR_APPLICATIONS")) {
                                    return root.path() + QStringLiteral("/Applications");
                                }
                                if (name == QLatin1String("VELMAR_APP_PATHS_KEY")) {
                                    return QStringLiteral("Software\\Velmar Assistant tests\\none");
                                }
                                return std::nullopt;
                            }}) {}

    QTemporaryDir root;
    ScopedHostSystem acting;
};

TEST_P(HostVersionScreen, ShowsTheLineUnderTheHintOnlyForAnOldHost) {
    const ScreenCase& c = GetParam();
    testing_support::HostProcessesTurn turn;
    ASSERT_TRUE(turn.taken()) << "another test kept the host processes for two minutes";
    for (const auto& [path, version] : c.bundles) {
        ASSERT_TRUE(testing_support::writeBundle(root.path() + QLatin1Char('/') + path,
                                                 testing_support::xmlInfoPlist(version)));
    }
    for (const auto& [path, which] : c.exes) {
        if (!testing_support::standInExe(which)) {
            GTEST_SKIP() << testing_support::kNoStandInExe;
        }
        ASSERT_TRUE(testing_support::copyStandInExe(which, root.path() + QLatin1Char('/') + path));
    }
    serveManifest();
    // The ready screen never waits for the search: it is set up by the time the search ends.
    bool readyBeforeSearchEnded = false;
    int searches = 0;
    app = std::make_unique<MyApp>(MyApp::Start::RunStartup);
    QObject::connect(state(), &MyAppSate::hostCheckFinished, state(), [&] {
        readyBeforeSearchEnded = !state()->_isLoading && state()->plugin.has_value();
        ++searches;
    });
    app->resize(400, 600);
    app->show();
    ASSERT_TRUE(waitUntil([&] { return searches == 1 && !state()->_isLoading; }, kChainMs));
    EXPECT_TRUE(readyBeforeSearchEnded);
    settle();

    EXPECT_EQ(hintText(), kHintNotInstalled);
    EXPECT_EQ(buttonText(), QStringLiteral("Install")) << "installing stays possible";
    auto* note = find<QLabel>("hostVersionNote");
    if (!c.shownVersion) {
        EXPECT_FALSE(note) << note->text().toStdString();
        EXPECT_TRUE(mainLog(QtInfoMsg).contains(
            QStringLiteral("Photoshop's version: nothing to say against the minimum 23.0.0")));
        return;
    }
    ASSERT_TRUE(note) << mainLog(QtInfoMsg).join('\n').toStdString();
    const QString text = noteFor(QString::fromLatin1(c.shownVersion));
    EXPECT_EQ(note->text(), text);
    EXPECT_EQ(note->textFormat(), Qt::PlainText);
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(note);
    ASSERT_TRUE(face);
    EXPECT_EQ(face->text(QAccessible::Name), text);
    // Under the hint, above the button, whole and inside the window.
    auto* hint = find<QLabel>("hint");
    ASSERT_TRUE(hint && button());
    const auto rectOf = [this](const QWidget* w) {
        return QRect(w->mapTo(app.get(), QPoint()), w->size());
    };
    EXPECT_GE(rectOf(note).top(), rectOf(hint).bottom());
    EXPECT_LT(rectOf(note).bottom(), rectOf(button()).top());
    EXPECT_TRUE(app->rect().contains(rectOf(note)));
    EXPECT_TRUE(app->rect().contains(rectOf(button())));
    const QFontMetrics metrics(note->font());
    EXPECT_GE(note->height(), 2 * metrics.height()) << "the line wraps inside the window";
}

const QString kMacOld =
    QStringLiteral("Applications/Adobe Photoshop 2021/Adobe Photoshop 2021.app");
const QString kMacNew =
    QStringLiteral("Applications/Adobe Photoshop 2023/Adobe Photoshop 2023.app");
const QString kWinOld = QStringLiteral("Program Files/Adobe/Adobe Photoshop 2021/Photoshop.exe");
const QString kWinNew = QStringLiteral("Program Files/Adobe/Adobe Photoshop 2023/Photoshop.exe");

INSTANTIATE_TEST_SUITE_P(
    Table, HostVersionScreen,
    ::testing::Values(
        ScreenCase{"MacOld", HostOs::MacOS, {{kMacOld, "22.5.1"}}, {}, "22.5.1"},
        ScreenCase{"MacLongVersion", HostOs::MacOS, {{kMacOld, kLongVersion}}, {}, kLongVersion},
        ScreenCase{"MacNone", HostOs::MacOS, {}, {}, nullptr},
        ScreenCase{
            "MacOldAndNew", HostOs::MacOS, {{kMacOld, "22.5.1"}, {kMacNew, "24.1.0"}}, {}, nullptr},
        ScreenCase{"WinOld", HostOs::Windows, {}, {{kWinOld, StandInExe::Old}}, "22.5.1"},
        ScreenCase{"WinNone", HostOs::Windows, {}, {}, nullptr},
        ScreenCase{"WinOldAndUnreadable",
                   HostOs::Windows,
                   {},
                   {{kWinOld, StandInExe::Old}, {kWinNew, StandInExe::Unversioned}},
                   nullptr}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

} // namespace
} // namespace installtest
