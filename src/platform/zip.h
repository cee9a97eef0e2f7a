#pragma once

#include "platform/errors.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>

struct zip;

// The package is not a readable ZIP archive (the texts the user reads are fixed ones).
class ZipFormatError : public AppError {
public:
    using AppError::AppError;
};

// One entry cannot be extracted: corrupt, encrypted or compressed with an unknown method.
// The message names the entry and the reason.
class ZipEntryError : public AppError {
public:
    using AppError::AppError;
};

struct ZipEntry {
    enum class Kind { File, Folder };

    QString name; // every backslash turned into a slash
    Kind kind = Kind::File;
    quint64 index = 0; // the archive entry whose content this is
    quint64 size = 0;  // declared uncompressed size
};

// Reads a ZIP file from disk without loading it whole. Not thread-safe: use one reader per thread.
class ZipReader {
public:
    // Checks the central directory and that every entry's local header begins with its signature
    // before returning; what the format lets differ between the two (data descriptors, ZIP64
    // extra fields) is accepted. Throws ZipFormatError for a file that is not a ZIP archive,
    // FileSystemError when the file cannot be read.
    explicit ZipReader(const QString& path);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // In central-directory order; a later entry of the same name replaces an earlier one in place.
    const QList<ZipEntry>& entries() const { return m_entries; }

    // Fails with ZipEntryError before any byte is delivered when the entry is encrypted or uses a
    // compression method this reader cannot decompress.
    void checkReadable(const ZipEntry& entry) const;

    // Streams the entry's content to the sink in bounded chunks. The content is verified against
    // the entry's CRC and declared size; on ZipEntryError the sink has seen unverified bytes, so
    // the caller must discard them.
    using Sink = std::function<void(const char* data, qint64 size)>;
    void readEntry(const ZipEntry& entry, const Sink& sink) const;

    static constexpr qint64 ChunkSize = 64 * 1024;

    // A reader of the same package for another thread, with the same entries and without
    // checking the archive again.
    std::unique_ptr<ZipReader> openAnother() const;

private:
    struct Checked {};
    ZipReader(const ZipReader& first, Checked);
    void checkLocalHeaders(const QString& path) const;

    QString m_path;

    zip* m_archive = nullptr;
    QList<ZipEntry> m_entries;
};

// Throws the error for libzip's code from a failed open of the package at `path`; `reason` is
// libzip's text. Each libzip version has codes of its own for the same fault.
[[noreturn]] void throwZipOpenError(int libzipCode, const QString& path, const QString& reason);

// The kind of an entry from its made-by system, external attributes and (slash-converted) name.
ZipEntry::Kind zipEntryKind(quint8 madeBySystem, quint32 externalAttributes, const QString& name);
