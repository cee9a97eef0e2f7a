#include "iconpack.h"

#include <QBuffer>
#include <QImageReader>
#include <QtEndian>

#include <gtest/gtest.h>

#include <set>

namespace {

QImage decodePng(const QByteArray& png) {
    QBuffer buffer;
    buffer.setData(png);
    QImageReader reader(&buffer, "PNG");
    return reader.read();
}

QImage appIcon() {
    QImage icon(QStringLiteral(VELMAR_SOURCE_DIR "/assets/app_icon.png"));
    EXPECT_FALSE(icon.isNull());
    return icon;
}

// A wide opaque red image: padding to a square must keep it centred on transparency.
QImage wideRed() {
    QImage image(200, 100, QImage::Format_ARGB32);
    image.fill(Qt::red);
    return image;
}

struct IcoEntry {
    int width;
    int height;
    QImage image;
};

// Reads an .ico the way Windows does: the directory, then each entry at its offset.
std::vector<IcoEntry> parseIco(const QByteArray& ico) {
    const auto* d = reinterpret_cast<const uchar*>(ico.constData());
    EXPECT_GE(ico.size(), 6);
    EXPECT_EQ(qFromLittleEndian<quint16>(d), 0);
    EXPECT_EQ(qFromLittleEndian<quint16>(d + 2), 1);
    const int count = qFromLittleEndian<quint16>(d + 4);
    EXPECT_GE(ico.size(), 6 + 16 * count);
    std::vector<IcoEntry> entries;
    qint64 expectedOffset = 6 + 16 * count;
    for (int i = 0; i < count; ++i) {
        const uchar* e = d + 6 + 16 * i;
        const int width = e[0] == 0 ? 256 : e[0];
        const int height = e[1] == 0 ? 256 : e[1];
        EXPECT_EQ(qFromLittleEndian<quint16>(e + 4), 1);
        EXPECT_EQ(qFromLittleEndian<quint16>(e + 6), 32);
        const quint32 length = qFromLittleEndian<quint32>(e + 8);
        const quint32 offset = qFromLittleEndian<quint32>(e + 12);
        EXPECT_EQ(offset, expectedOffset) << "entry " << i << " is not packed after the last";
        EXPECT_LE(qint64(offset) + length, ico.size());
        expectedOffset = qint64(offset) + length;
        entries.push_back({width, height, decodePng(ico.mid(offset, length))});
    }
    EXPECT_EQ(expectedOffset, ico.size());
    return entries;
}

// Reads an .icns: the 'icns' header with the file length, then typed, length-prefixed PNGs.
std::vector<std::pair<QByteArray, QImage>> parseIcns(const QByteArray& icns) {
    std::vector<std::pair<QByteArray, QImage>> entries;
    EXPECT_EQ(icns.left(4), QByteArray("icns"));
    const auto* d = reinterpret_cast<const uchar*>(icns.constData());
    EXPECT_EQ(qFromBigEndian<quint32>(d + 4), quint32(icns.size()));
    qsizetype pos = 8;
    while (pos + 8 <= icns.size()) {
        const quint32 length = qFromBigEndian<quint32>(d + pos + 4);
        EXPECT_GT(length, 8u);
        EXPECT_LE(pos + qsizetype(length), icns.size());
        if (length <= 8 || pos + qsizetype(length) > icns.size()) {
            break;
        }
        entries.emplace_back(icns.mid(pos, 4), decodePng(icns.mid(pos + 8, length - 8)));
        pos += length;
    }
    EXPECT_EQ(pos, icns.size()) << "trailing bytes after the last entry";
    return entries;
}

TEST(IconPack, IcoHoldsEverySizeAsDecodablePng) {
    const auto entries = parseIco(iconpack::makeIco(appIcon()));
    ASSERT_EQ(entries.size(), size_t(iconpack::icoSizes().size()));
    std::set<int> seen;
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.width, entry.height);
        ASSERT_FALSE(entry.image.isNull()) << entry.width;
        EXPECT_EQ(entry.image.size(), QSize(entry.width, entry.width));
        seen.insert(entry.width);
    }
    EXPECT_TRUE(seen.count(16) && seen.count(32) && seen.count(48) && seen.count(256));
}

TEST(IconPack, IcnsEntriesMatchTheirTypeSizes) {
    QMap<QByteArray, int> sideOf;
    for (const auto& e : iconpack::icnsEntries()) {
        sideOf.insert(QByteArray(e.type, 4), e.side);
    }
    // The 256-pixel source gives every entry up to 256 and none larger.
    const auto entries = parseIcns(iconpack::makeIcns(appIcon()));
    std::set<QByteArray> types;
    for (const auto& [type, image] : entries) {
        ASSERT_TRUE(sideOf.contains(type)) << type.constData();
        ASSERT_FALSE(image.isNull()) << type.constData();
        EXPECT_EQ(image.size(), QSize(sideOf[type], sideOf[type])) << type.constData();
        EXPECT_LE(image.width(), 256);
        types.insert(type);
    }
    EXPECT_EQ(types.size(), entries.size()) << "a type is repeated";
    for (const char* needed : {"icp4", "ic07", "ic08", "ic13"}) {
        EXPECT_TRUE(types.count(QByteArray(needed))) << needed;
    }
}

TEST(IconPack, LargeSourceFillsRetinaEntries) {
    QImage big(1024, 1024, QImage::Format_ARGB32);
    big.fill(Qt::blue);
    std::set<QByteArray> types;
    for (const auto& entry : parseIcns(iconpack::makeIcns(big))) {
        types.insert(entry.first);
    }
    EXPECT_TRUE(types.count("ic09") && types.count("ic10") && types.count("ic14"));
}

TEST(IconPack, NonSquareSourceIsCentredOnTransparency) {
    const QImage square = iconpack::squareIcon(wideRed(), 64);
    ASSERT_EQ(square.size(), QSize(64, 64));
    EXPECT_EQ(qAlpha(square.pixel(32, 2)), 0) << "band above the image must stay transparent";
    EXPECT_EQ(qAlpha(square.pixel(32, 61)), 0) << "band below the image must stay transparent";
    EXPECT_EQ(square.pixel(32, 32), qRgba(255, 0, 0, 255));
    EXPECT_EQ(square.pixel(1, 32), qRgba(255, 0, 0, 255)) << "image must span the full width";
}

TEST(IconPack, UnusableSourcesAreRefused) {
    EXPECT_THROW(iconpack::makeIco(QImage()), iconpack::IconError);
    EXPECT_THROW(iconpack::makeIcns(QImage()), iconpack::IconError);
    QImage tiny(8, 8, QImage::Format_ARGB32);
    tiny.fill(Qt::green);
    EXPECT_THROW(iconpack::makeIcns(tiny), iconpack::IconError);
}

} // namespace
