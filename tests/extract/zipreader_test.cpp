#include "platform/zip.h"
#include "support/zipwriter.h"

#include <zip.h>

#include <QBuffer>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>

#include <iterator>
#include <memory>
#include <thread>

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

// Entries larger than the reader's read-ahead and small ones between them, read in an order
// that seeks back and forth, by the first reader and by another one on a second thread.
TEST_F(ZipReaderTest, ReadsEveryEntryInAnyOrderAndFromAnotherReaderOnAnotherThread) {
    QList<QByteArray> contents;
    quint32 seed = 7;
    const auto noise = [&seed](qsizetype size) {
        QByteArray bytes(size, Qt::Uninitialized);
        for (char& byte : bytes) {
            seed = seed * 1664525u + 1013904223u;
            byte = static_cast<char>(seed >> 24);
        }
        return bytes;
    };
    ZipWriter zip;
    const qsizetype sizes[] = {1, 700 * 1024, 10, 300 * 1024, 0, 5000, 256 * 1024, 3};
    for (qsizetype i = 0; i < qsizetype(std::size(sizes)); ++i) {
        contents << noise(sizes[i]);
        zip.add({.name = "e" + QByteArray::number(i),
                 .content = contents.last(),
                 .method = i % 2 ? ZipWriter::Deflated : ZipWriter::Stored});
    }
    const ZipReader reader(save(zip.bytes()));
    ASSERT_EQ(reader.entries().size(), contents.size());

    const std::unique_ptr<ZipReader> another = reader.openAnother();
    QList<QByteArray> fromAnother;
    std::thread second([&] {
        for (const ZipEntry& entry : another->entries()) {
            fromAnother << content(*another, entry);
        }
    });
    for (qsizetype i = contents.size() - 1; i >= 0; --i) {
        EXPECT_EQ(content(reader, reader.entries()[i]), contents[i]) << "entry " << i;
    }
    EXPECT_EQ(content(reader, reader.entries()[1]), contents[1]) << "entry 1 again";
    second.join();
    EXPECT_EQ(fromAnother, contents);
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
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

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
        EXPECT_EQ(error.message(), QString(c.message).replace(QStringLiteral("{path}"), path));
    }
}

const QString kNoEnd = QStringLiteral("Could not find End of Central Directory Record");
const QString kBadSignature = QStringLiteral("Invalid Zip Signature");

