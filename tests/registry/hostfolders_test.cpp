/*
 * Checks which host folders PluginRegistry derives from the environment and which of them it
 * creates. A fake host system supplies the operating system and its variables, so Windows and
 * macOS paths are tested wherever the suite runs. The three folder getters are compared as plain
 * strings, while getPsJsonPath is run against real temporary folders, where the tests look at the
 * folders made, their order in the log and the errors. WorkingFolderTest moves the process into a
 * temporary folder, so those tests must not share a process with code that relies on the working
 * folder at the same time.
 */
#include "registryfixture.h"

#include "platform/errors.h"
#include "platform/logging.h"
#include "support/logcapture.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

using namespace registrytest;

namespace {

// Diagnostics are only written in developer builds; release builds must stay silent.
QStringList expectedDiagnostics(const QStringList& lines) {
    // With the debug category off the expected list is empty, so the same comparison then demands
    // that nothing was logged.
    return lcPlugin().isDebugEnabled() ? lines : QStringList{};
}

// Walks the whole tree, hidden entries included, so that a stray dot file is noticed too. The
// paths are not sorted.
QStringList allEntries(const QString& folder) {
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        out << it.next();
    }
    return out;
}

// Runs a test body with the working folder in a fresh temporary folder, so relative host paths
// (and any stray creation) land there.
class WorkingFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test creates folders in
        // the real working folder.
        ASSERT_TRUE(work.isValid());
        previous = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(work.path()));
    }
    // Runs before the members are destroyed, so the process has left the temporary folder by the
    // time QTemporaryDir deletes it; Windows refuses to delete a current folder.
    void TearDown() override { QDir::setCurrent(previous); }

    QTemporaryDir work;
    QString previous;
};

struct FolderCase {
    const char* label;
    HostOs os;
    // The one variable the fake host has; the other system's variable stays unset.
    QString variable;
    QString value;
    QString uxp;
    QString plugins;
    QString pluginsInfo;
};

void PrintTo(const FolderCase& c, std::ostream* os) {
    *os << c.label;
}

class FolderTableTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(FolderTableTest, BuildsHostFoldersFromTheEnvironment) {
    const FolderCase& c = GetParam();
    // The replacement lasts until the end of the scope, so it must be a named object that outlives
    // the three calls below.
    ScopedHostSystem host(fakeHost(c.os, {{c.variable, c.value}}));
    EXPECT_EQ(PluginRegistry::getUxpPath(), c.uxp);
    EXPECT_EQ(PluginRegistry::getPluginsPath(), c.plugins);
    EXPECT_EQ(PluginRegistry::getPluginsInfoPath(), c.pluginsInfo);
}

