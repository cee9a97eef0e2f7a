#pragma once

#include <QList>
#include <QtGlobal>

#include <optional>

class QIODevice;

// What libzip reports of one entry, from the central directory it chose.
struct ZipListedEntry {
    quint32 crc = 0;
    quint64 compressedSize = 0;
    quint64 size = 0;
};

struct LocalHeaderCheck {
    enum class Result {
        Ok,
        BadSignature, // `entry` has no local header signature where its offset points
        OtherName,    // `entry`'s local header is cut short or holds another name
        NoDirectory,  // no central directory in the package agrees with libzip's listing
    };
    Result result = Result::Ok;
    qsizetype entry = -1;
};

// libzip 1.7 reads a local header only to skip to the data and never looks at its signature; its
// consistency check does, but also refuses what the format allows (a ZIP64 extra field only in
// the local header, sizes in a local header beside a data descriptor). So the local header
// offsets are read here, from the central directory whose entries agree with `listed` (CRC and
// sizes, in order; where two do, the one whose local headers pass), and only the signature at
// each offset and the name after it are checked. Every read is bounds-checked against the
// device's size, and memory stays bounded whatever the sizes claim; `package` must be open for
// reading and seekable.
LocalHeaderCheck checkLocalHeaders(QIODevice& package, const QList<ZipListedEntry>& listed);