// Three entries, the second of them changed by `spoil`.
QByteArray withSecond(const std::function<void(ZipWriter::Entry&)>& spoil) {
    ZipWriter zip;
    zip.file("one.txt", QByteArray("first entry ").repeated(20), ZipWriter::Deflated);
    ZipWriter::Entry second{.name = "sub/two.bin",
                            .content = QByteArray("second entry ").repeated(30)};
    spoil(second);
    zip.add(second).file("three.txt", "third");
    return zip.bytes();
}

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
                 kBadSignature},
        OpenCase{"CutInCentralDirectory",
                 [] {
                     ZipWriter::Layout layout;
                     QBuffer buffer;
                     buffer.open(QIODevice::ReadWrite);
                     ZipWriter zip;
                     layout = zip.file("a.txt", "abc").file("b.txt", "def").write(buffer);
                     return buffer.data().left(layout.centralDirectory + 10);
                 },
                 kNoEnd},
        // Streamed and ZIP64 entries get no pass on the signature.
        OpenCase{"BrokenLocalHeaderUnderDataDescriptorAndZip64",
                 [] {
                     return withSecond([](auto& e) {
                         e.badLocalSignature = e.dataDescriptor = e.zip64Local = true;
                     });
                 },
                 kBadSignature},
        OpenCase{"OffsetPastTheEnd",
                 [] { return withSecond([](auto& e) { e.localHeaderOffset = 0x7FFFFFF0; }); },
                 kBadSignature},
        OpenCase{"OffsetIntoTheData",
                 [] { return withSecond([](auto& e) { e.localHeaderOffset = 40; }); },
                 kBadSignature},
        OpenCase{"Zip64OffsetPastTheEnd",
                 [] {
                     return withSecond([](auto& e) {
                         e.zip64Central = true;
                         e.localHeaderOffset = 0x100000000ull;
                     });
                 },
                 kBadSignature},
        // Another tool would unpack it under another name.
        OpenCase{"LocalHeaderNamesAnotherFile",
                 [] { return withSecond([](auto& e) { e.localName = "sub/evil.bin"; }); },
                 "Invalid package {path}: the local header of entry sub/two.bin does not match "
                 "the central directory"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

struct AllowedCase {
    const char* label;
    std::function<void(ZipWriter::Entry&)> change; // applied to every entry
    // Adds entries or archive-wide fields; an added entry goes into the expected contents too.
    std::function<void(ZipWriter&, QMap<QByteArray, QByteArray>&)> archive =
        [](ZipWriter&, QMap<QByteArray, QByteArray>&) {};
};
void PrintTo(const AllowedCase& c, std::ostream* os) {
    *os << c.label;
}

class ZipAllowedDifferenceTest : public ZipReaderTest,
                                 public ::testing::WithParamInterface<AllowedCase> {};

// Differences between the local headers and the central directory that the format allows.
TEST_P(ZipAllowedDifferenceTest, ReadsEveryEntry) {
    const AllowedCase& c = GetParam();
    QMap<QByteArray, QByteArray> contents{
        {"a.txt", QByteArray("deflated text ").repeated(50)},
        {"nested/deeper/b.bin", QByteArray("stored bytes ").repeated(40)},
        {"empty.txt", {}}};
    ZipWriter zip;
    for (auto it = contents.cbegin(); it != contents.cend(); ++it) {
        ZipWriter::Entry entry{.name = it.key(),
                               .content = it.value(),
                               .method = it.key().endsWith(".bin") ? ZipWriter::Stored
                                                                   : ZipWriter::Deflated};
        c.change(entry);
        zip.add(entry);
    }
    c.archive(zip, contents);
    const ZipReader reader(save(zip.bytes()));

    ASSERT_EQ(reader.entries().size(), contents.size());
    for (const ZipEntry& entry : reader.entries()) {
        EXPECT_EQ(content(reader, entry), contents.value(entry.name.toUtf8()))
            << entry.name.toStdString();
    }
}

// An archive stored as the last entry puts a second end record into the tail of the package.
void innerArchiveLast(ZipWriter& zip, QMap<QByteArray, QByteArray>& contents) {
    contents["inner.zip"] = ZipWriter().file("x.txt", "inner").bytes();
    zip.file("inner.zip", contents["inner.zip"]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZipAllowedDifferenceTest,
    ::testing::Values(
        AllowedCase{"Plain", [](auto&) {}},
        AllowedCase{"DataDescriptors", [](auto& e) { e.dataDescriptor = true; }},
        AllowedCase{"Zip64Local", [](auto& e) { e.zip64Local = true; }},
        // Info-ZIP and Python writing to a pipe.
        AllowedCase{"Zip64LocalWithDataDescriptors",
                    [](auto& e) { e.dataDescriptor = e.zip64Local = true; }},
        AllowedCase{"Zip64Central", [](auto& e) { e.zip64Central = true; }},
        AllowedCase{"Zip64EverywhereWithZip64End",
                    [](auto& e) { e.dataDescriptor = e.zip64Local = e.zip64Central = true; },
                    [](ZipWriter& zip, auto&) { zip.zip64End(); }},
        AllowedCase{"InnerArchiveAsLastEntry", [](auto& e) { e.dataDescriptor = true; },
                    innerArchiveLast},
        AllowedCase{"EndSignatureInComment", [](auto&) {},
                    [](ZipWriter& zip, auto&) {
                        // An end record of three entries whose directory is at 0.
                        zip.comment(QByteArray("PK\x05\x06\0\0\0\0\x03\0\x03\0\x64\0\0\0"
                                               "\0\0\0\0\0\0",
                                               22));
                    }}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

// libzip 1.11 and later report a file cut before its end record with a code of their own.
TEST(ZipOpenErrorTest, FileCutShortReadsTheSameUnderEveryCodeTheLibraryHas) {
    QList<int> codes{ZIP_ER_NOZIP};
#ifdef ZIP_ER_TRUNCATED_ZIP
    codes.append(ZIP_ER_TRUNCATED_ZIP);
#endif
    for (const int code : codes) {
        try {
            throwZipOpenError(code, QStringLiteral("velmar.ccx"), QStringLiteral("libzip's text"));
            ADD_FAILURE() << "nothing thrown for " << code;
        } catch (const ZipFormatError& error) {
            EXPECT_EQ(error.message(), kNoEnd) << "code " << code;
        }
    }
}

TEST_F(ZipReaderTest, MissingFileIsAFileSystemError) {
    EXPECT_THROW(ZipReader(dir.filePath(QStringLiteral("absent.ccx"))), FileSystemError);
}

} // namespace