// An empty variable is not a missing one: it yields a relative path without a leading separator,
// such as "Adobe\UXP", whereas an unset variable is an error in NoFolderTest.
INSTANTIATE_TEST_SUITE_P(
    Systems, FolderTableTest,
    ::testing::Values(
        FolderCase{"windows", HostOs::Windows, "APPDATA", "C:\\Users\\user\\AppData\\Roaming",
                   "C:\\Users\\user\\AppData\\Roaming\\Adobe\\UXP",
                   "C:\\Users\\user\\AppData\\Roaming\\Adobe\\UXP\\Plugins\\External",
                   "C:\\Users\\user\\AppData\\Roaming\\Adobe\\UXP\\PluginsInfo\\v1"},
        // A trailing backslash gives the same paths, with no doubled separator.
        FolderCase{"windows_trailing_backslash", HostOs::Windows, "APPDATA",
                   "C:\\Users\\user\\AppData\\Roaming\\",
                   "C:\\Users\\user\\AppData\\Roaming\\Adobe\\UXP",
                   "C:\\Users\\user\\AppData\\Roaming\\Adobe\\UXP\\Plugins\\External",
                   "C:\\Users\\user\\AppData\\Roaming\\Adobe\\UXP\\PluginsInfo\\v1"},
        // The value is used as it is: not trimmed, not made absolute.
        FolderCase{"windows_unusual_value", HostOs::Windows, "APPDATA", " D:\\Räume ",
                   " D:\\Räume \\Adobe\\UXP", " D:\\Räume \\Adobe\\UXP\\Plugins\\External",
                   " D:\\Räume \\Adobe\\UXP\\PluginsInfo\\v1"},
        FolderCase{"windows_empty", HostOs::Windows, "APPDATA", "", "Adobe\\UXP",
                   "Adobe\\UXP\\Plugins\\External", "Adobe\\UXP\\PluginsInfo\\v1"},
        FolderCase{"macos", HostOs::MacOS, "HOME", "/Users/user",
                   "/Users/user/Library/Application Support/Adobe/UXP",
                   "/Users/user/Library/Application Support/Adobe/UXP/Plugins/External",
                   "/Users/user/Library/Application Support/Adobe/UXP/PluginsInfo/v1"},
        FolderCase{"macos_empty", HostOs::MacOS, "HOME", "",
                   "Library/Application Support/Adobe/UXP",
                   "Library/Application Support/Adobe/UXP/Plugins/External",
                   "Library/Application Support/Adobe/UXP/PluginsInfo/v1"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

using PsJsonPathTest = MacHomeTest;

TEST_F(PsJsonPathTest, CreatesBothFoldersInOrderButNotTheFile) {
    LogCapture log;
    const QString path = run(PluginRegistry::getPsJsonPath());

    EXPECT_EQ(path, psJsonPath());
    // The external folder is reported first and the registry folder second; comparing whole lists
    // pins that order as well as the text.
    EXPECT_EQ(log.messages("plugin", QtDebugMsg),
              expectedDiagnostics({externalPath() + " not exist", infoPath() + " not exist"}));
    EXPECT_TRUE(QFileInfo(externalPath()).isDir());
    EXPECT_TRUE(QFileInfo(infoPath()).isDir());
    // The absent file must stay absent, because loadRegistry reads that state as an empty
    // registry.
    EXPECT_FALSE(QFileInfo::exists(psJsonPath()));
}

TEST_F(PsJsonPathTest, LeavesExistingFoldersAlone) {
    writeFile(externalPath() + "/other_1.0/manifest.json", "{}");
    writeFile(psJsonPath(), "not even json");
    // Taken after the set-up files are written and before the call, so a difference can only come
    // from getPsJsonPath.
    const QStringList before = allEntries(home.path());

    LogCapture log;
    EXPECT_EQ(run(PluginRegistry::getPsJsonPath()), psJsonPath());

    EXPECT_TRUE(log.messages("plugin").isEmpty());
    EXPECT_EQ(allEntries(home.path()), before);
    // The content is not JSON on purpose: finding the path must neither parse nor rewrite the
    // file.
    EXPECT_EQ(readFile(psJsonPath()), "not even json");
}

TEST_F(PsJsonPathTest, CreatesOnlyTheMissingFolder) {
    // mkpath also makes the parents, so the shared UXP folder exists already and just the
    // PluginsInfo branch is left to create.
    QDir().mkpath(externalPath());
    LogCapture log;
    run(PluginRegistry::getPsJsonPath());
    EXPECT_EQ(log.messages("plugin", QtDebugMsg), expectedDiagnostics({infoPath() + " not exist"}));
    EXPECT_TRUE(QFileInfo(infoPath()).isDir());
}

// The external folder is made first and is not taken back when the second step fails, so a failed
// call can leave a folder behind.
TEST_F(PsJsonPathTest, FileInPlaceOfRegistryFolderFailsAfterExternalFolderIsMade) {
    writeFile(infoPath(), "a file named v1");
    LogCapture log;
    try {
        run(PluginRegistry::getPsJsonPath());
        FAIL() << "expected a failure";
    } catch (const FileSystemError& error) {
        EXPECT_TRUE(error.message().contains(infoPath())) << error.what();
    }
    EXPECT_TRUE(QFileInfo(externalPath()).isDir());
    EXPECT_EQ(readFile(infoPath()), "a file named v1");
    // A plain file does not count as the folder, so the "not exist" line is logged before the
    // creation fails.
    EXPECT_EQ(log.messages("plugin", QtDebugMsg),
              expectedDiagnostics({externalPath() + " not exist", infoPath() + " not exist"}));
}

TEST_F(PsJsonPathTest, UnanswerableExistenceTestFails) {
#ifndef Q_OS_UNIX
    GTEST_SKIP() << "a folder that cannot be searched is made with permission bits, which a "
                    "Windows folder does not have";
#else
    // Permission bits do not stop root, so the lookup would succeed and the case would not arise.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root searches every folder";
    }
    const QString pluginsInfo = uxpPath() + "/PluginsInfo";
    ASSERT_TRUE(QDir().mkpath(pluginsInfo));
    // Without the execute bit the folder cannot be searched: asking about v1 inside it is refused,
    // which is not the same answer as "not there".
    ASSERT_TRUE(QFile::setPermissions(pluginsInfo, QFile::ReadOwner | QFile::WriteOwner));
    LogCapture log;
    try {
        run(PluginRegistry::getPsJsonPath());
        // Not FAIL(), which would return at once and leave the folder without its execute bit.
        ADD_FAILURE() << "expected a failure";
    } catch (const FileSystemError& error) {
        EXPECT_TRUE(error.message().contains(infoPath())) << error.what();
    }
    // Must come before the last check, since an unsearchable folder would make exists() false
    // whatever is inside. It also lets the temporary folder be cleaned up.
    QFile::setPermissions(pluginsInfo, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Taken neither for missing nor for present: no diagnostic, no creation attempt.
    EXPECT_EQ(log.messages("plugin", QtDebugMsg),
              expectedDiagnostics({externalPath() + " not exist"}));
    EXPECT_FALSE(QFileInfo::exists(infoPath()));
#endif
}

using RelativeHomeTest = WorkingFolderTest;

TEST_F(RelativeHomeTest, EmptyHomeMakesFoldersBelowTheWorkingFolder) {
    ScopedHostSystem host(fakeHost(HostOs::MacOS, {{"HOME", ""}}));
    EXPECT_EQ(run(PluginRegistry::getPsJsonPath()),
              "Library/Application Support/Adobe/UXP/PluginsInfo/v1/PS.json");
    // The returned path is relative, so the folders are looked up through work.path() to show
    // where they really landed.
    EXPECT_TRUE(
        QFileInfo(work.path() + "/Library/Application Support/Adobe/UXP/Plugins/External").isDir());
    EXPECT_TRUE(
        QFileInfo(work.path() + "/Library/Application Support/Adobe/UXP/PluginsInfo/v1").isDir());
}

struct NoFolderCase {
    const char* label;
    HostOs os;
    QString presentVariable; // the other system's variable, or both on an unsupported system
    QString expectedMessage; // empty: only the kind of error matters
};

void PrintTo(const NoFolderCase& c, std::ostream* os) {
    *os << c.label;
}

class NoFolderTest : public WorkingFolderTest,
                     public ::testing::WithParamInterface<NoFolderCase> {};

TEST_P(NoFolderTest, FailsBeforeCreatingAnything) {
    const NoFolderCase& c = GetParam();
    // Points the wrong variable at the watched folder. Code that fell back to it would create
    // something there and fail the emptiness check at the end.
    std::map<QString, QString> env{{c.presentVariable, work.path()}};
    if (c.os == HostOs::Other) {
        // Both variables are set, so the failure must come from the unsupported system and not
        // from a missing value.
        env = {{"HOME", work.path()}, {"APPDATA", work.path()}};
    }
    ScopedHostSystem host(fakeHost(c.os, env));
    LogCapture log;

    // Ties the type of error to the system: UnsupportedError belongs to HostOs::Other and
    // MissingValueError to the two known systems. Returning normally is a failure, and any other
    // exception escapes to GoogleTest.
    const auto expectFailure = [&](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "expected a failure";
        } catch (const UnsupportedError& error) {
            EXPECT_EQ(c.os, HostOs::Other);
            EXPECT_EQ(error.message(), c.expectedMessage);
        } catch (const MissingValueError&) {
            EXPECT_NE(c.os, HostOs::Other);
        }
    };
    expectFailure([] { PluginRegistry::getUxpPath(); });
    expectFailure([] { PluginRegistry::getPluginsPath(); });
    expectFailure([] { PluginRegistry::getPluginsInfoPath(); });
    expectFailure([] { run(PluginRegistry::getPsJsonPath()); });
    expectFailure([] { run(PluginRegistry::loadRegistry()); });
    // Saving an empty registry must fail as well; having nothing to store does not excuse it from
    // finding the folder.
    expectFailure([] { run(PluginRegistry().saveRegistry()); });

    // Covers relative paths too, since the working folder is this same folder.
    EXPECT_TRUE(allEntries(work.path()).isEmpty());
    EXPECT_TRUE(log.messages("plugin").isEmpty());
}

// The two known systems leave the message empty because the MissingValueError branch does not
// compare it.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoFolderTest,
    ::testing::Values(
        NoFolderCase{"other_system", HostOs::Other, {}, "This platform is not supported."},
        NoFolderCase{"macos_without_home", HostOs::MacOS, "APPDATA", {}},
        NoFolderCase{"windows_without_appdata", HostOs::Windows, "HOME", {}}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

} // namespace
