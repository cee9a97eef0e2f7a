#include "core/manifest.h"
#include "platform/httperrors.h"

#include <gtest/gtest.h>

namespace {

struct DecodeCase {
    const char* name;
    QByteArray contentType;
    QByteArray body;
    std::optional<QString> expected; // absent: the body is refused
    friend void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }
};

class ManifestDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ManifestDecoding, ByTheCharsetParameter) {
    const DecodeCase& c = GetParam();
    if (c.expected) {
        EXPECT_EQ(decodeManifestBody(c.body, c.contentType), *c.expected);
    } else {
        EXPECT_THROW(decodeManifestBody(c.body, c.contentType), ManifestError);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ManifestDecoding,
    ::testing::Values(
        DecodeCase{"NoHeaderIsLatin1", "", "Caf\xe9", QStringLiteral("Café")},
        // JSON without a charset: UTF-8 when the bytes are UTF-8, Latin-1 when they are not.
        DecodeCase{"JsonUtf8WithoutCharset", "application/json",
                   "Caf\xc3\xa9 R\xc3\xb6hre \xe2\x9c\x93",
                   QStringLiteral("Caf\u00e9 R\u00f6hre \u2713")},
        DecodeCase{"JsonLatin1WithoutCharset", "application/json", "Caf\xe9 R\xf6hre",
                   QStringLiteral("Café Röhre")},
        DecodeCase{"JsonCutUtf8SequenceIsLatin1", "application/json", "Caf\xc3",
                   QStringLiteral("Caf\u00c3")},
        DecodeCase{"JsonTypeAnyCaseWithParameter", " Application/JSON ; q=1", "Caf\xc3\xa9",
                   QStringLiteral("Café")},
        DecodeCase{"PlusJsonUtf8WithoutCharset", "application/manifest+json", "Caf\xc3\xa9",
                   QStringLiteral("Café")},
        DecodeCase{"PlusJsonLatin1WithoutCharset", "application/vnd.velmar+json", "Caf\xe9",
                   QStringLiteral("Café")},
        DecodeCase{"JsonEmptyCharsetNamesNone", "application/json; charset=", "Caf\xc3\xa9",
                   QStringLiteral("Café")},
        // Other types without a charset, and a charset that is named, decide as they always did.
        DecodeCase{"NoHeaderUtf8BytesAreLatin1", "", "Caf\xc3\xa9", QStringLiteral("CafÃ©")},
        DecodeCase{"TextPlainUtf8BytesAreLatin1", "text/plain", "Caf\xc3\xa9",
                   QStringLiteral("CafÃ©")},
        DecodeCase{"JsonNamedLatin1KeepsUtf8BytesAsLatin1", "application/json; charset=ISO-8859-1",
                   "Caf\xc3\xa9", QStringLiteral("CafÃ©")},
        DecodeCase{"Utf8", "application/json; charset=utf-8", "Caf\xc3\xa9",
                   QStringLiteral("Café")},
        DecodeCase{"Utf8UpperCaseQuoted", "application/json;CHARSET=\"UTF-8\"", "Caf\xc3\xa9",
                   QStringLiteral("Café")},
        DecodeCase{"Utf8Invalid", "application/json; charset=utf-8", "Caf\xe9", std::nullopt},
        DecodeCase{"Utf8Truncated", "application/json; charset=UTF-8", "Caf\xc3", std::nullopt},
        DecodeCase{"Utf8EncodedSurrogate", "text/plain; charset=utf-8", "\xed\xa0\x80",
                   std::nullopt},
        DecodeCase{"AsciiPlain", "application/json; charset=US-ASCII", "Cafe",
                   QStringLiteral("Cafe")},
        DecodeCase{"AsciiHighByte", "application/json; charset=us-ascii", "Caf\xe9", std::nullopt},
        DecodeCase{"Latin1Named", "application/json; charset=ISO-8859-1", "Caf\xe9",
                   QStringLiteral("Café")},
        DecodeCase{"OtherCharsetIsLatin1", "application/json; charset=windows-1252", "Caf\xe9",
                   QStringLiteral("Café")}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

struct DigestCase {
    const char* name;
    const char* json;
    std::optional<QString> expected; // absent: refused (installs then refuse too)
    friend void PrintTo(const DigestCase& c, std::ostream* out) { *out << c.name; }
};

class ManifestDigest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(ManifestDigest, OptionalButWellFormed) {
    const DigestCase& c = GetParam();
    const auto manifest = nlohmann::ordered_json::parse(c.json);
    if (c.expected) {
        EXPECT_EQ(manifestSha256(manifest), *c.expected);
    } else {
        EXPECT_THROW(manifestSha256(manifest), ManifestError);
    }
}

const char* const kLower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

INSTANTIATE_TEST_SUITE_P(
    Table, ManifestDigest,
    ::testing::Values(
        DigestCase{"Absent", R"({"url":"x"})", QString()},
        DigestCase{
            "LowerCase",
            R"({"sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})",
            QString::fromLatin1(kLower)},
        DigestCase{
            "UpperCaseNormalised",
            R"({"sha256":"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"})",
            QString::fromLatin1(kLower)},
        DigestCase{
            "TooShort",
            R"({"sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde"})",
            std::nullopt},
        DigestCase{
            "TooLong",
            R"({"sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0"})",
            std::nullopt},
        DigestCase{
            "NotHex",
            R"({"sha256":"g123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})",
            std::nullopt},
        // Release tools write these for "no digest".
        DigestCase{"EmptyIsAbsent", R"({"sha256":""})", QString()},
        DigestCase{"NullIsAbsent", R"({"sha256":null})", QString()},
        DigestCase{"Blank", R"({"sha256":" "})", std::nullopt},
        DigestCase{"Number", R"({"sha256":42})", std::nullopt},
        DigestCase{"EmptyArray", R"({"sha256":[]})", std::nullopt}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

} // namespace
