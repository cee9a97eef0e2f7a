// Which Photoshop this computer has: the real search through layouts of each system, below a
// temporary folder, with real version resources and real Info.plist files.
#include "platform/hostinstalls.h"

#include "support/fakehost.h"
#include "support/hostlayout.h"
#include "support/logcapture.h"
#include "support/standinhost.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <vector>

#if !defined(Q_OS_WIN)
#include <sys/stat.h>
#endif

#if defined(Q_OS_WIN)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace {

using testing_support::StandInExe;

// One thing placed below the layout's root.
struct Item {
    // The kind decides which other fields place() reads: exe for Exe, bytes for Bytes and for the
    // version of a Bundle. Folder, BinaryBundle and Pipe need the path alone.
    enum Kind { Exe, Bytes, Folder, Bundle, BinaryBundle, Pipe } kind;
    QString path;
    StandInExe exe = StandInExe::Old; // Exe
    QByteArray bytes = {};            // Bytes; Bundle: the version
};

// A copy the search must report: its path below the root and its version ("" for unknown).
struct Expected {
    // Written with forward slashes on every system, because the test turns native separators back
    // before it compares.
    QString path;
    QString version;
};

// One layout and what the search must make of it. The found list is compared index by index, so
// its order is part of the expectation. PrintTo makes a failure show the case name instead of the
// raw bytes of the struct.
struct LayoutCase {
    const char* name;
    HostOs os;
    std::vector<Item> items;
    std::vector<Expected> found;
    friend void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }
};

// Windows: %ProgramFiles% is <root>/Program Files. macOS: /Applications is <root>/Applications
// and HOME is <root>/home.
const QString kPs = QStringLiteral("Program Files/Adobe/");
// Both macOS prefixes end with a slash, so a case appends the folder name directly: kApps +
// "Safari" is "Applications/Safari".
const QString kApps = QStringLiteral("Applications/");
const QString kHomeApps = QStringLiteral("home/Applications/");

// Leaves bytes at its empty default, which place() does not read for an Exe.
Item exe(const QString& path, StandInExe which) {
    return Item{Item::Exe, path, which};
}
// The fields are filled by position, so a StandInExe has to be given to reach bytes. Its value has
// no effect on a bundle.
Item bundle(const QString& path, const char* version) {
    return Item{Item::Bundle, path, StandInExe::Old, QByteArray(version)};
}

// Builds each layout in its own temporary folder and gives the search an environment that points
// there. The turn is declared before the folder, so it is taken first and given back last, after
// the folder has been removed.
class HostLayouts : public ::testing::TestWithParam<LayoutCase> {
protected:
    // A fatal failure here keeps the test body from running, so no search is made without the turn
    // or without a usable folder.
    void SetUp() override {
        // A stand-in host that another test runs would be found as the running copy.
        ASSERT_TRUE(turn.taken()) << "another test kept the host processes for two minutes";
        // Without a valid root, at() would build paths from an empty prefix, and they would begin
        // at the top of the file system.
        ASSERT_TRUE(root.isValid());
    }

    // Accepts a relative path with or without a trailing slash and keeps it as it is; the log
    // check below relies on that for kApps.
    QString at(const QString& relative) const { return root.path() + QLatin1Char('/') + relative; }

