#include "support/zipwriter.h"

#include <QBuffer>
#include <QFile>

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace {

constexpr quint32 kLocalSignature = 0x04034b50;
constexpr quint32 kCentralSignature = 0x02014b50;
constexpr quint32 kEndSignature = 0x06054b50;
constexpr quint16 kVersion = 20;
constexpr quint16 kDosTime = 0;
constexpr quint16 kDosDate = ((2024 - 1980) << 9) | (1 << 5) | 1;

void put(QIODevice& out, const QByteArray& bytes) {
    if (out.write(bytes) != bytes.size()) {
        throw std::runtime_error("ZipWriter: write failed: " + out.errorString().toStdString());
    }
}

void put16(QIODevice& out, quint16 value) {
    const char bytes[2] = {char(value & 0xFF), char(value >> 8)};
    put(out, QByteArray(bytes, 2));
}

void put32(QIODevice& out, quint32 value) {
    put16(out, quint16(value & 0xFFFF));
    put16(out, quint16(value >> 16));
}

quint32 to32(qint64 value) {
    if (value < 0 || value > qint64(0xFFFFFFFEu)) {
        throw std::runtime_error("ZipWriter: sizes beyond 4 GiB need ZIP64, which is not written");
    }
    return quint32(value);
}

// Compresses to raw deflate (no zlib header), chunk by chunk.
class Deflater {
public:
    explicit Deflater(QIODevice& out)
        : m_out(out) {
        if (deflateInit2(&m_stream, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
            Z_OK) {
            throw std::runtime_error("ZipWriter: deflateInit2 failed");
        }
    }
    ~Deflater() { deflateEnd(&m_stream); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    void feed(const QByteArray& data, bool finish) {
        m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
        m_stream.avail_in = uInt(data.size());
        const int flush = finish ? Z_FINISH : Z_NO_FLUSH;
        int result = Z_OK;
        do {
            char buffer[64 * 1024];
            m_stream.next_out = reinterpret_cast<Bytef*>(buffer);
            m_stream.avail_out = sizeof buffer;
            result = deflate(&m_stream, flush);
            if (result == Z_STREAM_ERROR) {
                throw std::runtime_error("ZipWriter: deflate failed");
            }
            const qint64 produced = qint64(sizeof buffer) - m_stream.avail_out;
            put(m_out, QByteArray(buffer, produced));
            m_written += produced;
        } while (m_stream.avail_out == 0 || (finish && result != Z_STREAM_END));
    }

    qint64 written() const { return m_written; }

private:
    QIODevice& m_out;
    z_stream m_stream{};
    qint64 m_written = 0;
};

struct Written {
    qint64 offset = 0;
    quint16 flags = 0;
    quint32 crc = 0;
    quint32 size = 0;
    quint32 compressedSize = 0;
};

quint16 flagsOf(const ZipWriter::Entry& entry) {
    quint16 flags = entry.extraFlags;
    if (entry.dataDescriptor) {
        flags |= 0x0008;
    }
    if (entry.encrypted) {
        flags |= 0x0001;
    }
    for (const char c : entry.name) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            flags |= 0x0800; // name is UTF-8
            break;
        }
    }
    return flags;
}

constexpr quint32 kDescriptorSignature = 0x08074b50;
constexpr quint32 kZip64EndSignature = 0x06064b50;
constexpr quint32 kZip64LocatorSignature = 0x07064b50;
constexpr quint16 kZip64Version = 45;
constexpr quint32 kAllOnes = 0xFFFFFFFFu;

void put64(QIODevice& out, quint64 value) {
    put32(out, quint32(value & 0xFFFFFFFFu));
    put32(out, quint32(value >> 32));
}

QByteArray zip64Extra(const QList<quint64>& values) {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    put16(buffer, 0x0001);
    put16(buffer, quint16(values.size() * 8));
    for (const quint64 value : values) {
        put64(buffer, value);
    }
    return buffer.data();
}

// From the flags to the extra field length: shared by the local header and (after its own
// prefix) the central one.
void putCommon(QIODevice& out, const ZipWriter::Entry& entry, quint16 flags, quint32 crc,
               quint32 compressedSize, quint32 size, const QByteArray& name, qsizetype extra) {
    put16(out, flags);
    put16(out, entry.method);
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, crc);
    put32(out, compressedSize);
    put32(out, size);
    put16(out, quint16(name.size()));
    put16(out, quint16(extra));
}

void putLocalHeader(QIODevice& out, const ZipWriter::Entry& entry, const Written& w) {
    const bool later = entry.dataDescriptor;
    QByteArray extra;
    quint32 compressedSize = later ? 0 : w.compressedSize;
    quint32 size = later ? 0 : w.size;
    if (entry.zip64Local) {
        extra = zip64Extra({size, compressedSize});
        compressedSize = size = kAllOnes;
    }
    const QByteArray name = entry.localName.value_or(entry.name);
    put32(out, entry.badLocalSignature ? 0x04034b00 : kLocalSignature);
    put16(out, entry.zip64Local ? kZip64Version : kVersion);
    putCommon(out, entry, w.flags, later ? 0 : w.crc, compressedSize, size, name, extra.size());
    put(out, name);
    put(out, extra);
}

