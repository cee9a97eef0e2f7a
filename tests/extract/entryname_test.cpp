#include "plugin/entryname.h"

#include <gtest/gtest.h>

namespace {

struct NameCase {
    const char* label;
    QString name;
    // Fragments of the refusal; empty when the name is accepted.
    QString onWindows;
    QString elsewhere; // macOS and every other system
};
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.label;
}

const QString kOutside = QStringLiteral("would be written outside the plugin folder");
const QString kControl = QStringLiteral("has a control character in its name");
const QString kColon = QStringLiteral("Windows would change: it contains a colon");
const QString kDevice = QStringLiteral("is a device name");
const QString kDotSpace = QStringLiteral("ends in a dot or a space");
const QString kRefused = QStringLiteral("has a name that Windows refuses: it contains");

class EntryNameTest : public ::testing::TestWithParam<NameCase> {
protected:
    static void expect(const QString& name, HostOs os, const QString& fragment) {
        const std::optional<QString> refusal = checkEntryName(name, os);
        if (fragment.isEmpty()) {
            EXPECT_FALSE(refusal.has_value()) << refusal.value_or(QString()).toStdString();
        } else {
            ASSERT_TRUE(refusal.has_value()) << "accepted";
            EXPECT_TRUE(refusal->contains(fragment)) << refusal->toStdString();
            EXPECT_TRUE(refusal->startsWith(QStringLiteral("Entry ") + printableEntryName(name)))
                << refusal->toStdString();
        }
    }
};

TEST_P(EntryNameTest, RefusedOrAcceptedPerHost) {
    expect(GetParam().name, HostOs::Windows, GetParam().onWindows);
    expect(GetParam().name, HostOs::MacOS, GetParam().elsewhere);
    expect(GetParam().name, HostOs::Other, GetParam().elsewhere);
}

INSTANTIATE_TEST_SUITE_P(
    Names, EntryNameTest,
    ::testing::Values(
        NameCase{"Plain", "a/b/c.txt", {}, {}}, NameCase{"DotDotInsideAName", "a/..b/c", {}, {}},
        NameCase{"CurrentFolderSegments", "./a/./b.txt", {}, {}},
        NameCase{"ParentSlash", "../x", kOutside, kOutside},
        NameCase{"ParentBackslash", "..\\x", kOutside, kOutside},
        NameCase{"ParentLater", "a/../../x", kOutside, kOutside},
        NameCase{"ParentAtEnd", "sub/..", kOutside, kOutside},
        NameCase{"AbsoluteSlash", "/etc/x", kOutside, kOutside},
        NameCase{"AbsoluteBackslash", "\\x", kOutside, kOutside},
        NameCase{"UncSlashes", "//server/share/x", kOutside, kOutside},
        NameCase{"UncBackslashes", "\\\\server\\share\\x", kOutside, kOutside},
        NameCase{"DriveRelative", "C:x", kOutside, kOutside},
        NameCase{"DriveAbsolute", "C:\\x", kOutside, kOutside},
        NameCase{"DriveLowerSlash", "c:/x", kOutside, kOutside},
        NameCase{"AlternateStream", "a.txt:stream", kColon, {}},
        NameCase{"AlternateStreamDeep", "docs/a.txt::$DATA", kColon, {}},
        NameCase{"ColonInFolder", "ab:c/d.txt", kColon, {}},
        NameCase{"DigitColon", "1:x", kColon, {}}, NameCase{"Con", "CON", kDevice, {}},
        NameCase{"ConLowerWithExtension", "con.txt", kDevice, {}},
        NameCase{"AuxTwoExtensions", "Aux.tar.gz", kDevice, {}},
        NameCase{"NulAsFolder", "dir/nul/x.txt", kDevice, {}},
        NameCase{"PrnFolder", "PRN/x", kDevice, {}}, NameCase{"Com1", "com1", kDevice, {}},
        NameCase{"Com9Extension", "assets/COM9.json", kDevice, {}},
        NameCase{"Lpt1", "LPT1", kDevice, {}}, NameCase{"Lpt9Extension", "lpt9.log", kDevice, {}},
        NameCase{"ComSuperscript", QStringLiteral("COM\u00B9"), kDevice, {}},
        NameCase{"NulSpaceBeforeExtension", "nul .txt", kDevice, {}},
        NameCase{"ConsoleOutput", "CONOUT$", kDevice, {}}, NameCase{"Com0IsAName", "COM0", {}, {}},
        NameCase{"Lpt10IsAName", "LPT10.txt", {}, {}},
        NameCase{"ConsoleIsAName", "console/CONx.txt", {}, {}},
        NameCase{"NulPrefixIsAName", "nul_x/icon.png", {}, {}},
        NameCase{"TrailingDot", "name.", kDotSpace, {}},
        NameCase{"FolderTrailingDot", "dir./x", kDotSpace, {}},
        NameCase{"TrailingSpace", "name ", kDotSpace, {}},
        NameCase{"FolderTrailingSpace", "dir /x", kDotSpace, {}},
        NameCase{"ThreeDots", ".../x", kDotSpace, {}},
        NameCase{"LessThan", "a<b.txt", kRefused + " \"<\"", {}},
        NameCase{"GreaterThan", "dir/b>c", kRefused + " \">\"", {}},
        NameCase{"QuotationMark", "say \"hi\".txt", kRefused + " \"\"\"", {}},
        NameCase{"VerticalBar", "a|b/c", kRefused + " \"|\"", {}},
        NameCase{"QuestionMark", "what?.png", kRefused + " \"?\"", {}},
        NameCase{"Asterisk", "icons/*.svg", kRefused + " \"*\"", {}},
        NameCase{"Tab", "tab\tname", kControl, kControl},
        NameCase{"Newline", "new\nline.txt", kControl, kControl},
        NameCase{"CarriageReturn", "dir\r/x", kControl, kControl},
        NameCase{"Delete", "del\x7f", kControl, kControl},
        NameCase{"C1Control", QStringLiteral("next\u0085line"), kControl, kControl},
        NameCase{"Nul", QString::fromLatin1("a\0b", 3), kControl, kControl}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

TEST(EntryNameTest, ControlCharactersAreShownEscaped) {
    const std::optional<QString> refusal =
        checkEntryName(QStringLiteral("dir/tab\tnew\nend\u0085"), HostOs::MacOS);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(
        *refusal,
        QStringLiteral("Entry dir/tab\\x09new\\x0Aend\\x85 has a control character in its name"));
}

} // namespace
