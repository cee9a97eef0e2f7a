#include "platform/zip.h"
#include "support/zipwriter.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class ZipReaderTest : public ::testing::Test {
protected:
    QString save(const QByteArray& bytes) {
        const QString path = dir.filePath(QStringLiteral("package.ccx"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    QByteArray content(const ZipReader& reader, const ZipEntry& entry) {
        QByteArray data;
        reader.readEntry(entry, [&](const char* chunk, qint64 size) { data.append(chunk, size); });
        return data;
    }

    QTemporaryDir dir;
};

TEST_F(ZipReaderTest, ListsEntriesInCentralOrderWithSlashesAndLaterDuplicateInPlace) {
    ZipWriter zip;
    zip.file("b.txt", "first b")
        .file("docs\\readme.txt", "readme")
        .file("a.txt", "a", ZipWriter::Deflated)
        .file("b.txt", "second b", ZipWriter::Deflated)
        .file("docs/readme.txt", "readme 2");
    const ZipReader reader(save(zip.bytes()));

    QStringList names;
    for (const ZipEntry& entry : reader.entries()) {
        names << entry.name;
    }
    EXPECT_EQ(names, QStringList({"b.txt", "docs/readme.txt", "a.txt"}));
    EXPECT_EQ(content(reader, reader.entries()[0]), "second b");
    EXPECT_EQ(content(reader, reader.entries()[1]), "readme 2");
    EXPECT_EQ(content(reader, reader.entries()[2]), "a");
}

struct KindCase {
    const char* label;
    quint8 madeBy;
    quint32 attributes;
    QByteArray name;
    ZipEntry::Kind kind;
};
void PrintTo(const KindCase& c, std::ostream* os) {
    *os << c.label;
}

class ZipKindTest : public ZipReaderTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(ZipKindTest, FollowsMadeBySystem) {
    const KindCase& c = GetParam();
    ZipWriter zip;
    zip.add({.name = c.name, .madeBy = c.madeBy, .externalAttributes = c.attributes});
    const ZipReader reader(save(zip.bytes()));
    ASSERT_EQ(reader.entries().size(), 1);
    EXPECT_EQ(reader.entries()[0].kind, c.kind);
}

using Kind = ZipEntry::Kind;
constexpr quint32 unixMode(quint32 mode) {
    return mode << 16;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZipKindTest,
    ::testing::Values(
        KindCase{"UnixRegular", ZipWriter::Unix, unixMode(0100644), "a.txt", Kind::File},
        KindCase{"UnixNoMode", ZipWriter::Unix, 0, "a.txt", Kind::File},
        // Python's writestr leaves the mode empty for "dir/": still a folder.
        KindCase{"UnixNoModeFolderName", ZipWriter::Unix, 0, "dir/", Kind::Folder},
        KindCase{"UnixDirectory", ZipWriter::Unix, unixMode(040755), "dir", Kind::Folder},
        KindCase{"UnixSymlink", ZipWriter::Unix, unixMode(0120777), "link", Kind::Folder},
        KindCase{"UnixFifo", ZipWriter::Unix, unixMode(010644), "pipe", Kind::Folder},
        // The mode decides for Unix entries, not the name.
        KindCase{"UnixRegularWithSlash", ZipWriter::Unix, unixMode(0100644), "odd/", Kind::File},
        KindCase{"DosFolder", ZipWriter::MsDos, 0x10, "icons/", Kind::Folder},
        // Only the name counts for other systems, not the DOS directory attribute.
        KindCase{"DosDirAttributeNoSlash", ZipWriter::MsDos, 0x10, "icons", Kind::File},
        KindCase{"NtfsBackslashFolder", ZipWriter::Ntfs, 0, "icons\\", Kind::Folder},
        // Unix mode bits from a non-Unix system are not a mode.
        KindCase{"DosWithModeBits", ZipWriter::MsDos, unixMode(040755), "x", Kind::File}),
    [](const auto& info) { return std::string(info.param.label); });

struct OpenCase {
    const char* label;
    std::function<QByteArray()> bytes;
    QString message;
};
void PrintTo(const OpenCase& c, std::ostream* os) {
    *os << c.label;
}

class ZipOpenTest : public ZipReaderTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(ZipOpenTest, RejectsWithReaderMessage) {
    const OpenCase& c = GetParam();
    const QString path = save(c.bytes());
    try {
        ZipReader reader(path);
        FAIL() << "opened";
    } catch (const ZipFormatError& error) {
        EXPECT_EQ(error.message(), c.message);
    }
}

const QString kNoEnd = QStringLiteral("Could not find End of Central Directory Record");
const QString kBadSignature = QStringLiteral("Invalid Zip Signature");

QByteArray brokenSecondHeader(bool duplicate) {
    ZipWriter zip;
    zip.file("one.txt", "1");
    ZipWriter::Entry second{.name = duplicate ? "one.txt" : "two.txt", .content = "2"};
    second.badLocalSignature = true;
    zip.add(second);
    return zip.bytes();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZipOpenTest,
    ::testing::Values(
        OpenCase{"Empty", [] { return QByteArray(); }, kNoEnd},
        OpenCase{"Html", [] { return QByteArray("<!DOCTYPE html><html><body>404</body></html>"); },
                 kNoEnd},
        OpenCase{"CutBeforeEndRecord",
                 [] { return ZipWriter().file("a.txt", "abc").bytes().chopped(10); }, kNoEnd},
        OpenCase{"BrokenLocalHeader", [] { return brokenSecondHeader(false); }, kBadSignature},
        // Duplicate names are legal, but must not hide a broken header.
        OpenCase{"BrokenLocalHeaderWithDuplicates", [] { return brokenSecondHeader(true); },
                 kBadSignature}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ZipReaderTest, MissingFileIsAFileSystemError) {
    EXPECT_THROW(ZipReader(dir.filePath(QStringLiteral("absent.ccx"))), FileSystemError);
}

} // namespace