void putCentralHeader(QIODevice& out, const ZipWriter::Entry& entry, const Written& w) {
    const quint64 offset = entry.localHeaderOffset.value_or(quint64(w.offset));
    QByteArray extra;
    quint32 compressedSize = w.compressedSize;
    quint32 size = w.size;
    quint32 offset32 = to32(qint64(std::min<quint64>(offset, 0xFFFFFFFEu)));
    if (entry.zip64Central) {
        extra = zip64Extra({size, compressedSize, offset});
        compressedSize = size = offset32 = kAllOnes;
    }
    const quint16 version = entry.zip64Central ? kZip64Version : kVersion;
    put32(out, kCentralSignature);
    put16(out, quint16((entry.madeBy << 8) | version));
    put16(out, version);
    putCommon(out, entry, w.flags, w.crc, compressedSize, size, entry.name, extra.size());
    put16(out, 0); // comment length
    put16(out, 0); // disk number
    put16(out, 0); // internal attributes
    put32(out, entry.externalAttributes);
    put32(out, offset32);
    put(out, entry.name);
    put(out, extra);
}

Written writeEntry(QIODevice& out, const ZipWriter::Entry& entry) {
    Written w;
    w.offset = out.pos();
    w.flags = flagsOf(entry);
    putLocalHeader(out, entry, w); // sizes and CRC patched below
    const qint64 dataStart = out.pos();

    // zlib's uLong is 64 bits wide on Linux and macOS; a CRC-32 always fits in 32.
    quint32 crc = static_cast<quint32>(crc32(0, nullptr, 0));
    qint64 size = 0;
    const auto account = [&](const QByteArray& chunk) {
        crc = static_cast<quint32>(
            crc32_z(crc, reinterpret_cast<const Bytef*>(chunk.constData()), size_t(chunk.size())));
        size += chunk.size();
    };
    const ZipWriter::Producer producer =
        entry.producer ? entry.producer
                       : [&entry](const ZipWriter::Chunk& sink) { sink(entry.content); };
    if (entry.method == ZipWriter::Deflated) {
        Deflater deflater(out);
        producer([&](const QByteArray& chunk) {
            account(chunk);
            deflater.feed(chunk, false);
        });
        deflater.feed({}, true);
    } else {
        producer([&](const QByteArray& chunk) {
            account(chunk);
            put(out, chunk);
        });
    }
    const qint64 dataEnd = out.pos();

    w.crc = entry.crc.value_or(crc);
    w.size = entry.size.value_or(to32(size));
    w.compressedSize = entry.compressedSize.value_or(to32(dataEnd - dataStart));
    if (!out.seek(w.offset)) {
        throw std::runtime_error("ZipWriter: output is not seekable");
    }
    putLocalHeader(out, entry, w);
    out.seek(dataEnd);
    if (entry.dataDescriptor) {
        put32(out, kDescriptorSignature);
        put32(out, w.crc);
        if (entry.zip64Local) {
            put64(out, w.compressedSize);
            put64(out, w.size);
        } else {
            put32(out, w.compressedSize);
            put32(out, w.size);
        }
    }
    return w;
}

} // namespace

ZipWriter& ZipWriter::add(Entry entry) {
    m_entries.append(std::move(entry));
    return *this;
}

ZipWriter& ZipWriter::file(const QByteArray& name, const QByteArray& content, quint16 method) {
    Entry entry;
    entry.name = name;
    entry.content = content;
    entry.method = method;
    return add(std::move(entry));
}

ZipWriter& ZipWriter::folder(const QByteArray& name) {
    Entry entry;
    entry.name = name;
    entry.externalAttributes = 0x10; // MS-DOS directory attribute
    return add(std::move(entry));
}

ZipWriter& ZipWriter::unixEntry(const QByteArray& name, quint16 mode, const QByteArray& content) {
    Entry entry;
    entry.name = name;
    entry.content = content;
    entry.madeBy = Unix;
    entry.externalAttributes = unixAttributes(mode);
    return add(std::move(entry));
}

ZipWriter::Layout ZipWriter::write(QIODevice& out) const {
    Layout layout;
    QList<Written> written;
    for (const Entry& entry : m_entries) {
        written.append(writeEntry(out, entry));
        layout.localHeaders.append(written.last().offset);
    }
    layout.centralDirectory = out.pos();
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        putCentralHeader(out, m_entries[i], written[i]);
    }
    const qint64 centralEnd = out.pos();
    const qint64 centralSize = centralEnd - layout.centralDirectory;
    if (m_zip64End) {
        put32(out, kZip64EndSignature);
        put64(out, 44); // size of the rest of this record
        put16(out, kZip64Version);
        put16(out, kZip64Version);
        put32(out, 0); // this disk
        put32(out, 0); // disk of the central directory
        put64(out, quint64(m_entries.size()));
        put64(out, quint64(m_entries.size()));
        put64(out, quint64(centralSize));
        put64(out, quint64(layout.centralDirectory));
        put32(out, kZip64LocatorSignature);
        put32(out, 0);
        put64(out, quint64(centralEnd));
        put32(out, 1); // disks
    }
    layout.endRecord = out.pos();
    const quint16 count = m_zip64End ? 0xFFFF : quint16(m_entries.size());
    put32(out, kEndSignature);
    put16(out, 0);
    put16(out, 0);
    put16(out, count);
    put16(out, count);
    put32(out, m_zip64End ? kAllOnes : to32(centralSize));
    put32(out, m_zip64End ? kAllOnes : to32(layout.centralDirectory));
    put16(out, quint16(m_comment.size()));
    put(out, m_comment);
    layout.size = out.pos();
    return layout;
}

QByteArray ZipWriter::bytes() const {
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    write(buffer);
    return buffer.data();
}

bool ZipWriter::save(const QString& path, Layout* layout) const {
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        return false;
    }
    const Layout result = write(file);
    if (layout != nullptr) {
        *layout = result;
    }
    return file.flush();
}

ZipWriter::Producer ZipWriter::repeated(char byte, qint64 total) {
    return [byte, total](const Chunk& sink) {
        const QByteArray block(1 << 20, byte);
        for (qint64 left = total; left > 0; left -= block.size()) {
            sink(left >= block.size() ? block : block.left(left));
        }
    };
}
