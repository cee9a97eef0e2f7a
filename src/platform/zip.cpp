#include "platform/zip.h"

#include "platform/ziplocalheaders.h"

#include <QFile>
#include <QHash>

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

const QString kNoEndRecord = QStringLiteral("Could not find End of Central Directory Record");
const QString kBadSignature = QStringLiteral("Invalid Zip Signature");

QString libzipText(zip_error_t* error) {
    return QString::fromUtf8(zip_error_strerror(error));
}

// libzip reads an entry's data a few kilobytes at a time, each read after a seek of its own.
// Serving those reads from a large block read ahead turns tens of thousands of system calls for
// a package of a few thousand files into a few hundred. Reads go through QFile, so non-ASCII
// paths work on every system.
class ReadAheadSource {
public:
    explicit ReadAheadSource(std::unique_ptr<QFile> file)
        : m_file(std::move(file))
        , m_size(m_file->size()) {
        zip_error_init(&m_error);
    }
    ~ReadAheadSource() { zip_error_fini(&m_error); }
    ReadAheadSource(const ReadAheadSource&) = delete;
    ReadAheadSource& operator=(const ReadAheadSource&) = delete;

    static zip_int64_t callback(void* userdata, void* data, zip_uint64_t length,
                                zip_source_cmd_t command) {
        auto* self = static_cast<ReadAheadSource*>(userdata);
        if (command == ZIP_SOURCE_FREE) {
            delete self;
            return 0;
        }
        return self->handle(data, length, command);
    }

private:
    static constexpr qint64 kBlockBytes = 256 * 1024;

    zip_int64_t fail(int zipCode) {
        zip_error_set(&m_error, zipCode, 0);
        return -1;
    }

    zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
        switch (command) {
        case ZIP_SOURCE_OPEN:
            m_position = 0;
            return 0;
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_READ:
            return read(static_cast<char*>(data), length);
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t position = zip_source_seek_compute_offset(
                static_cast<zip_uint64_t>(m_position), static_cast<zip_uint64_t>(m_size), data,
                length, &m_error);
            if (position < 0) {
                return -1;
            }
            m_position = position;
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return m_position;
        case ZIP_SOURCE_STAT: {
            auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &m_error);
            if (stat == nullptr) {
                return -1;
            }
            zip_stat_init(stat);
            stat->size = static_cast<zip_uint64_t>(m_size);
            stat->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&m_error, data, length);
        case ZIP_SOURCE_ACCEPT_EMPTY:
            return 0; // an empty file is not an archive
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_ACCEPT_EMPTY, -1);
        default:
            return fail(ZIP_ER_OPNOTSUPP);
        }
    }

    zip_int64_t read(char* data, zip_uint64_t length) {
        const qint64 wanted = static_cast<qint64>(
            std::min<zip_uint64_t>(length, static_cast<zip_uint64_t>(kBlockBytes)));
        qint64 done = 0;
        while (done < wanted && m_position < m_size) {
            const qint64 offset = m_position - m_bufferStart;
            if (offset < 0 || offset >= m_buffer.size()) {
                if (!fill()) {
                    return done > 0 ? done : fail(ZIP_ER_READ);
                }
                if (m_buffer.isEmpty()) {
                    break; // the file ended early
                }
                continue;
            }
            const qint64 piece = std::min(wanted - done, m_buffer.size() - offset);
            std::memcpy(data + done, m_buffer.constData() + offset, static_cast<size_t>(piece));
            done += piece;
            m_position += piece;
        }
        return done;
    }

    bool fill() {
        m_bufferStart = m_position;
        m_buffer.resize(kBlockBytes);
        if (m_filePosition != m_position && !m_file->seek(m_position)) {
            m_buffer.clear();
            return false;
        }
        const qint64 got = m_file->read(m_buffer.data(), kBlockBytes);
        if (got < 0) {
            m_buffer.clear();
            m_filePosition = -1;
            return false;
        }
        m_buffer.resize(got);
        m_filePosition = m_position + got;
        return true;
    }

    std::unique_ptr<QFile> m_file;
    zip_error_t m_error;
    qint64 m_size = 0;
    qint64 m_position = 0;     // of the next byte libzip reads
    qint64 m_filePosition = 0; // of the file's own, -1 when unknown
    qint64 m_bufferStart = 0;
    QByteArray m_buffer;
};

