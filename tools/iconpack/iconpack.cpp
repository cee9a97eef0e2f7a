#include "iconpack.h"

#include <QBuffer>
#include <QPainter>
#include <QtEndian>

#include <algorithm>

namespace iconpack {

namespace {

constexpr int minimumSide = 16;

QByteArray encodePng(const QImage& image) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) {
        throw IconError("could not encode a PNG of " + std::to_string(image.width()) + " pixels");
    }
    return png;
}

void checkSource(const QImage& source) {
    if (source.isNull()) {
        throw IconError("the icon source is not a readable image");
    }
    if (std::max(source.width(), source.height()) < minimumSide) {
        throw IconError("the icon source must be at least 16 pixels wide or high");
    }
}

template <typename T> void appendBigEndian(QByteArray& out, T value) {
    char bytes[sizeof(T)];
    qToBigEndian(value, bytes);
    out.append(bytes, sizeof(T));
}

template <typename T> void appendLittleEndian(QByteArray& out, T value) {
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    out.append(bytes, sizeof(T));
}

} // namespace

QImage squareIcon(const QImage& source, int side) {
    const QImage argb = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage scaled = argb.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QImage square(side, side, QImage::Format_ARGB32_Premultiplied);
    square.fill(Qt::transparent);
    QPainter painter(&square);
    painter.drawImage((side - scaled.width()) / 2, (side - scaled.height()) / 2, scaled);
    painter.end();
    return square.convertToFormat(QImage::Format_ARGB32);
}

QList<int> icoSizes() {
    return {16, 24, 32, 48, 64, 128, 256};
}

QList<IcnsEntry> icnsEntries() {
    // Types as iconutil writes them; the @2x variants share pixel sizes with the plain ones.
    return {{"icp4", 16},  {"icp5", 32},  {"ic11", 32},  {"ic12", 64},  {"ic07", 128},
            {"ic13", 256}, {"ic08", 256}, {"ic14", 512}, {"ic09", 512}, {"ic10", 1024}};
}

QByteArray makeIco(const QImage& source) {
    checkSource(source);
    const QList<int> sizes = icoSizes();
    QList<QByteArray> images;
    for (int side : sizes) {
        images.append(encodePng(squareIcon(source, side)));
    }

    QByteArray out;
    appendLittleEndian<quint16>(out, 0); // reserved
    appendLittleEndian<quint16>(out, 1); // icon, not cursor
    appendLittleEndian<quint16>(out, quint16(sizes.size()));
    quint32 offset = quint32(6 + 16 * sizes.size());
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        // A side of 256 does not fit the byte; the format writes it as 0.
        const auto side = quint8(sizes[i] >= 256 ? 0 : sizes[i]);
        out.append(char(side));
        out.append(char(side));
        out.append(char(0));                  // no palette
        out.append(char(0));                  // reserved
        appendLittleEndian<quint16>(out, 1);  // colour planes
        appendLittleEndian<quint16>(out, 32); // bits per pixel
        appendLittleEndian<quint32>(out, quint32(images[i].size()));
        appendLittleEndian<quint32>(out, offset);
        offset += quint32(images[i].size());
    }
    for (const QByteArray& image : images) {
        out.append(image);
    }
    return out;
}

QByteArray makeIcns(const QImage& source) {
    checkSource(source);
    // Up to 256 pixels always, so Finder and the Dock have every size they ask for; larger
    // entries only when the source has the pixels, as upscaling only blurs.
    const int available = std::max({source.width(), source.height(), 256});
    QByteArray body;
    for (const IcnsEntry& entry : icnsEntries()) {
        if (entry.side > available) {
            continue;
        }
        const QByteArray png = encodePng(squareIcon(source, entry.side));
        body.append(entry.type, 4);
        appendBigEndian<quint32>(body, quint32(8 + png.size()));
        body.append(png);
    }
    QByteArray out("icns");
    appendBigEndian<quint32>(out, quint32(8 + body.size()));
    out.append(body);
    return out;
}

} // namespace iconpack
