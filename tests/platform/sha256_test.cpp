#include "platform/sha256.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

struct DigestCase {
    const char* label;
    QByteArray input;
    qsizetype piece; // fed in pieces of this size, so block boundaries fall everywhere
    const char* expected;
    friend void PrintTo(const DigestCase& c, std::ostream* out) { *out << c.label; }
};

class Sha256Test : public ::testing::TestWithParam<DigestCase> {};

TEST_P(Sha256Test, GivesTheStandardDigestHoweverTheDataIsSplit) {
    const auto& c = GetParam();
    Sha256 hash;
    for (qsizetype at = 0; at < c.input.size(); at += c.piece) {
        hash.addData(QByteArrayView(c.input).sliced(at, std::min(c.piece, c.input.size() - at)));
    }
    EXPECT_EQ(hash.hexResult().toStdString(), c.expected);
}

// FIPS 180-2 examples, plus the empty message.
const QByteArray kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const QByteArray kMillionA(1000000, 'a');

INSTANTIATE_TEST_SUITE_P(
    Vectors, Sha256Test,
    ::testing::Values(
        DigestCase{"Empty", "", 1,
                   "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"Abc", "abc", 3,
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"TwoBlocksByteByByte", kTwoBlocks, 1,
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        DigestCase{"MillionAInOddPieces", kMillionA, 4093,
                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        DigestCase{"MillionAWhole", kMillionA, kMillionA.size(),
                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

// The digest that the manifest carries is compared as text with Qt's form of it.
TEST(Sha256Test, AgreesWithQtOnBinaryData) {
    QByteArray data(300000, '\0');
    for (qsizetype i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>((i * 2654435761U) >> 13);
    }
    Sha256 hash;
    hash.addData(QByteArrayView(data).first(100001));
    hash.addData(QByteArrayView(data).sliced(100001));
    EXPECT_EQ(hash.hexResult(), QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

} // namespace