// Opens the package read-only; throws as throwZipOpenError says, or FileSystemError with the
// system's reason when the file cannot be opened.
zip_t* openArchive(const QString& path) {
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        throw FileSystemError(
            QStringLiteral("Cannot read package %1: %2").arg(path, file->errorString()));
    }
    zip_error_t error;
    zip_error_init(&error);
    auto* reader = new ReadAheadSource(std::move(file));
    zip_source_t* source = zip_source_function_create(&ReadAheadSource::callback, reader, &error);
    zip_t* archive = nullptr;
    if (source == nullptr) {
        delete reader;
    } else {
        archive = zip_open_from_source(source, ZIP_RDONLY, &error);
        if (archive == nullptr) {
            zip_source_free(source);
        }
    }
    if (archive == nullptr) {
        const int code = zip_error_code_zip(&error);
        const QString reason = libzipText(&error);
        zip_error_fini(&error);
        throwZipOpenError(code, path, reason);
    }
    zip_error_fini(&error);
    return archive;
}

struct FileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

} // namespace

ZipEntry::Kind zipEntryKind(quint8 madeBySystem, quint32 externalAttributes, const QString& name) {
    const bool trailingSlash = name.endsWith(QLatin1Char('/'));
    if (madeBySystem == ZIP_OPSYS_UNIX) {
        const quint32 type = (externalAttributes >> 16) & 0xF000;
        if (type == 0x8000) {
            return ZipEntry::Kind::File;
        }
        // Some writers leave the mode empty; a "dir/" entry from them is still a folder.
        if (type == 0) {
            return trailingSlash ? ZipEntry::Kind::Folder : ZipEntry::Kind::File;
        }
        // Directories, symbolic links and devices: only a folder of that name is made.
        return ZipEntry::Kind::Folder;
    }
    return trailingSlash ? ZipEntry::Kind::Folder : ZipEntry::Kind::File;
}

[[noreturn]] void throwZipOpenError(int libzipCode, const QString& path, const QString& reason) {
    switch (libzipCode) {
    case ZIP_ER_NOZIP:
#ifdef ZIP_ER_TRUNCATED_ZIP
    // libzip 1.11 and later name a file cut before its end record apart; users read the same.
    case ZIP_ER_TRUNCATED_ZIP:
#endif
        throw ZipFormatError(kNoEndRecord);
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_NOENT:
        throw FileSystemError(QStringLiteral("Cannot read package %1: %2").arg(path, reason));
    default:
        throw ZipFormatError(QStringLiteral("Invalid package %1: %2").arg(path, reason));
    }
}

ZipReader::ZipReader(const QString& path)
    : m_path(path)
    , m_archive(openArchive(path)) {
    try {
        checkLocalHeaders(path);
    } catch (...) {
        zip_discard(m_archive);
        m_archive = nullptr;
        throw;
    }

    const zip_int64_t count = zip_get_num_entries(m_archive, 0);
    QHash<QString, qsizetype> positions;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t stat;
        zip_stat_init(&stat);
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_stat_index(m_archive, index, 0, &stat) != 0 || stat.name == nullptr ||
            zip_file_get_external_attributes(m_archive, index, 0, &system, &attributes) != 0) {
            const QString reason = libzipText(zip_get_error(m_archive));
            zip_discard(m_archive);
            m_archive = nullptr;
            throw ZipFormatError(QStringLiteral("Invalid package %1: %2").arg(path, reason));
        }
        ZipEntry entry;
        entry.name = QString::fromUtf8(stat.name).replace(QLatin1Char('\\'), QLatin1Char('/'));
        entry.kind = zipEntryKind(system, attributes, entry.name);
        entry.index = index;
        entry.size = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
        const auto found = positions.constFind(entry.name);
        if (found != positions.constEnd()) {
            m_entries[*found] = entry;
        } else {
            positions.insert(entry.name, m_entries.size());
            m_entries.append(entry);
        }
    }
}

ZipReader::ZipReader(const ZipReader& first, Checked)
    : m_path(first.m_path)
    , m_archive(openArchive(m_path))
    , m_entries(first.m_entries) {}

std::unique_ptr<ZipReader> ZipReader::openAnother() const {
    return std::unique_ptr<ZipReader>(new ZipReader(*this, Checked{}));
}

