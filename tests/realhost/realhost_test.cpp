// The program as the system it runs on sees it: no simulated host. Host folders come from a
// temporary APPDATA (Windows) or HOME (macOS), and the entry names and the locked PS.json meet
// the real file system. These run on the Windows and macOS CI jobs; on Linux, a system the program
// does not support, they check that refusal and skip the rest with the reason.

#include "platform/errors.h"
#include "platform/hostsystem.h"
#include "plugin/extracterrors.h"
#include "plugin/pluginregistry.h"
#include "support/awaittask.h"
#include "support/httpserver.h"
#include "support/wait.h"
#include "support/zipwriter.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

using testing_support::awaitTask;
using testing_support::ScopedEnv;

const Plugin kPlugin(QStringLiteral("23.0.0"), QStringLiteral("Velmar"),
                     QStringLiteral("com.velmar.panel"), QStringLiteral("1.4.2"));

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

#ifdef Q_OS_WIN
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}
#endif

// The real host system, with APPDATA and HOME in a temporary folder.
class RealHostTest : public ::testing::Test {
protected:
    RealHostTest()
        : appData("APPDATA", QDir::toNativeSeparators(temp.filePath("AppData")).toLocal8Bit())
        , home("HOME", QDir::toNativeSeparators(temp.filePath("home")).toLocal8Bit()) {}

    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        ASSERT_TRUE(QDir().mkpath(temp.filePath("AppData")));
        ASSERT_TRUE(QDir().mkpath(temp.filePath("home")));
    }

    // Skips on a system the program does not support, saying so; the caller returns when
    // IsSkipped().
    void skipUnlessSupported() {
        if (hostSystem().os == HostOs::Other) {
            GTEST_SKIP() << "the real system here is neither Windows nor macOS, which the "
                            "program does not support (RealHostTest.OtherSystemIsRefused checks "
                            "that); this runs on the Windows and macOS CI jobs";
        }
    }

    QTemporaryDir temp;
    ScopedEnv appData;
    ScopedEnv home;
    ScopedHostSystem host{HostSystem::real()};
};

TEST_F(RealHostTest, HostFoldersComeFromTheUsersEnvironment) {
    skipUnlessSupported();
    if (IsSkipped()) {
        return;
    }
    const QString psJson = testing_support::runTask(PluginRegistry::getPsJsonPath());
    const QString expected =
        hostSystem().os == HostOs::Windows
            ? QDir::toNativeSeparators(temp.filePath("AppData")) +
                  "\\Adobe\\UXP\\PluginsInfo\\v1\\PS.json"
            : temp.filePath("home") +
                  "/Library/Application Support/Adobe/UXP/PluginsInfo/v1/PS.json";
    EXPECT_EQ(psJson, expected);
    EXPECT_TRUE(QFileInfo(PluginRegistry::getPluginsPath()).isDir());
}

// Without the variables (a release build never reads them), the profile's folders are the
// account's own: what Windows names for it, not what a caller handed down.
TEST(RealHostProfile, FoldersComeFromTheAccountWithoutTheVariables) {
#if defined(Q_OS_WIN)
    for (const char* name : {"APPDATA", "LOCALAPPDATA"}) {
        const QString accounts = qEnvironmentVariable(name);
        ASSERT_FALSE(accounts.isEmpty()) << name << " is not set for this account";
        std::optional<QString> found;
        {
            const QByteArray saved = qgetenv(name);
            qunsetenv(name);
            found = HostSystem::real().env(QString::fromLatin1(name));
            qputenv(name, saved);
        }
        EXPECT_EQ(found, std::optional<QString>(accounts)) << name;
    }
#else
    GTEST_SKIP() << "Windows' known folders; other systems take HOME";
#endif
}

TEST_F(RealHostTest, OtherSystemIsRefused) {
    if (hostSystem().os != HostOs::Other) {
        GTEST_SKIP() << "this system is supported: " << hostOsName(hostSystem().os).toStdString();
    }
    const auto outcome = awaitTask(PluginRegistry::loadRegistry());
    const auto error = outcome.errorAs<UnsupportedError>();
    ASSERT_TRUE(error) << "loaded a registry on an unsupported system";
    EXPECT_EQ(error->message(), QStringLiteral("This platform is not supported."));
    // Nothing made in the user's folders.
    EXPECT_TRUE(QDir(temp.filePath("AppData")).isEmpty());
    EXPECT_TRUE(QDir(temp.filePath("home")).isEmpty());
}

// ---- entry names on the real file system ----------------------------------------------------

enum class Outcome {
    Refused,   // the extraction fails with `text` and writes nothing
    Extracted, // every entry comes out with its content
};

struct Expected {
    Outcome outcome;
    QString text; // the error, or why the row skips
};

struct NameCase {
    const char* label;
    QList<QByteArray> names; // an empty name is replaced by a path of 300 characters
    Expected windows;
    Expected macos;
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.label;
}

// Every file below `folder` with its content, by relative path with "/".
QMap<QString, QByteArray> filesBelow(const QString& folder) {
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(folder).relativeFilePath(path), readFile(path));
    }
    return files;
}

class EntryNameTest : public RealHostTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(EntryNameTest, OutcomeOnThisSystem) {
    skipUnlessSupported();
    if (IsSkipped()) {
        return;
    }
    const NameCase& c = GetParam();
    const QString target = PluginRegistry::getPluginsPath() + "/com.velmar.panel_1.4.2";
    const Expected& expected = hostSystem().os == HostOs::Windows ? c.windows : c.macos;

