/*
 * Checks how long paths are prepared for Windows and how deep folders are made. The table feeds
 * paths as plain text to extendedLengthPath and compares the whole result, so it needs no files.
 * The createFolders tests work in a temporary folder and read the outcome from a std::error_code
 * as well as from the disk.
 */
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Cases that expect their own input back are forms that must pass through unchanged, such as
// relative paths and device names.
struct LongFormCase {
    const char* label;
    QString path;
    QString expected;
};
void PrintTo(const LongFormCase& c, std::ostream* os) {
    *os << c.label;
}

class ExtendedLengthPathTest : public ::testing::TestWithParam<LongFormCase> {};

TEST_P(ExtendedLengthPathTest, GivesTheFormWindowsTakesLiterally) {
    EXPECT_EQ(extendedLengthPath(GetParam().path), GetParam().expected);
}

// In "DotSegments", "C:\a\.\b\..\c" loses the "." and then b together with the "..", which leaves
// "C:\a\c" behind the prefix. "AlreadyLong" keeps its "..", because after the prefix that is a
// literal name.
INSTANTIATE_TEST_SUITE_P(
    Paths, ExtendedLengthPathTest,
    ::testing::Values(
        LongFormCase{"Drive", "C:\\Users\\u\\x.txt", "\\\\?\\C:\\Users\\u\\x.txt"},
        LongFormCase{"DriveRoot", "d:\\", "\\\\?\\d:\\"},
        LongFormCase{"ForwardSlashes", "C:/Users/u/AppData/x", "\\\\?\\C:\\Users\\u\\AppData\\x"},
        LongFormCase{"MixedAndDoubled", "C:/Users\\\\u//x\\", "\\\\?\\C:\\Users\\u\\x"},
        // The form takes "." and ".." as names, so they are resolved first, never above the root.
        LongFormCase{"DotSegments", "C:\\a\\.\\b\\..\\c", "\\\\?\\C:\\a\\c"},
        LongFormCase{"ParentAboveRoot", "C:\\..\\..\\x", "\\\\?\\C:\\x"},
        LongFormCase{"Unc", "\\\\server\\share\\dir\\x", "\\\\?\\UNC\\server\\share\\dir\\x"},
        LongFormCase{"UncSlashes", "//server/share/x", "\\\\?\\UNC\\server\\share\\x"},
        LongFormCase{"UncWithoutShare", "\\\\server", "\\\\server"},
        LongFormCase{"AlreadyLong", "\\\\?\\C:\\x\\..\\y", "\\\\?\\C:\\x\\..\\y"},
        LongFormCase{"Device", "\\\\.\\pipe\\velmar", "\\\\.\\pipe\\velmar"},
        LongFormCase{"Relative", "Adobe\\UXP", "Adobe\\UXP"},
        LongFormCase{"DriveRelative", "C:x\\y", "C:x\\y"},
        LongFormCase{"Rooted", "\\x\\y", "\\x\\y"},
        LongFormCase{"NonAscii", QStringLiteral("C:\\Users\\J\u00F6rg\\\u65E5\u672C"),
                     QStringLiteral("\\\\?\\C:\\Users\\J\u00F6rg\\\u65E5\u672C")}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

TEST(CreateFoldersTest, MakesEveryMissingFolderOfADeepPath) {
    QTemporaryDir temp;
    QString path = temp.path();
    for (int i = 0; i < 8; ++i) {
        // Each round adds 10 characters of name and slash and 40 of filling, so eight rounds add
        // 400.
        path += QStringLiteral("/folder-%1-").arg(i) + QString(40, QLatin1Char('x'));
    }
    // Proves that the path is beyond the classic Windows limit of 260 characters; a shorter one
    // would pass without testing anything special.
    ASSERT_GT(path.size(), 300);
    std::error_code error;
    createFolders(path, error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_TRUE(QFileInfo(path).isDir());
    // Once more with everything there.
    createFolders(path, error);
    // Folders that already exist are no error, so callers need not check first.
    EXPECT_FALSE(error) << error.message();
}

TEST(CreateFoldersTest, FailsWhereAFileStandsInTheWay) {
    QTemporaryDir temp;
    QFile file(temp.filePath(QStringLiteral("file")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // The file is tried both as the last part of the path and as a parent in the middle of it.
    for (const QString& path : {file.fileName(), file.fileName() + QStringLiteral("/a/b")}) {
        std::error_code error;
        createFolders(path, error);
        EXPECT_TRUE(error) << path.toStdString();
        // An error alone is not enough: no folder may have appeared in place of the file or below
        // it.
        EXPECT_FALSE(QFileInfo(path).isDir());
    }
}

} // namespace
