// Which process is the host: a rule per system on paths, and the scan of the real process list.
#include "platform/hostprocess.h"

#include "support/logcapture.h"
#include "support/standinhost.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

// A path, the system whose rule is applied to it, and whether that rule must accept it.
struct PathCase {
    const char* name;
    HostOs os;
    QString path;
    bool host;
    friend void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }
};

class HostExecutable : public ::testing::TestWithParam<PathCase> {};

// The test creates none of these files and passes the system in, so the rules of both systems are
// checked wherever it runs.
TEST_P(HostExecutable, IsRecognisedByItsSystemsRule) {
    const PathCase& c = GetParam();
    EXPECT_EQ(isHostExecutable(c.path, c.os), c.host) << c.path.toStdString();
}

// Used three times: the macOS rule must accept it, while Windows and Other must refuse it. The two
// literals join into one path ending in "Adobe Photoshop 2024".
const QString kMacPs = QStringLiteral(
    "/Applications/Adobe Photoshop 2024/Adobe Photoshop 2024.app/Contents/MacOS/Adobe Photoshop "
    "2024");
// The counterpart for Windows, used in the same three ways.
const QString kWinPs =
    QStringLiteral("C:\\Program Files\\Adobe\\Adobe Photoshop 2024\\Photoshop.exe");