void ZipReader::checkLocalHeaders(const QString& path) const {
    const zip_int64_t count = zip_get_num_entries(m_archive, 0);
    QList<ZipListedEntry> listed;
    listed.reserve(count);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(m_archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0) {
            throw ZipFormatError(QStringLiteral("Invalid package %1: %2")
                                     .arg(path, libzipText(zip_get_error(m_archive))));
        }
        listed.append({stat.crc, stat.comp_size, stat.size});
    }
    QFile package(path);
    // Unbuffered: the check reads small pieces far apart, or a window of its own.
    if (!package.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        throw FileSystemError(
            QStringLiteral("Cannot read package %1: %2").arg(path, package.errorString()));
    }
    const LocalHeaderCheck check = ::checkLocalHeaders(package, listed);
    switch (check.result) {
    case LocalHeaderCheck::Result::Ok:
        return;
    case LocalHeaderCheck::Result::BadSignature:
        throw ZipFormatError(kBadSignature);
    case LocalHeaderCheck::Result::OtherName: {
        const char* name = zip_get_name(m_archive, static_cast<zip_uint64_t>(check.entry), 0);
        throw ZipFormatError(
            QStringLiteral("Invalid package %1: the local header of entry %2 does not match the "
                           "central directory")
                .arg(path, QString::fromUtf8(name != nullptr ? name : "?")));
    }
    case LocalHeaderCheck::Result::NoDirectory:
        throw ZipFormatError(
            QStringLiteral("Invalid package %1: its central directory cannot be read").arg(path));
    }
}

ZipReader::~ZipReader() {
    if (m_archive != nullptr) {
        zip_discard(m_archive);
    }
}

void ZipReader::checkReadable(const ZipEntry& entry) const {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(m_archive, entry.index, 0, &stat) != 0) {
        throw ZipEntryError(QStringLiteral("Entry %1 is corrupt: %2")
                                .arg(entry.name, libzipText(zip_get_error(m_archive))));
    }
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) {
        throw ZipEntryError(
            QStringLiteral("Entry %1 is encrypted, which is not supported").arg(entry.name));
    }
    if ((stat.valid & ZIP_STAT_COMP_METHOD) &&
        !zip_compression_method_supported(stat.comp_method, 0)) {
        throw ZipEntryError(
            QStringLiteral("Entry %1 uses compression method %2, which is not supported")
                .arg(entry.name)
                .arg(stat.comp_method));
    }
}

void ZipReader::readEntry(const ZipEntry& entry, const Sink& sink) const {
    checkReadable(entry);
    const auto corrupt = [&entry](const QString& reason) {
        return ZipEntryError(QStringLiteral("Entry %1 is corrupt: %2").arg(entry.name, reason));
    };
    const auto readFailure = [&](zip_error_t* error) {
        switch (zip_error_code_zip(error)) {
        case ZIP_ER_CRC:
            return corrupt(QStringLiteral("CRC mismatch"));
        case ZIP_ER_INCONS:
            return corrupt(QStringLiteral("its size differs from the declared size"));
        default:
            return corrupt(libzipText(error));
        }
    };

    std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(m_archive, entry.index, 0));
    if (!file) {
        throw readFailure(zip_get_error(m_archive));
    }
    std::vector<char> buffer(ChunkSize);
    quint64 total = 0;
    for (;;) {
        // Ask for at most one byte past the declared size: enough to notice an entry that
        // inflates beyond it without writing much of what it is not. Reading on until zip_fread
        // gives 0 is what makes libzip compare the CRC.
        const quint64 left = entry.size - total;
        const auto wanted =
            static_cast<zip_uint64_t>(std::min<quint64>(static_cast<quint64>(ChunkSize), left + 1));
        const zip_int64_t got = zip_fread(file.get(), buffer.data(), wanted);
        if (got < 0) {
            throw readFailure(zip_file_get_error(file.get()));
        }
        if (got == 0) {
            break;
        }
        total += static_cast<quint64>(got);
        if (total > entry.size) {
            throw corrupt(QStringLiteral("it holds more data than its declared size"));
        }
        sink(buffer.data(), got);
    }
    if (total != entry.size) {
        throw corrupt(QStringLiteral("its size differs from the declared size"));
    }
}
