#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

// Writes ZIP archives field by field (no ZIP library), so tests decide every detail: raw names
// (backslashes, duplicates), made-by system, external attributes, method, flags, and fields that
// lie (CRC, sizes, signatures). Large contents are streamed, never held whole.
class ZipWriter {
public:
    // High byte of "version made by".
    enum MadeBy : quint8 { MsDos = 0, Unix = 3, Ntfs = 10 };
    // Methods that are encoded; any other number stores the content unchanged under that number.
    static constexpr quint16 Stored = 0;
    static constexpr quint16 Deflated = 8;

    // Hands a content to `sink` in chunks. Called once per write, so it must be repeatable.
    using Chunk = std::function<void(const QByteArray&)>;
    using Producer = std::function<void(const Chunk& sink)>;

    struct Entry {
        QByteArray name{}; // stored byte for byte
        QByteArray content{};
        Producer producer{}; // replaces `content` when set
        quint16 method = Stored;
        quint8 madeBy = MsDos;
        quint32 externalAttributes = 0;
        bool encrypted = false; // sets the flag only; the data stays as it is
        quint16 extraFlags = 0; // ORed into the general-purpose flags
        // Written instead of the true values, in both headers.
        std::optional<quint32> crc{};
        std::optional<quint32> size{};
        std::optional<quint32> compressedSize{};
        bool badLocalSignature = false;
        // What the format lets differ between the local header and the central directory:
        // bit 3 with CRC and sizes of 0 in the local header and a data descriptor after the data;
        // a ZIP64 extra field in the local header (sizes 0xFFFFFFFF there; its values are 0 under
        // a data descriptor, whose sizes are then 64-bit), or in the central directory (sizes and
        // offset 0xFFFFFFFF there).
        bool dataDescriptor = false;
        bool zip64Local = false;
        bool zip64Central = false;
        // Written instead of the true values: the central directory's local header offset, and
        // the name in the local header.
        std::optional<quint64> localHeaderOffset{};
        std::optional<QByteArray> localName{};
    };

    // Where things landed, for tests that cut or patch the bytes afterwards.
    struct Layout {
        QList<qint64> localHeaders;
        qint64 centralDirectory = 0;
        qint64 endRecord = 0;
        qint64 size = 0;
    };

    ZipWriter& add(Entry entry);
    ZipWriter& file(const QByteArray& name, const QByteArray& content, quint16 method = Stored);
    // A folder entry as a DOS/Windows tool writes it: the name is stored as given.
    ZipWriter& folder(const QByteArray& name);
    // An entry made on Unix with the given st_mode (type and permission bits).
    ZipWriter& unixEntry(const QByteArray& name, quint16 mode, const QByteArray& content = {});

    QList<Entry>& entries() { return m_entries; }
    // A ZIP64 end record and locator before the end record, whose counts, size and offset are
    // then all ones.
    ZipWriter& zip64End(bool on = true) {
        m_zip64End = on;
        return *this;
    }
    ZipWriter& comment(const QByteArray& text) {
        m_comment = text;
        return *this;
    }

    // `out` must be open for writing and seekable (headers are patched after the data).
    Layout write(QIODevice& out) const;
    QByteArray bytes() const;
    // Returns false (and leaves a partial file) when the file cannot be written.
    bool save(const QString& path, Layout* layout = nullptr) const;

    static quint32 unixAttributes(quint16 mode) { return quint32(mode) << 16; }
    // `total` bytes of `byte`, in chunks of 1 MiB.
    static Producer repeated(char byte, qint64 total);

private:
    QList<Entry> m_entries;
    bool m_zip64End = false;
    QByteArray m_comment;
};
