#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>

#include <stdexcept>

// Writes the platform icon files of the release builds from one PNG, with Qt alone, so the
// same build step works on Windows, macOS and Linux without ImageMagick, sips or iconutil.
namespace iconpack {

struct IconError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The square, transparent-padded, smoothly scaled image of `source` at `side` pixels.
QImage squareIcon(const QImage& source, int side);

// A Windows .ico with PNG-compressed entries (Vista and later) of 16 to 256 pixels.
QByteArray makeIco(const QImage& source);

// A macOS .icns whose entries each hold a PNG, up to the size the source offers (at most 1024).
QByteArray makeIcns(const QImage& source);

// The .ico entry sizes, and the .icns entry types with their pixel sizes.
QList<int> icoSizes();
struct IcnsEntry {
    const char* type;
    int side;
};
QList<IcnsEntry> icnsEntries();

} // namespace iconpack
