#include "support/zipwriter.h"

#include <QBuffer>
#include <QFile>

#include <zlib.h>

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

// Signature up to the sizes: shared by the local header and (after its own prefix) the central one.
void putCommon(QIODevice& out, const ZipWriter::Entry& entry, const Written& w) {
    put16(out, w.flags);
    put16(out, entry.method);
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, w.crc);
    put32(out, w.compressedSize);
    put32(out, w.size);
    put16(out, quint16(entry.name.size()));
    put16(out, 0); // extra field length
}

void putLocalHeader(QIODevice& out, const ZipWriter::Entry& entry, const Written& w) {
    put32(out, entry.badLocalSignature ? 0x04034b00 : kLocalSignature);
    put16(out, kVersion);
    putCommon(out, entry, w);
    put(out, entry.name);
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
        const Entry& entry = m_entries[i];
        put32(out, kCentralSignature);
        put16(out, quint16((entry.madeBy << 8) | kVersion));
        put16(out, kVersion);
        putCommon(out, entry, written[i]);
        put16(out, 0); // comment length
        put16(out, 0); // disk number
        put16(out, 0); // internal attributes
        put32(out, entry.externalAttributes);
        put32(out, to32(written[i].offset));
        put(out, entry.name);
    }
    layout.endRecord = out.pos();
    put32(out, kEndSignature);
    put16(out, 0);
    put16(out, 0);
    put16(out, quint16(m_entries.size()));
    put16(out, quint16(m_entries.size()));
    put32(out, to32(layout.endRecord - layout.centralDirectory));
    put32(out, to32(layout.centralDirectory));
    put16(out, 0); // comment length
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