    QList<QByteArray> names = c.names;
    for (QByteArray& name : names) {
        if (name.isEmpty()) {
            // Segments of 50 characters until the unpacked file's path is 300 characters long.
            const qsizetype room = 300 - (target.size() + 1);
            while (name.size() + 51 < room) {
                name += QByteArray(50, 'd') + '/';
            }
            name += QByteArray(room - name.size(), 'f');
            ASSERT_EQ(target.size() + 1 + name.size(), 300);
        }
    }
    ZipWriter zip;
    QMap<QString, QByteArray> contents;
    for (const QByteArray& name : names) {
        const QByteArray content = "content of " + name;
        zip.file(name, content);
        contents.insert(QString::fromUtf8(name), content);
    }
    const QString package = temp.filePath("velmar.ccx");
    ASSERT_TRUE(zip.save(package));

    const auto outcome = awaitTask(PluginRegistry().extractPluginPackage(package, kPlugin));

    if (expected.outcome == Outcome::Refused) {
        const auto error = outcome.errorAs<AppError>();
        ASSERT_TRUE(error) << "extracted";
        EXPECT_TRUE(error->message().contains(expected.text)) << error->message().toStdString();
        EXPECT_TRUE(filesBelow(target).isEmpty()) << "a file was written before the refusal";
    } else {
        const auto error = outcome.errorAs<AppError>();
        ASSERT_TRUE(outcome.value) << (error ? error->message().toStdString() : "no outcome");
        EXPECT_EQ(filesBelow(target), contents);
    }
}

const QString kChanged = QStringLiteral("has a name that Windows would change: ");
const QString kOutside = QStringLiteral("would be written outside the plugin folder");
const Expected kExtracted{Outcome::Extracted, {}};
const QString kCaseOnly = QStringLiteral(
    "Entries A/x and a/x differ only in case, which this system's folders do not tell apart");

INSTANTIATE_TEST_SUITE_P(
    Table, EntryNameTest,
    ::testing::Values(
        NameCase{"DeviceName",
                 {"CON.txt"},
                 {Outcome::Refused, kChanged + "\"CON.txt\" is a device name"},
                 kExtracted},
        NameCase{"TrailingDot",
                 {"a."},
                 {Outcome::Refused, kChanged + "\"a.\" ends in a dot or a space"},
                 kExtracted},
        // A letter and a colon read as a drive everywhere; Windows refuses any colon first.
        NameCase{"DriveLetter",
                 {"x:y"},
                 {Outcome::Refused, kChanged + "it contains a colon"},
                 {Outcome::Refused, kOutside}},
        NameCase{"AlternateStream",
                 {"a.txt:stream"},
                 {Outcome::Refused, kChanged + "it contains a colon"},
                 kExtracted},
        // Both systems' folders ignore case by default (APFS too): the second entry would
        // overwrite the first, so the package is refused before any file is written, naming both.
        NameCase{"CaseOnlyCollision",
                 {"A/x", "a/x"},
                 {Outcome::Refused, kCaseOnly},
                 {Outcome::Refused, kCaseOnly}},
        NameCase{"PathOf300Characters", {""}, kExtracted, kExtracted}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

// ---- PS.json held open by another program (Windows) ------------------------------------------

struct HoldCase {
    const char* label;
    int holdMs;
    bool saves;
};

void PrintTo(const HoldCase& c, std::ostream* os) {
    *os << c.label;
}

class HeldRegistryTest : public RealHostTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(HeldRegistryTest, SaveRetriesThenReportsAndKeepsTheOldFile) {
#ifndef Q_OS_WIN
    GTEST_SKIP() << "a file held open without sharing blocks its replacement on Windows only; "
                    "Linux and macOS replace it regardless";
#else
    const QString psJson = testing_support::runTask(PluginRegistry::getPsJsonPath());
    const QByteArray old = R"({"plugins":[]})";
    ASSERT_TRUE(writeFile(psJson, old));
    PluginRegistry registry;
    registry.addPlugin(kPlugin);

    // Another program (an indexer, Photoshop itself) holds PS.json with no sharing at all.
    HANDLE held = CreateFileW(reinterpret_cast<const wchar_t*>(psJson.utf16()), GENERIC_READ, 0,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
    bool released = false;
    QTimer::singleShot(GetParam().holdMs, [&] {
        CloseHandle(held);
        released = true;
    });

    const auto outcome = awaitTask(registry.saveRegistry());

    if (GetParam().saves) {
        const auto error = outcome.errorAs<AppError>();
        ASSERT_TRUE(outcome.value) << (error ? error->message().toStdString() : "no outcome");
        ASSERT_TRUE(testing_support::waitUntil([&] { return released; }, 10000));
        EXPECT_EQ(readFile(psJson), registry.encode());
    } else {
        const auto error = outcome.errorAs<FileSystemError>();
        ASSERT_TRUE(error) << (outcome.value ? "saved through the lock" : "another error");
        const QString prefix = "Could not write " + psJson + ": ";
        EXPECT_TRUE(error->message().startsWith(prefix)) << error->message().toStdString();
        EXPECT_GT(error->message().size(), prefix.size()) << "no reason given";
        ASSERT_TRUE(testing_support::waitUntil([&] { return released; }, 10000));
        EXPECT_EQ(readFile(psJson), old);
        EXPECT_EQ(QDir(QFileInfo(psJson).path()).entryList(QDir::Files | QDir::Hidden),
                  QStringList{QStringLiteral("PS.json")})
            << "the temporary file is gone";
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(Holds, HeldRegistryTest,
                         ::testing::Values(HoldCase{"ReleasedAfter300ms", 300, true},
                                           HoldCase{"HeldFor3s", 3000, false}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

} // namespace
