#include "platform/hostsystem.h"
#include "platform/zip.h"
#include "plugin/extracterrors.h"
#include "plugin/pluginregistry.h"
#include "support/awaittask.h"
#include "support/fakehost.h"
#include "support/filetree.h"
#include "support/zipwriter.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

// UnpackedFile lives in the global namespace, where gtest looks for its printer.
static void PrintTo(const UnpackedFile& file, std::ostream* os) {
    *os << file.path.toStdString() << " (" << file.size << " bytes, " << file.sha256.toStdString()
        << ')';
}

namespace {

const Plugin kPlugin(QStringLiteral("23.0.0"), QStringLiteral("Velmar"),
                     QStringLiteral("com.velmar.panel"), QStringLiteral("1.4.2"));

// Runs as macOS with HOME inside a temporary folder, so the plug-in folder is
// <temp>/home/Library/Application Support/Adobe/UXP/Plugins/External/com.velmar.panel_1.4.2.
class ExtractTest : public ::testing::Test {
protected:
    QString home() const { return temp.filePath(QStringLiteral("home")); }
    QString package() const { return temp.filePath(QStringLiteral("velmar.ccx")); }
    QString target() const {
        return PluginRegistry::getPluginsPath() + QStringLiteral("/com.velmar.panel_1.4.2");
    }
    QString inTarget(const QString& name) const { return target() + QLatin1Char('/') + name; }