    // Builds the items; false with `skip` set when this build cannot.
    bool place(const std::vector<Item>& items, QString& skip) {
        // The items are made in the order listed, which need not be the order in which the search
        // reports them.
        for (const Item& item : items) {
            const QString path = at(item.path);
            bool ok = false;
            switch (item.kind) {
            case Item::Exe:
                if (!testing_support::standInExe(item.exe)) {
                    skip = QString::fromLatin1(testing_support::kNoStandInExe);
                    return false;
                }
                ok = testing_support::copyStandInExe(item.exe, path);
                break;
            case Item::Bytes:
                // The bytes go in as they are, which lets a case place a broken program or a
                // broken property list under a name the search looks for.
                ok = testing_support::writeBytes(path, item.bytes);
                break;
            case Item::Folder:
                // mkpath also makes the missing parents and succeeds when the folder is already
                // there. That is how a case can give a folder the name of a program or a bundle
                // without its contents.
                ok = QDir().mkpath(path);
                break;
            case Item::Bundle:
                // Here the bytes are the version text, and xmlInfoPlist wraps it into a property
                // list. A damaged list is placed as Bytes at the full Contents/Info.plist path
                // instead.
                ok = testing_support::writeBundle(
                    path, testing_support::xmlInfoPlist(QString::fromUtf8(item.bytes)));
                break;
            case Item::BinaryBundle:
                ok = testing_support::writeBundle(path, testing_support::binaryInfoPlist());
                break;
            case Item::Pipe:
#if defined(Q_OS_WIN)
                skip = QStringLiteral("Windows has no named pipes in its file system");
                return false;
#else
                // mkfifo makes no parent folders, so they come first. Opening a pipe for reading
                // normally blocks until something writes to it, so a search that simply opened
                // this Info.plist would hang the test.
                ok = QDir().mkpath(QFileInfo(path).path()) &&
                     ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
                break;
#endif
            }
            // Not fatal: the remaining items are still placed and the search still runs, but the
            // case is already marked as failed with the path that could not be made.
            EXPECT_TRUE(ok) << "cannot make " << path.toStdString();
        }
        // Also reached when an item could not be made; false is kept for the cases that are to be
        // skipped.
        return true;
    }

    // Sets the variables of both systems in every case and lets os decide which rules apply. Since
    // the system is faked, the Windows layouts can be searched on a Mac and the other way round.
    HostSearchPlaces places(HostOs os) const {
        return hostSearchPlaces(testing_support::fakeHost(
            os, {{QStringLiteral("ProgramFiles"), at(QStringLiteral("Program Files"))},
                 {QStringLiteral("HOME"), at(QStringLiteral("home"))},
                 {QStringLiteral("VELMAR_APPLICATIONS"), at(QStringLiteral("Applications"))},
                 // Never the real registration of a developer's own Photoshop.
                 {QStringLiteral("VELMAR_APP_PATHS_KEY"),
                  QStringLiteral("Software\\Velmar Assistant tests\\none")}}));
    }

    // Held for the whole test, because the search also looks at running processes and not just at
    // the folders below root.
    testing_support::HostProcessesTurn turn;
    QTemporaryDir root;
};

// Runs the search on one layout, then checks the copies, their order and versions, and the log
// lines written about them.
TEST_P(HostLayouts, FindsEachCopyOnceWithItsVersion) {
    const LayoutCase& c = GetParam();
    QString skip;
    // The skip has to be issued here, since GTEST_SKIP returns only from the function it stands
    // in.
    if (!place(c.items, skip)) {
        GTEST_SKIP() << skip.toStdString();
    }
    // Has to exist before logHostSearch runs, as the messages are read back from it further down.
    LogCapture log;
    const HostSearch search = findInstalledHosts(places(c.os));
    logHostSearch(search);

    std::vector<Expected> found;
    for (const InstalledHost& host : search.hosts) {
        // Brings a reported path into the form of the table: "<root>\Program
        // Files\Adobe\X\Photoshop.exe" becomes "Program Files/Adobe/X/Photoshop.exe".
        found.push_back({QDir(root.path()).relativeFilePath(QDir::fromNativeSeparators(host.path)),
                         host.version.version});
        // Exactly one of the two texts is filled: a copy has a version, or it has a problem that
        // says why the version is unknown.
        EXPECT_EQ(host.version.problem.isEmpty(), !host.version.version.isEmpty())
            << host.path.toStdString() << ": " << host.version.problem.toStdString();
    }
    // Fatal, because the loop below indexes the expected list with the size of the found one. On a
    // mismatch the places looked at are printed.
    ASSERT_EQ(found.size(), c.found.size()) << search.lookedAt.join('\n').toStdString();
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].path, c.found[i].path);
        EXPECT_EQ(found[i].version, c.found[i].version) << found[i].path.toStdString();
    }

    // The log names the places, each copy and the time taken.
    const QStringList said = log.messages(QStringLiteral("main"), QtInfoMsg);
    // One line for the places, one for each copy and one for the total: two copies make four
    // lines, and an empty layout still makes two. Fatal, because first() and last() need a list
    // that is not empty.
    ASSERT_EQ(said.size(), static_cast<qsizetype>(found.size()) + 2)
        << said.join('\n').toStdString();
    EXPECT_TRUE(said.first().startsWith(QStringLiteral("Looked for Photoshop: ")))
        << said.first().toStdString();
    // The log shows native separators, so the expected folder is converted too. kApps ends with a
    // slash, so on macOS the text must also have a separator after the folder name.
    EXPECT_TRUE(said.first().contains(QDir::toNativeSeparators(
        c.os == HostOs::Windows ? at(QStringLiteral("Program Files/Adobe")) : at(kApps))))
        << said.first().toStdString();
    // The count is checked even when it is zero, so an empty search must report "0 Photoshop(s)
    // found in " as well.
    EXPECT_TRUE(
        said.last().startsWith(QStringLiteral("%1 Photoshop(s) found in ").arg(found.size())))
        << said.last().toStdString();
    EXPECT_TRUE(said.last().endsWith(QStringLiteral(" ms"))) << said.last().toStdString();
}

