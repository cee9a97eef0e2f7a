#include "platform/ziplocalheaders.h"

#include <QByteArray>
#include <QIODevice>

#include <algorithm>

namespace {

constexpr quint32 kLocalSignature = 0x04034b50;
constexpr quint32 kCentralSignature = 0x02014b50;
constexpr quint32 kEndSignature = 0x06054b50;
constexpr quint32 kZip64EndSignature = 0x06064b50;
constexpr quint32 kZip64LocatorSignature = 0x07064b50;
constexpr quint64 kEndSize = 22;
constexpr quint64 kZip64LocatorSize = 20;
constexpr quint64 kZip64EndSize = 56;
constexpr quint64 kCentralSize = 46;
constexpr quint64 kLocalSize = 30;
constexpr quint64 kMaxCommentSize = 0xFFFF;
constexpr quint16 kZip64ExtraId = 0x0001;
constexpr quint32 kNone32 = 0xFFFFFFFFu;
// Real packages have one end record, rarely two (a comment or a stored archive that holds the
// signature); more would only make a crafted file expensive to read.
constexpr int kMaxDirectoriesTried = 16;

quint64 le(const char* at, int bytes) {
    quint64 value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<uchar>(at[i]);
    }
    return value;
}

// The package's bytes, read with one seek and one read per call, and through a window where
// they are read in order. Every read is checked against the size, which is taken once.
class Package {
public:
    explicit Package(QIODevice& device)
        : m_device(device)
        , m_size(static_cast<quint64>(std::max<qint64>(device.size(), 0))) {}

    quint64 size() const { return m_size; }

    // Exactly `length` bytes at `offset`, or nothing when they are not all inside the package.
    std::optional<QByteArray> read(quint64 offset, quint64 length) {
        if (length > m_size || offset > m_size - length ||
            !m_device.seek(static_cast<qint64>(offset))) {
            return std::nullopt;
        }
        QByteArray bytes = m_device.read(static_cast<qint64>(length));
        if (static_cast<quint64>(bytes.size()) != length) {
            return std::nullopt;
        }
        return bytes;
    }

    // Up to `length` bytes at `offset`: fewer where the package ends first.
    QByteArray readSome(quint64 offset, quint64 length) {
        if (offset >= m_size) {
            return {};
        }
        return read(offset, std::min(length, m_size - offset)).value_or(QByteArray());
    }

    // Bytes at `offset` through a window of at least kWindow bytes, so that a directory of many
    // entries takes a few reads, not three per entry.
    const char* view(quint64 offset, quint64 length) {
        if (offset < m_windowStart || length > static_cast<quint64>(m_window.size()) ||
            offset - m_windowStart > static_cast<quint64>(m_window.size()) - length) {
            m_windowStart = offset;
            m_window = readSome(offset, std::max(length, kWindow));
            if (static_cast<quint64>(m_window.size()) < length) {
                return nullptr;
            }
        }
        return m_window.constData() + (offset - m_windowStart);
    }

private:
    static constexpr quint64 kWindow = 256 * 1024;

    QIODevice& m_device;
    quint64 m_size;
    QByteArray m_window;
    quint64 m_windowStart = 0;
};

struct Directory {
    quint64 offset = 0;
    quint64 size = 0;
    quint64 count = 0;
};

// The sizes and offset that the ZIP64 extra field holds for the central fields set to all ones,
// in the order the format gives them.
bool applyZip64Extra(const QByteArray& extra, quint64& size, quint64& compressedSize,
                     quint64& offset) {
    const bool needSize = size == kNone32;
    const bool needCompressed = compressedSize == kNone32;
    const bool needOffset = offset == kNone32;
    if (!needSize && !needCompressed && !needOffset) {
        return true;
    }
    qsizetype at = 0;
    while (at + 4 <= extra.size()) {
        const auto id = static_cast<quint16>(le(extra.constData() + at, 2));
        const auto length = static_cast<qsizetype>(le(extra.constData() + at + 2, 2));
        const qsizetype data = at + 4;
        if (length > extra.size() - data) {
            return false;
        }
        if (id == kZip64ExtraId) {
            qsizetype field = data;
            const auto take = [&](quint64& value) {
                if (field + 8 > data + length) {
                    return false;
                }
                value = le(extra.constData() + field, 8);
                field += 8;
                return true;
            };
            return (!needSize || take(size)) && (!needCompressed || take(compressedSize)) &&
                   (!needOffset || take(offset));
        }
        at = data + length;
    }
    return false;
}

struct Central {
    QByteArray name;
    quint64 localHeader = 0;
};

