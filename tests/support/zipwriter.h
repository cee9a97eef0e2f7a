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
};
