#include "platform/signature.h"
#include "support/signingkey.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using testing_support::SigningKey;

TEST(ReleaseSignedBytes, AreTheLabelIdVersionAndDigestOnLinesWithoutAFinalLineEnd) {
    const QByteArray bytes = releaseSignedBytes(QStringLiteral("com.velmar.ps"),
                                                QStringLiteral("1.2.0 Café"), QString(64, 'A'));
    EXPECT_EQ(bytes, QByteArray("velmar-release-v1\ncom.velmar.ps\n1.2.0 Caf\xc3\xa9\n") +
                         QByteArray(64, 'a'));
}

struct Base64Case {
    const char* name;
    const char* text;
    std::optional<QByteArray> decoded;
    friend void PrintTo(const Base64Case& c, std::ostream* out) { *out << c.name; }
};

class StrictBase64 : public ::testing::TestWithParam<Base64Case> {};

TEST_P(StrictBase64, AcceptsOnlyStandardPaddedText) {
    EXPECT_EQ(decodeStrictBase64(QString::fromLatin1(GetParam().text)), GetParam().decoded);
}

INSTANTIATE_TEST_SUITE_P(Table, StrictBase64,
                         ::testing::Values(Base64Case{"Empty", "", QByteArray()},
                                           Base64Case{"Padded", "YWI=", QByteArray("ab")},
                                           Base64Case{"TwoPads", "YQ==", QByteArray("a")},
                                           Base64Case{"NoPadding", "YQ", std::nullopt},
                                           Base64Case{"UrlAlphabet", "-_8=", std::nullopt},
                                           Base64Case{"LineBreak", "YWJj\nZGVm", std::nullopt},
                                           Base64Case{"Space", "YWJj ZGVm", std::nullopt},
                                           Base64Case{"PaddingInside", "YQ==YQ==", std::nullopt},
                                           Base64Case{"StrayBitsInTheLastDigit",
                                                      "YR==", std::nullopt},
                                           Base64Case{"NotAscii", "YWJ\xc3\xa9", std::nullopt}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// Every way a signature can fail to vouch for a message, against a real key made here.
struct VerifyCase {
    const char* name;
    bool otherKey;
    const char* signedMessage; // what the signature covers; the check is over "the release"
    const char* mangle;        // replaces the signature text when set
    const char* errorFragment; // null: verified
    friend void PrintTo(const VerifyCase& c, std::ostream* out) { *out << c.name; }
};

class Ed25519Verify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(Ed25519Verify, PassesOnlyTheMakersSignatureOverTheseBytes) {
    const VerifyCase& c = GetParam();
    const SigningKey maker;
    const SigningKey other;
    QString signature = (c.otherKey ? other : maker).sign(QByteArray(c.signedMessage));
    if (c.mangle) {
        signature = QString::fromLatin1(c.mangle);
    }
    try {
        verifyEd25519(maker.publicKey(), QByteArray("the release"), signature);
        EXPECT_EQ(c.errorFragment, nullptr) << "verified";
    } catch (const SignatureError& error) {
        ASSERT_NE(c.errorFragment, nullptr) << error.message().toStdString();
        EXPECT_TRUE(error.message().contains(QString::fromLatin1(c.errorFragment)))
            << error.message().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Ed25519Verify,
    ::testing::Values(VerifyCase{"MakersKey", false, "the release", nullptr, nullptr},
                      VerifyCase{"OtherKey", true, "the release", nullptr, "does not match"},
                      VerifyCase{"OtherBytes", false, "the releasf", nullptr, "does not match"},
                      VerifyCase{"Empty", false, "the release", "", "malformed"},
                      VerifyCase{"NotBase64", false, "the release", "not base64!", "malformed"},
                      VerifyCase{"ShortSignature", false, "the release", "YWJj", "malformed"},
                      VerifyCase{"ZeroSignature", false, "the release",
                                 "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
                                 "AAAAAAAAAAAAAAAAAAAAAA==",
                                 "does not match"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST(Ed25519Verify, AMalformedKeyIsAnErrorNotAPass) {
    const SigningKey maker;
    const QString signature = maker.sign("the release");
    for (const char* key :
         {"", "AAAA", "not a key at all", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
        try {
            verifyEd25519(QString::fromLatin1(key), "the release", signature);
            ADD_FAILURE() << "verified with the key \"" << key << '"';
        } catch (const SignatureError& error) {
            EXPECT_TRUE(error.message().contains(QStringLiteral("release key")))
                << error.message().toStdString();
        }
    }
}

} // namespace