// The directory's entries, when every one is there and agrees with libzip's listing.
std::optional<QList<Central>> readCentral(Package& package, const Directory& directory,
                                          const QList<ZipListedEntry>& listed) {
    if (directory.count != static_cast<quint64>(listed.size()) || directory.size > package.size() ||
        directory.offset > package.size() - directory.size) {
        return std::nullopt;
    }
    QList<Central> entries;
    entries.reserve(listed.size());
    quint64 at = 0;
    for (const ZipListedEntry& expected : listed) {
        if (directory.size < kCentralSize || at > directory.size - kCentralSize) {
            return std::nullopt;
        }
        const char* h = package.view(directory.offset + at, kCentralSize);
        if (h == nullptr || le(h, 4) != kCentralSignature) {
            return std::nullopt;
        }
        const quint32 crc = static_cast<quint32>(le(h + 16, 4));
        quint64 compressedSize = le(h + 20, 4);
        quint64 size = le(h + 24, 4);
        const quint64 nameLength = le(h + 28, 2);
        const quint64 extraLength = le(h + 30, 2);
        const quint64 commentLength = le(h + 32, 2);
        quint64 offset = le(h + 42, 4);
        const quint64 total = kCentralSize + nameLength + extraLength + commentLength;
        if (total > directory.size - at) {
            return std::nullopt;
        }
        // `h` is invalid once the window moves: the whole record is taken in one view.
        const char* record =
            package.view(directory.offset + at, kCentralSize + nameLength + extraLength);
        if (record == nullptr) {
            return std::nullopt;
        }
        const QByteArray name(record + kCentralSize, static_cast<qsizetype>(nameLength));
        const QByteArray extra = QByteArray::fromRawData(record + kCentralSize + nameLength,
                                                         static_cast<qsizetype>(extraLength));
        if (!applyZip64Extra(extra, size, compressedSize, offset)) {
            return std::nullopt;
        }
        if (crc != expected.crc || size != expected.size ||
            compressedSize != expected.compressedSize) {
            return std::nullopt;
        }
        entries.append({name, offset});
        at += total;
    }
    return entries;
}

// The directories an end record at `position` may describe: the ZIP64 one its locator points
// to, then its own 32-bit fields.
QList<Directory> directoriesOf(Package& package, quint64 position, const QByteArray& end) {
    QList<Directory> directories;
    if (position >= kZip64LocatorSize) {
        const auto locator = package.read(position - kZip64LocatorSize, kZip64LocatorSize);
        if (locator && le(locator->constData(), 4) == kZip64LocatorSignature) {
            const auto record = package.read(le(locator->constData() + 8, 8), kZip64EndSize);
            if (record && le(record->constData(), 4) == kZip64EndSignature) {
                const char* r = record->constData();
                directories.append({le(r + 48, 8), le(r + 40, 8), le(r + 32, 8)});
            }
        }
    }
    const char* e = end.constData();
    directories.append({le(e + 16, 4), le(e + 12, 4), le(e + 10, 2)});
    return directories;
}

LocalHeaderCheck checkEntries(Package& package, const QList<Central>& entries) {
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const Central& entry = entries.at(i);
        const quint64 length = kLocalSize + static_cast<quint64>(entry.name.size());
        const QByteArray header = package.readSome(entry.localHeader, length);
        if (header.size() < 4 || le(header.constData(), 4) != kLocalSignature) {
            return {LocalHeaderCheck::Result::BadSignature, i};
        }
        // Only the name has to agree; sizes may be left to a data descriptor or a ZIP64 field.
        if (static_cast<quint64>(header.size()) != length ||
            le(header.constData() + 26, 2) != static_cast<quint64>(entry.name.size()) ||
            header.mid(qsizetype(kLocalSize)) != entry.name) {
            return {LocalHeaderCheck::Result::OtherName, i};
        }
    }
    return {};
}

} // namespace

LocalHeaderCheck checkLocalHeaders(QIODevice& device, const QList<ZipListedEntry>& listed) {
    if (listed.isEmpty()) {
        return {};
    }
    Package package(device);
    const quint64 size = package.size();
    const quint64 tailSize = std::min(size, kEndSize + kMaxCommentSize);
    const auto tail = package.read(size - tailSize, tailSize);
    if (!tail || tailSize < kEndSize) {
        return {LocalHeaderCheck::Result::NoDirectory};
    }

    // From the last end record backwards: the true one is normally the last. Where two
    // directories agree with libzip's listing, the one whose local headers pass is the one.
    std::optional<LocalHeaderCheck> failure;
    int tried = 0;
    for (qsizetype at = tail->size() - qsizetype(kEndSize); at >= 0; --at) {
        if (le(tail->constData() + at, 4) != kEndSignature) {
            continue;
        }
        const quint64 position = size - tailSize + static_cast<quint64>(at);
        const QByteArray end = tail->mid(at, qsizetype(kEndSize));
        for (const Directory& directory : directoriesOf(package, position, end)) {
            if (directory.count != static_cast<quint64>(listed.size())) {
                continue;
            }
            if (++tried > kMaxDirectoriesTried) {
                return failure.value_or(LocalHeaderCheck{LocalHeaderCheck::Result::NoDirectory});
            }
            if (const auto entries = readCentral(package, directory, listed)) {
                const LocalHeaderCheck check = checkEntries(package, *entries);
                if (check.result == LocalHeaderCheck::Result::Ok) {
                    return check;
                }
                failure = failure.value_or(check);
            }
        }
    }
    return failure.value_or(LocalHeaderCheck{LocalHeaderCheck::Result::NoDirectory});
}