    void writePackage(const ZipWriter& zip) const { ASSERT_TRUE(zip.save(package())); }
    void writePackage(const QByteArray& bytes) const {
        QFile file(package());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    QList<UnpackedFile> extract(const Plugin& plugin = kPlugin) const {
        return testing_support::runTask(PluginRegistry().extractPluginPackage(package(), plugin));
    }
    // What the unpacking reports of a file with that content.
    static UnpackedFile unpacked(const char* path, const QByteArray& content) {
        return {QString::fromUtf8(path), content.size(),
                QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex()};
    }

    static QStringList tree(const QString& root) { return testing_support::fileTree(root); }
    // Everything the test folder holds apart from the package and what is in the target.
    QStringList outsideTarget() const {
        QStringList result;
        const QString prefix = QDir(temp.path()).relativeFilePath(target());
        for (const QString& entry : tree(temp.path())) {
            if (!entry.startsWith(prefix + QLatin1Char('/')) &&
                entry != QStringLiteral("velmar.ccx")) {
                result << entry;
            }
        }
        return result;
    }
    static QByteArray read(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    QTemporaryDir temp;
    ScopedHostSystem host{testing_support::macHostWithHome([this] { return home(); })};
};

TEST_F(ExtractTest, WritesEveryEntryUnderItsName) {
    ZipWriter zip;
    zip.file("a/b/c.txt", "deep", ZipWriter::Deflated)
        .folder("icons/")
        .file("docs\\readme.txt", "read me")
        .file("dup.txt", "first")
        .unixEntry("link", 0120777, "a/b/c.txt")
        .file("empty.txt", "")
        .file("dup.txt", "second", ZipWriter::Deflated)
        .unixEntry("bin/tool.sh", 0100755, "#!/bin/sh\n");
    writePackage(zip);

    const QList<UnpackedFile> files = extract();

    EXPECT_EQ(tree(target()),
              QStringList({"a/", "a/b/", "a/b/c.txt", "bin/", "bin/tool.sh", "docs/",
                           "docs/readme.txt", "dup.txt", "empty.txt", "icons/", "link/"}));
    // What the record of the release keeps: each file once (the reader keeps the later of two
    // entries of one name), in the package's order.
    EXPECT_EQ(files, QList<UnpackedFile>({unpacked("a/b/c.txt", "deep"),
                                          unpacked("docs/readme.txt", "read me"),
                                          unpacked("dup.txt", "second"), unpacked("empty.txt", ""),
                                          unpacked("bin/tool.sh", "#!/bin/sh\n")}));
    EXPECT_EQ(read(inTarget("a/b/c.txt")), "deep");
    EXPECT_EQ(read(inTarget("docs/readme.txt")), "read me");
    EXPECT_EQ(read(inTarget("dup.txt")), "second");
    EXPECT_EQ(read(inTarget("empty.txt")), "");
    // Stored modes are not applied: files get what any new file in that folder gets.
    QFile reference(inTarget("bin/reference"));
    ASSERT_TRUE(reference.open(QIODevice::WriteOnly));
    EXPECT_EQ(QFileInfo(inTarget("bin/tool.sh")).permissions(), reference.permissions());
}

TEST_F(ExtractTest, ReusesExistingFolderReplacingOnlyFilesOfTheSameName) {
    ASSERT_TRUE(QDir().mkpath(inTarget("sub")));
    for (const auto& [name, content] :
         {std::pair{"keep.txt", "mine"}, {"sub/new.txt", "old and longer"}}) {
        QFile file(inTarget(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    writePackage(ZipWriter().file("sub/new.txt", "new"));

    extract();

    EXPECT_EQ(tree(target()), QStringList({"keep.txt", "sub/", "sub/new.txt"}));
    EXPECT_EQ(read(inTarget("keep.txt")), "mine");
    EXPECT_EQ(read(inTarget("sub/new.txt")), "new");
}

TEST_F(ExtractTest, ArchiveWithoutEntriesLeavesJustTheFolder) {
    writePackage(ZipWriter());
    extract();
    EXPECT_TRUE(QFileInfo(target()).isDir());
    EXPECT_EQ(tree(target()), QStringList());
}

class UnsafeNameTest : public ExtractTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnsafeNameTest, FailsAtThatEntryWritingNothingOutside) {
    const QByteArray name = GetParam();
    writePackage(ZipWriter().file("first.txt", "1").file(name, "escaped").file("last.txt", "3"));

    try {
        extract();
        FAIL() << "extracted";
    } catch (const UnsafePathError& error) {
        EXPECT_TRUE(error.message().contains(QString::fromUtf8(name).replace('\\', '/')))
            << error.message().toStdString();
    }
    EXPECT_EQ(tree(target()), QStringList({"first.txt"}));
    // Only the folders leading to the target exist outside it.
    for (const QString& entry : outsideTarget()) {
        EXPECT_TRUE(entry.endsWith(QLatin1Char('/'))) << entry.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Names, UnsafeNameTest,
                         ::testing::Values("../x", "..\\x", "a/../../x", "sub/..", "/x", "\\x",
                                           "C:x", "c:/x"));

struct FormatCase {
    const char* label;
    std::function<QByteArray()> bytes;
    QString message;
};
void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.label;
}

class PackageFormatTest : public ExtractTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(PackageFormatTest, FailsAfterCreatingTheFolderBeforeAnyEntry) {
    writePackage(GetParam().bytes());
    try {
        extract();
        FAIL() << "extracted";
    } catch (const ZipFormatError& error) {
        EXPECT_EQ(error.message(), GetParam().message);
    }
    EXPECT_TRUE(QFileInfo(target()).isDir());
    EXPECT_EQ(tree(target()), QStringList());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackageFormatTest,
    ::testing::Values(FormatCase{"Empty", [] { return QByteArray(); },
                                 "Could not find End of Central Directory Record"},
                      FormatCase{"Html",
                                 [] {
                                     return QByteArray("<html><head><title>Login</title></head>"
                                                       "<body>Please sign in</body></html>\n");
                                 },
                                 "Could not find End of Central Directory Record"},
                      FormatCase{"BrokenLocalHeader",
                                 [] {
                                     ZipWriter zip;
                                     zip.file("ok.txt", "fine");
                                     zip.add({.name = "later.txt",
                                              .content = "x",
                                              .badLocalSignature = true});
                                     return zip.bytes();
                                 },
                                 "Invalid Zip Signature"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

struct PluginNameCase {
    const char* pluginId;
    const char* versionString;
};
void PrintTo(const PluginNameCase& c, std::ostream* os) {
    *os << c.pluginId << " " << c.versionString;
}

class PluginNameTest : public ExtractTest, public ::testing::WithParamInterface<PluginNameCase> {};

TEST_P(PluginNameTest, SeparatorFailsBeforeAnythingIsCreated) {
    writePackage(ZipWriter().file("a.txt", "a"));
    const Plugin plugin(QStringLiteral("23.0.0"), QStringLiteral("Velmar"),
                        QString::fromUtf8(GetParam().pluginId),
                        QString::fromUtf8(GetParam().versionString));
    EXPECT_THROW(extract(plugin), UnsafePathError);
    EXPECT_FALSE(QFileInfo::exists(home()));
}

INSTANTIATE_TEST_SUITE_P(Cases, PluginNameTest,
                         ::testing::Values(PluginNameCase{"com/velmar", "1.0"},
                                           PluginNameCase{"com\\velmar", "1.0"},
                                           PluginNameCase{"com.velmar", "../1.0"},
                                           PluginNameCase{"com.velmar", "1.0\\x"}));

struct BadEntryCase {
    const char* label;
    std::function<void(ZipWriter::Entry&)> spoil;
    QString message;
};
void PrintTo(const BadEntryCase& c, std::ostream* os) {
    *os << c.label;
}

class BadEntryTest : public ExtractTest, public ::testing::WithParamInterface<BadEntryCase> {};

// The bad entry sits in a folder of its own, so leftovers of it would show in the tree.
TEST_P(BadEntryTest, FailsAtThatEntryWithNothingWrittenForIt) {
    ZipWriter::Entry bad{.name = "sub/bad.bin",
                         .content = QByteArray("payload that is long enough ").repeated(64),
                         .method = ZipWriter::Deflated};
    GetParam().spoil(bad);
    ZipWriter zip;
    zip.file("good.txt", "good").add(bad).file("after.txt", "after");
    writePackage(zip);

    try {
        extract();
        FAIL() << "extracted";
    } catch (const ZipEntryError& error) {
        EXPECT_EQ(error.message(), GetParam().message);
    }
    EXPECT_EQ(tree(target()), QStringList({"good.txt"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadEntryTest,
    ::testing::Values(
        BadEntryCase{"WrongCrcDeflated", [](auto& e) { e.crc = 0x12345678; },
                     "Entry sub/bad.bin is corrupt: CRC mismatch"},
        BadEntryCase{"WrongCrcStored",
                     [](auto& e) {
                         e.method = ZipWriter::Stored;
                         e.crc = 0;
                     },
                     "Entry sub/bad.bin is corrupt: CRC mismatch"},
        BadEntryCase{"InflatesPastDeclaredSize", [](auto& e) { e.size = 100; },
                     "Entry sub/bad.bin is corrupt: it holds more data than its declared size"},
        // Declares far more than it holds (small enough to pass the free-space check on a
        // nearly full disk; the gigabyte cases are in the hostile-package table).
        BadEntryCase{"ShorterThanDeclared", [](auto& e) { e.size = 40'000'000u; },
                     "Entry sub/bad.bin is corrupt: its size differs from the declared size"},
        BadEntryCase{"Encrypted", [](auto& e) { e.encrypted = true; },
                     "Entry sub/bad.bin is encrypted, which is not supported"},
        BadEntryCase{"Imploded", [](auto& e) { e.method = 6; },
                     "Entry sub/bad.bin uses compression method 6, which is not supported"},
        BadEntryCase{"Lzma", [](auto& e) { e.method = 14; },
                     "Entry sub/bad.bin uses compression method 14, which is not supported"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

// Entries are unpacked on several threads but put in place in the package's order: a failure
// in the middle leaves the files before it, and of the many after it (some surely unpacked
// already while the bad one was read) no file, no part file, no folder made for them, and the
// old content of a file one of them would replace.
TEST_F(ExtractTest, FailureInTheMiddleLeavesNothingOfTheEntriesAfterIt) {
    ASSERT_TRUE(QDir().mkpath(inTarget("kept")));
    {
        QFile file(inTarget("kept/data.bin"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("previous");
    }
    ZipWriter zip;
    QStringList expected{"kept/", "kept/data.bin"};
    for (int i = 0; i < 40; ++i) {
        const QByteArray name = "before/f" + QByteArray::number(i) + ".txt";
        zip.file(name, "before " + QByteArray::number(i), ZipWriter::Deflated);
        expected << QString::fromLatin1(name);
    }
    expected << "before/";
    zip.add({.name = "sub/bad.bin",
             .producer = ZipWriter::repeated('x', 32 * 1024 * 1024),
             .method = ZipWriter::Deflated,
             .crc = 0x12345678});
    for (int i = 0; i < 200; ++i) {
        zip.file("after/d" + QByteArray::number(i % 7) + "/f" + QByteArray::number(i) + ".txt",
                 "after " + QByteArray::number(i), ZipWriter::Deflated);
    }
    zip.file("kept/data.bin", "replacement");
    writePackage(zip);

    try {
        extract();
        FAIL() << "extracted";
    } catch (const ZipEntryError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Entry sub/bad.bin is corrupt: CRC mismatch"));
    }
    expected.sort();
    QStringList got = tree(target());
    got.sort();
    EXPECT_EQ(got, expected);
    EXPECT_EQ(read(inTarget("kept/data.bin")), "previous");
}

TEST_F(ExtractTest, CorruptEntryKeepsTheFileItWouldReplace) {
    ASSERT_TRUE(QDir().mkpath(target()));
    {
        QFile file(inTarget("data.bin"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("previous");
    }
    ZipWriter zip;
    zip.add({.name = "data.bin", .content = "replacement", .crc = 1});
    writePackage(zip);

    EXPECT_THROW(extract(), ZipEntryError);
    EXPECT_EQ(tree(target()), QStringList({"data.bin"}));
    EXPECT_EQ(read(inTarget("data.bin")), "previous");
}

TEST_F(ExtractTest, FileThatCannotBeCreatedNamesPathAndReason) {
    ASSERT_TRUE(QDir().mkpath(inTarget("taken.txt/inner")));
    writePackage(ZipWriter().file("first.txt", "1").file("taken.txt", "x").file("last.txt", "3"));
    try {
        extract();
        FAIL() << "extracted";
    } catch (const FileSystemError& error) {
        const QString prefix = QStringLiteral("Cannot create file %1: ").arg(inTarget("taken.txt"));
        EXPECT_TRUE(error.message().startsWith(prefix)) << error.message().toStdString();
        EXPECT_GT(error.message().size(), prefix.size()) << "no reason given";
    }
    EXPECT_EQ(tree(target()), QStringList({"first.txt", "taken.txt/", "taken.txt/inner/"}));
}

TEST_F(ExtractTest, FolderEntryThatCannotBeMadeDoesNotStopTheRest) {
    ASSERT_TRUE(QDir().mkpath(target()));
    {
        QFile file(inTarget("icons"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    writePackage(ZipWriter().folder("icons/").file("after.txt", "after"));
    extract();
    EXPECT_EQ(read(inTarget("after.txt")), "after");
}

} // namespace