const char* const kOld = "22.5.1";
const char* const kNew = "24.1.0";

// Names below are relative to root. WinOldAndNew places 2023 first and expects 2021 first, so the
// result must not follow the order of creation. In MacOldAndNew both copies in Applications
// precede the one in home, and "(Beta)" precedes "2021" because "(" sorts before digits. An empty
// found list means that nothing may be reported; an empty version means that the copy is reported
// although its version cannot be read. MacPlainFoldersNamedLikePhotoshop includes a bundle without
// ".app", a plain file with it, and a bundle nested too deep.
INSTANTIATE_TEST_SUITE_P(
    Table, HostLayouts,
    ::testing::Values(
        // ---- Windows ----
        LayoutCase{"WinNone", HostOs::Windows, {{Item::Folder, kPs}}, {}},
        LayoutCase{"WinNoAdobeFolder", HostOs::Windows, {}, {}},
        LayoutCase{"WinOneOld",
                   HostOs::Windows,
                   {exe(kPs + "Adobe Photoshop 2021 Édition/Photoshop.exe", StandInExe::Old)},
                   {{kPs + "Adobe Photoshop 2021 Édition/Photoshop.exe", kOld}}},
        LayoutCase{"WinOneNew",
                   HostOs::Windows,
                   {exe(kPs + "Adobe Photoshop 2023/Photoshop.exe", StandInExe::New)},
                   {{kPs + "Adobe Photoshop 2023/Photoshop.exe", kNew}}},
        LayoutCase{"WinOldAndNew",
                   HostOs::Windows,
                   {exe(kPs + "Adobe Photoshop 2023/Photoshop.exe", StandInExe::New),
                    exe(kPs + "Adobe Photoshop 2021/Photoshop.exe", StandInExe::Old)},
                   {{kPs + "Adobe Photoshop 2021/Photoshop.exe", kOld},
                    {kPs + "Adobe Photoshop 2023/Photoshop.exe", kNew}}},
        LayoutCase{"WinPlainFoldersNamedLikePhotoshop",
                   HostOs::Windows,
                   {{Item::Folder, kPs + "Adobe Photoshop 2022"},
                    {Item::Folder, kPs + "Adobe Photoshop 2020/Photoshop.exe"},
                    exe(kPs + "Adobe Illustrator 2024/Photoshop.exe", StandInExe::Old),
                    exe(QStringLiteral("Program Files/Adobe Photoshop 2021/Photoshop.exe"),
                        StandInExe::Old)},
                   {}},
        LayoutCase{"WinElements",
                   HostOs::Windows,
                   {exe(kPs + "Adobe Photoshop Elements 2024/Photoshop.exe", StandInExe::Old)},
                   {}},
        LayoutCase{"WinUnreadableVersion",
                   HostOs::Windows,
                   {exe(kPs + "Adobe Photoshop 2022/Photoshop.exe", StandInExe::Unversioned),
                    {Item::Bytes, kPs + "Adobe Photoshop 2024/Photoshop.exe", StandInExe::Old,
                     QByteArray("MZ not really a program")}},
                   {{kPs + "Adobe Photoshop 2022/Photoshop.exe", ""},
                    {kPs + "Adobe Photoshop 2024/Photoshop.exe", ""}}},
        // ---- macOS ----
        LayoutCase{"MacNone", HostOs::MacOS, {{Item::Folder, kApps + "Safari"}}, {}},
        LayoutCase{"MacOneOld",
                   HostOs::MacOS,
                   {bundle(kApps + "Adobe Photoshop 2021/Adobe Photoshop 2021.app", kOld)},
                   {{kApps + "Adobe Photoshop 2021/Adobe Photoshop 2021.app", kOld}}},
        LayoutCase{"MacOneNewInHome",
                   HostOs::MacOS,
                   {bundle(kHomeApps + "Adobe Photoshop 2023/Adobe Photoshop 2023.app", kNew)},
                   {{kHomeApps + "Adobe Photoshop 2023/Adobe Photoshop 2023.app", kNew}}},
        LayoutCase{"MacOldAndNew",
                   HostOs::MacOS,
                   {bundle(kHomeApps + "Adobe Photoshop 2023/Adobe Photoshop 2023.app", kNew),
                    bundle(kApps + "Adobe Photoshop 2021/Adobe Photoshop 2021.app", kOld),
                    bundle(kApps + "Adobe Photoshop (Beta)/Adobe Photoshop (Beta).app", "25.0")},
                   {{kApps + "Adobe Photoshop (Beta)/Adobe Photoshop (Beta).app", "25.0"},
                    {kApps + "Adobe Photoshop 2021/Adobe Photoshop 2021.app", kOld},
                    {kHomeApps + "Adobe Photoshop 2023/Adobe Photoshop 2023.app", kNew}}},
        LayoutCase{"MacPlainFoldersNamedLikePhotoshop",
                   HostOs::MacOS,
                   {bundle(kApps + "Adobe Photoshop 2022/Adobe Photoshop 2022", kOld),
                    {Item::Bytes, kApps + "Adobe Photoshop 2020/Adobe Photoshop 2020.app",
                     StandInExe::Old, QByteArray("a file, not a bundle")},
                    bundle(kApps + "A/B/Adobe Photoshop 2018.app", kOld)},
                   {}},
        LayoutCase{
            "MacElements",
            HostOs::MacOS,
            {bundle(kApps + "Adobe Photoshop Elements 2024/Adobe Photoshop Elements 2024.app",
                    kOld)},
            {}},
        LayoutCase{"MacUnreadableVersion",
                   HostOs::MacOS,
                   {{Item::Folder, kApps + "Adobe Photoshop 2022/Adobe Photoshop 2022.app"},
                    {Item::Bytes,
                     kApps + "Adobe Photoshop 2023/Adobe Photoshop 2023.app/Contents/Info.plist",
                     StandInExe::Old, QByteArray("<plist><dict><key>CFBundleShortVersionString")},
                    {Item::Bytes,
                     kApps + "Adobe Photoshop 2024/Adobe Photoshop 2024.app/Contents/Info.plist",
                     StandInExe::Old,
                     QByteArray("<plist><dict><key>CFBundleShortVersionString</key><integer>24"
                                "</integer></dict></plist>")}},
                   {{kApps + "Adobe Photoshop 2022/Adobe Photoshop 2022.app", ""},
                    {kApps + "Adobe Photoshop 2023/Adobe Photoshop 2023.app", ""},
                    {kApps + "Adobe Photoshop 2024/Adobe Photoshop 2024.app", ""}}},
        LayoutCase{"MacPipeForInfoPlist",
                   HostOs::MacOS,
                   {{Item::Pipe,
                     kApps + "Adobe Photoshop 2022/Adobe Photoshop 2022.app/Contents/Info.plist"}},
                   {{kApps + "Adobe Photoshop 2022/Adobe Photoshop 2022.app", ""}}}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// Binary property lists are read through CoreFoundation, which only macOS has.
TEST(HostBundleVersion, BinaryPropertyListWhereTheSystemReadsIt) {
    QTemporaryDir root;
    const QString path = root.path() + QStringLiteral("/Adobe Photoshop 2021.app");
    // Fatal, since without the file the version would be unknown for another reason than its
    // format.
    ASSERT_TRUE(testing_support::writeBundle(path, testing_support::binaryInfoPlist()));
    // Calls the reader directly, without a search, so neither the folder rules nor running
    // processes play a part.
    const HostVersion version = bundleVersion(path);
#if defined(Q_OS_MACOS)
    EXPECT_EQ(version.version, QStringLiteral("22.5.1")) << version.problem.toStdString();
#else
    // Elsewhere it is a copy of unknown version, which keeps the screen silent.
    EXPECT_TRUE(version.version.isEmpty());
    // The problem has to name the format, which tells this outcome apart from a missing or damaged
    // list.
    EXPECT_TRUE(version.problem.contains(QStringLiteral("binary")))
        << version.problem.toStdString();
    // Comes after the checks, so they still run here; a failed one outweighs the skip and the test
    // is reported as failed.
    GTEST_SKIP() << "binary property lists are read through CoreFoundation, on macOS only";
#endif
}

// The running copy counts, wherever it lies, with its version read the same way; a copy found
// twice is one copy.
TEST(HostRunning, CountsOnceWithItsVersion) {
    testing_support::HostProcessesTurn turn;
    ASSERT_TRUE(turn.taken()) << "another test kept the host processes for two minutes";
    // Windows runs no bundle: there the copy of Windows alone is looked for.
#if !defined(Q_OS_WIN)
    QTemporaryDir root;
    // The folder "elsewhere" is not one the search is told about, so the path can come only from
    // the process list.
    const QString bundlePath =
        QStringLiteral("elsewhere/Adobe Photoshop 2021.app/Contents/MacOS/Adobe Photoshop 2021");
    testing_support::StandInHost mac(bundlePath);
    if (!mac.problem().isEmpty()) {
        GTEST_SKIP() << mac.problem().toStdString();
    }
    // The program lies in Contents/MacOS, so two levels up is the .app folder. The dots are still
    // in the text, which is why each use goes through cleanPath.
    const QString bundle = QFileInfo(mac.path()).dir().filePath(QStringLiteral("../.."));
    // The process is already running at this point, but the version is read from the file during
    // the search, so writing it now is early enough.
    ASSERT_TRUE(testing_support::writeBytes(QDir::cleanPath(bundle) + "/Contents/Info.plist",
                                            testing_support::xmlInfoPlist("22.5.1")));
    // The applications folder is an empty temporary one, so a copy found there would be an error.
    const HostSearch macSearch = findInstalledHosts(hostSearchPlaces(testing_support::fakeHost(
        HostOs::MacOS, {{QStringLiteral("VELMAR_APPLICATIONS"), root.path()}})));
    ASSERT_EQ(macSearch.hosts.size(), 1) << macSearch.lookedAt.join('\n').toStdString();
    EXPECT_EQ(macSearch.hosts[0].path, QDir::cleanPath(bundle));
    EXPECT_EQ(macSearch.hosts[0].version.version, QStringLiteral("22.5.1"));
    // The whole list is compared: a second entry would mean that the folder search had found the
    // bundle too.
    EXPECT_EQ(macSearch.hosts[0].foundBy, QStringList{QStringLiteral("running")});
    mac.stop();
#endif

    // As Windows: the stand-in runs from Program Files; it has no version resource (a copy of
    // sleep, or the stand-in without one), so it is a copy of unknown version, found by both.
    testing_support::StandInHost win(testing_support::kWindowsHostPath);
    ASSERT_TRUE(win.problem().isEmpty()) << win.problem().toStdString();
    // The folder two levels above that of the program is handed over as ProgramFiles, so the
    // folder search meets the same file that the process list names.
    const QString programFiles = QFileInfo(win.path()).dir().filePath(QStringLiteral("../.."));
    const HostSearch winSearch = findInstalledHosts(hostSearchPlaces(testing_support::fakeHost(
        HostOs::Windows, {{QStringLiteral("ProgramFiles"), QDir::cleanPath(programFiles)},
                          {QStringLiteral("VELMAR_APP_PATHS_KEY"),
                           QStringLiteral("Software\\Velmar Assistant tests\\none")}})));
    // Two sources name the copy and one entry must remain, so the search has to recognise the two
    // paths as the same file.
    ASSERT_EQ(winSearch.hosts.size(), 1) << winSearch.lookedAt.join('\n').toStdString();
    // Qt treats a null string and an empty one as equal, so either form of an unknown version
    // passes.
    EXPECT_EQ(winSearch.hosts[0].version.version, QString());
    // The sources are listed in the order Program Files, then running; a merge the other way round
    // would fail this comparison.
    EXPECT_EQ(winSearch.hosts[0].foundBy,
              (QStringList{QStringLiteral("Program Files"), QStringLiteral("running")}));
}

// The App Paths registration of Photoshop.exe names a copy outside Program Files.
TEST(HostRegistration, AppPathsNamesACopyOutsideProgramFiles) {
#if defined(Q_OS_WIN)
    if (!testing_support::standInExe(StandInExe::Old)) {
        GTEST_SKIP() << testing_support::kNoStandInExe;
    }
    QTemporaryDir root;
    // The folder does not look like one of Adobe's and no ProgramFiles is set below, so the
    // registration is the only lead to this copy.
    const QString copy = root.path() + QStringLiteral("/Tools/PS 2021/Photoshop.exe");
    ASSERT_TRUE(testing_support::copyStandInExe(StandInExe::Old, copy));
    // A key of this test's own below HKCU, removed at the end.
    const QString parent = QStringLiteral("Software\\Velmar Assistant tests\\%1")
                               .arg(QFileInfo(root.path()).fileName());
    // The name of the temporary folder makes the key unique to this run. The search is given only
    // the parent, so it has to add "Photoshop.exe" itself.
    const std::wstring key = (parent + QStringLiteral("\\Photoshop.exe")).toStdWString();
    HKEY created = nullptr;
    // Asks for the 64-bit view of the registry, whatever the test itself was built as. A failure
    // may end the test here, since there is no key to remove yet.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0,
                              KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &created, nullptr),
              ERROR_SUCCESS);
    // The path is registered in quotes while the expected path has none, so the search must strip
    // them.
    const std::wstring value =
        (QLatin1Char('"') + QDir::toNativeSeparators(copy) + QLatin1Char('"')).toStdWString();
    // A null name sets the default value of the key. The size is in bytes and includes the closing
    // zero: a text of 10 characters takes (10 + 1) * 2 = 22 bytes. The result is kept and checked
    // later, because a fatal check here would leave the key behind.
    const LSTATUS written =
        RegSetValueExW(created, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(created);
    const HostSearch search = findInstalledHosts(hostSearchPlaces(testing_support::fakeHost(
        HostOs::Windows, {{QStringLiteral("VELMAR_APP_PATHS_KEY"), parent}})));
    // Runs before the fatal checks, which would return from the test and leave the key in the
    // registry of the user.
    RegDeleteTreeW(HKEY_CURRENT_USER,
                   QStringLiteral("Software\\Velmar Assistant tests").toStdWString().c_str());
    ASSERT_EQ(written, ERROR_SUCCESS);
    ASSERT_EQ(search.hosts.size(), 1) << search.lookedAt.join('\n').toStdString();
    // The registered path has backslashes and copy has forward slashes, so one side is converted.
    EXPECT_EQ(QDir::fromNativeSeparators(search.hosts[0].path), copy);
    EXPECT_EQ(search.hosts[0].version.version, QStringLiteral("22.5.1"));
    EXPECT_EQ(search.hosts[0].foundBy, QStringList{QStringLiteral("App Paths (HKCU)")});
#else
    GTEST_SKIP() << "the App Paths registration lives in the Windows registry";
#endif
}

} // namespace
