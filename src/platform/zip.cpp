#include "platform/zip.h"

#include "platform/ziplocalheaders.h"

#include <QFile>
#include <QHash>

#include <zip.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

const QString kNoEndRecord = QStringLiteral("Could not find End of Central Directory Record");
const QString kBadSignature = QStringLiteral("Invalid Zip Signature");

QString libzipText(zip_error_t* error) {
    return QString::fromUtf8(zip_error_strerror(error));
}

// Opens through a file source so that non-ASCII paths work on Windows too.
zip_t* openArchive(const QString& path, int flags, zip_error_t* error) {
#ifdef _WIN32
    zip_source_t* source =
        zip_source_win32w_create(reinterpret_cast<const wchar_t*>(path.utf16()), 0, -1, error);
#else
    zip_source_t* source =
        zip_source_file_create(QFile::encodeName(path).constData(), 0, -1, error);
#endif
    if (source == nullptr) {
        return nullptr;
    }
    zip_t* archive = zip_open_from_source(source, flags | ZIP_RDONLY, error);
    if (archive == nullptr) {
        zip_source_free(source);
    }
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

ZipReader::ZipReader(const QString& path) {
    zip_error_t error;
    zip_error_init(&error);
    m_archive = openArchive(path, 0, &error);
    if (m_archive == nullptr) {
        const int code = zip_error_code_zip(&error);
        const QString reason = libzipText(&error);
        zip_error_fini(&error);
        throwZipOpenError(code, path, reason);
    }
    zip_error_fini(&error);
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