// Most refused paths differ from an accepted one in a single point. "C:\Photoshop.exe\helper.exe"
// has the right name on a folder but not on the file. The Windows path for Elements ends in the
// right file name and is refused for its folder. "Photoshop.exe.bak" and "NotPhotoshop.exe" show
// that the whole file name has to match, not just its beginning or end.
INSTANTIATE_TEST_SUITE_P(
    Table, HostExecutable,
    ::testing::Values(
        // macOS: an executable inside a bundle whose name begins with "Adobe Photoshop".
        PathCase{"MacYearBundle", HostOs::MacOS, kMacPs, true},
        PathCase{"MacPlainBundle", HostOs::MacOS,
                 "/Applications/Adobe Photoshop.app/Contents/MacOS/Adobe Photoshop", true},
        PathCase{"MacBetaBundle", HostOs::MacOS,
                 "/Applications/Adobe Photoshop (Beta)/Adobe Photoshop (Beta).app/Contents/MacOS/"
                 "Adobe Photoshop (Beta)",
                 true},
        PathCase{"MacSpacesAndAccents", HostOs::MacOS,
                 "/Users/Zoë Brontë/Applications/Adobe Photoshop 2025.app/Contents/MacOS/"
                 "Adobe Photoshop 2025",
                 true},
        // The default file system of macOS ignores case.
        PathCase{"MacBundleInOtherCase", HostOs::MacOS,
                 "/Applications/ADOBE PHOTOSHOP 2024.APP/Contents/MacOS/Adobe Photoshop 2024",
                 true},
        PathCase{"MacFolderMerelyNamedAdobePhotoshop", HostOs::MacOS,
                 "/Applications/Adobe Photoshop/Adobe Photoshop", false},
        PathCase{"MacUninstallerBesideTheBundle", HostOs::MacOS,
                 "/Applications/Adobe Photoshop 2024/Uninstall Adobe Photoshop 2024", false},
        PathCase{"MacBundleItself", HostOs::MacOS, "/Applications/Adobe Photoshop 2024.app", false},
        PathCase{"MacOtherAdobeBundle", HostOs::MacOS,
                 "/Applications/Adobe Illustrator 2024.app/Contents/MacOS/Adobe Illustrator",
                 false},
        // Photoshop Elements loads no UXP plug-ins.
        PathCase{"MacElements", HostOs::MacOS,
                 "/Applications/Adobe Photoshop Elements 2024/Adobe Photoshop Elements 2024.app/"
                 "Contents/MacOS/Adobe Photoshop Elements 2024",
                 false},
        PathCase{"MacElementsInOtherCase", HostOs::MacOS,
                 "/Applications/adobe photoshop elements 2024.app/Contents/MacOS/PSE", false},
        PathCase{"MacSeesNoWindowsHost", HostOs::MacOS, kWinPs, false},
        // Windows: an executable named Photoshop.exe, in any case and any folder.
        PathCase{"WinProgramFiles", HostOs::Windows, kWinPs, true},
        PathCase{"WinUpperCaseExtension", HostOs::Windows, "D:\\Tools\\PS\\photoshop.EXE", true},
        PathCase{"WinSpacesAndAccents", HostOs::Windows,
                 "C:\\Users\\Zoë Brontë\\Mes Applis Été\\Photoshop.exe", true},
        PathCase{"WinForwardSlashes", HostOs::Windows, "/home/dev/Adobe Photoshop/Photoshop.exe",
                 true},
        PathCase{"WinLongerName", HostOs::Windows,
                 "C:\\Program Files\\Adobe\\Adobe Photoshop 2024\\NotPhotoshop.exe", false},
        PathCase{"WinOtherExtension", HostOs::Windows,
                 "C:\\Program Files\\Adobe\\Adobe Photoshop 2024\\Photoshop.exe.bak", false},
        PathCase{"WinFolderMerelyNamedPhotoshopExe", HostOs::Windows,
                 "C:\\Photoshop.exe\\helper.exe", false},
        PathCase{"WinElements", HostOs::Windows,
                 "C:\\Program Files\\Adobe\\Photoshop Elements 2024\\Photoshop.exe", false},
        PathCase{"WinSeesNoMacHost", HostOs::Windows, kMacPs, false},
        PathCase{"WinEmpty", HostOs::Windows, "", false},
        // No other system has Photoshop.
        PathCase{"OtherWindowsPath", HostOs::Other, kWinPs, false},
        PathCase{"OtherMacPath", HostOs::Other, kMacPs, false}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// ---- the real process list -------------------------------------------------------------------

struct ScanCase {
    const char* name;
    HostOs os;
    QString relativePath;
    friend void PrintTo(const ScanCase& c, std::ostream* out) { *out << c.name; }
};

class HostScan : public ::testing::TestWithParam<ScanCase> {};

// Starts a real process and asks three times: for its own system, for the other system, and again
// after it has stopped. The log lines are then checked in that order.
TEST_P(HostScan, FindsAStandInWhileItRunsAndOnlyForItsSystem) {
    const ScanCase& c = GetParam();
    // The table holds only MacOS and Windows, so swapping the two is enough.
    const HostOs otherOs = c.os == HostOs::MacOS ? HostOs::Windows : HostOs::MacOS;
    testing_support::HostProcessesTurn turn;
    ASSERT_TRUE(turn.taken()) << "another test kept the host processes for two minutes";
    // Set up before the first scan, so that the lines of all three scans are caught.
    LogCapture log;
    testing_support::StandInHost standIn(c.relativePath);
    if (!standIn.problem().isEmpty()) {
        GTEST_SKIP() << standIn.problem().toStdString();
    }

    EXPECT_TRUE(isHostRunning(c.os));
    // The process still runs during this call, so the answer must come from the rule for the path
    // and not from an empty process list.
    EXPECT_FALSE(isHostRunning(otherOs));
    // The next scan follows at once, so the process has to be gone from the list by the time
    // stop() returns.
    standIn.stop();
    EXPECT_FALSE(isHostRunning(c.os));

    const QStringList said = log.messages(QStringLiteral("main"), QtInfoMsg);
    // One line for each of the three scans. Fatal, because the entries are then read by index.
    ASSERT_EQ(said.size(), 3) << said.join('\n').toStdString();
    EXPECT_TRUE(said[0].startsWith("Photoshop is running (" + standIn.path() + "): "))
        << said[0].toStdString();
    // said[1] belongs to the scan for the other system and is only counted; said[2] is the one
    // made after the stop.
    EXPECT_TRUE(said[2].startsWith("Photoshop is not running: ")) << said[2].toStdString();
    EXPECT_TRUE(said[2].contains(" processes looked at, ")) << said[2].toStdString();
    EXPECT_TRUE(said[2].endsWith(" ms")) << said[2].toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostScan,
    ::testing::Values(ScanCase{"MacOS", HostOs::MacOS, testing_support::kMacHostPath},
                      ScanCase{"Windows", HostOs::Windows, testing_support::kWindowsHostPath}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

} // namespace
