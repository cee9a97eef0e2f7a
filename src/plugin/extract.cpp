#include "plugin/pluginregistry.h"

#include "platform/async.h"
#include "platform/errors.h"
#include "platform/hostsystem.h"
#include "platform/logging.h"
#include "platform/paths.h"
#include "platform/retry.h"
#include "platform/zip.h"
#include "plugin/entryname.h"
#include "plugin/extracterrors.h"

#include <QFile>
#include <QLocale>
#include <QStorageInfo>

#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

namespace {

bool isFolder(const QString& path) {
    std::error_code error;
    return std::filesystem::is_directory(nativePath(path), error);
}

// Creates the folder with its missing parents. Returns the topmost folder that was missing (to
// remove again if what it was made for fails), or an empty text when the folder was there.
QString makeFolder(const QString& path, const QStringList& parents, HostOs style) {
    if (isFolder(path)) {
        return {};
    }
    QString topmostMissing = path;
    for (qsizetype i = parents.size() - 1; i >= 0; --i) {
        const QString candidate = joinPath(style, parents.mid(0, i + 1));
        if (isFolder(candidate)) {
            break;
        }
        topmostMissing = candidate;
    }
    std::error_code error;
    createFolders(path, error);
    if (error) {
        throw FileSystemError(QStringLiteral("Cannot create folder %1: %2")
                                  .arg(path, QString::fromLocal8Bit(error.message())));
    }
    return topmostMissing;
}

// Removes the folders made for an entry that then failed, only while they are still empty.
void removeEmptyFolders(const QString& deepest, const QString& topmost) {
    if (topmost.isEmpty()) {
        return;
    }
    std::error_code error;
    std::filesystem::path folder = nativePath(deepest);
    const std::filesystem::path stop = nativePath(topmost);
    for (;;) {
        if (!std::filesystem::remove(folder, error) || error) {
            return;
        }
        if (folder == stop || !folder.has_parent_path()) {
            return;
        }
        folder = folder.parent_path();
    }
}

// A symbolic link (or junction) already inside the target folder would carry what is written
// through it elsewhere, so every existing folder an entry passes through must be a real one.
// `parents` starts with the target folder; the first `count` segments below it are checked.
void refuseLinkedFolders(const ZipEntry& entry, const QStringList& parents, qsizetype count,
                         HostOs style) {
    for (qsizetype i = 1; i <= count && i < parents.size(); ++i) {
        const QString path = joinPath(style, parents.mid(0, i + 1));
        std::error_code error;
        const auto type = std::filesystem::symlink_status(nativePath(path), error).type();
        if (error || type == std::filesystem::file_type::not_found) {
            return; // nothing deeper exists, or the creation below reports why it cannot
        }
        if (type != std::filesystem::file_type::directory &&
            type != std::filesystem::file_type::regular) {
            throw UnsafePathError(
                QStringLiteral("Entry %1 would be written through the link %2, which may lead "
                               "outside the plugin folder")
                    .arg(printableEntryName(entry.name), path));
        }
    }
}

// Declared sizes bound what the entries may write (reading stops past them), so a package that
// declares more than the disk holds fails before anything is written. Overlapping entries that
// share one compressed stream each count in full.
void checkDiskSpace(const ZipReader& reader, const QString& target) {
    quint64 needed = 0;
    for (const ZipEntry& entry : reader.entries()) {
        if (entry.kind == ZipEntry::Kind::File) {
            needed = entry.size > ~needed ? ~quint64(0) : needed + entry.size;
        }
    }
    const QStorageInfo storage(target);
    const qint64 available = storage.bytesAvailable();
    if (!storage.isValid() || available < 0) {
        qCDebug(lcPlugin).noquote()
            << QStringLiteral("Free space of %1 is unknown; not checked").arg(target);
        return;
    }
    if (needed > quint64(available)) {
        const QLocale locale;
        throw FileSystemError(
            QStringLiteral("Cannot unpack the package: not enough disk space in %1 (%2 needed, "
                           "%3 available)")
                .arg(target,
                     needed > quint64(std::numeric_limits<qint64>::max())
                         ? QStringLiteral("%1 bytes").arg(needed)
                         : locale.formattedDataSize(qint64(needed)),
                     locale.formattedDataSize(available)));
    }
}

void extractFile(const ZipReader& reader, const ZipEntry& entry, const QStringList& parents,
                 HostOs style) {
    // Encryption and unknown methods fail before anything is made for the entry.
    reader.checkReadable(entry);
    if (parents.size() < 2) {
        throw FileSystemError(QStringLiteral("Cannot create file %1: entry %2 has no file name")
                                  .arg(parents.value(0), entry.name));
    }
    const QString destination = joinPath(style, parents);
    const QString folder = joinPath(style, parents.mid(0, parents.size() - 1));
    refuseLinkedFolders(entry, parents, parents.size() - 2, style);
    const QString madeFolder = makeFolder(folder, parents.mid(0, parents.size() - 1), style);

    // The content goes to a temporary file beside the destination and replaces it only once it
    // has been verified, so a corrupt entry never leaves bytes that are not its content. Not a
    // QSaveFile: its commit syncs every file to disk, which made a package of a few thousand
    // files take several times longer to unpack than unzip does.
    if (isFolder(destination)) {
        removeEmptyFolders(folder, madeFolder);
        throw FileSystemError(
            QStringLiteral("Cannot create file %1: a folder of that name exists").arg(destination));
    }
    const QString partial =
        joinPath(style, {folder, QStringLiteral(".velmar-%1.part").arg(entry.index)});
    // A stale part file goes first; creating it anew never follows a link planted under its name.
    std::error_code stale;
    std::filesystem::remove(nativePath(partial), stale);
    QFile file(partial);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        removeEmptyFolders(folder, madeFolder);
        throw FileSystemError(
            QStringLiteral("Cannot create file %1: %2").arg(destination, file.errorString()));
    }
    const auto discard = [&] {
        file.close();
        file.remove();
        removeEmptyFolders(folder, madeFolder);
    };
    try {
        reader.readEntry(entry, [&](const char* data, qint64 size) {
            if (file.write(data, size) != size) {
                throw FileSystemError(QStringLiteral("Cannot write file %1: %2")
                                          .arg(destination, file.errorString()));
            }
        });
    } catch (...) {
        discard();
        throw;
    }
    file.close();
    std::optional<AttemptFailure> failure;
    if (file.error() != QFileDevice::NoError) {
        failure = AttemptFailure{file.errorString()};
    } else {
        // Replaces an existing file in one step (MoveFileEx with replace on Windows), tried again
        // while a scanner holds the part file or the host holds the old one.
        failure = retryHeldFile([&]() -> std::optional<AttemptFailure> {
            std::error_code error;
            std::filesystem::rename(nativePath(partial), nativePath(destination), error);
            return attemptOutcome(error);
        });
    }
    if (failure) {
        discard();
        throw FileSystemError(
            QStringLiteral("Cannot write file %1: %2").arg(destination, failure->reason));
    }
}

void extractAll(const QString& packagePath, const QString& target, HostOs style) {
    makeFolder(target, {target}, style);
    const ZipReader reader(packagePath);
    // Whatever this system cannot hold as the package spells it fails before any file is written.
    QStringList names;
    for (const ZipEntry& entry : reader.entries()) {
        const bool markFolder =
            entry.kind == ZipEntry::Kind::Folder && !entry.name.endsWith(QLatin1Char('/'));
        names << (markFolder ? entry.name + QLatin1Char('/') : entry.name);
    }
    if (const std::optional<QString> refusal = checkEntryNamesTogether(names, style)) {
        throw UnsafePathError(*refusal);
    }
    checkDiskSpace(reader, target);
    for (const ZipEntry& entry : reader.entries()) {
        if (const std::optional<QString> unsafe = checkEntryName(entry.name, style)) {
            throw UnsafePathError(*unsafe);
        }
        QStringList parents{target};
        parents += entry.name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (entry.kind == ZipEntry::Kind::Folder) {
            refuseLinkedFolders(entry, parents, parents.size() - 1, style);
            // A folder entry that cannot be made does not stop the extraction.
            try {
                makeFolder(joinPath(style, parents), parents, style);
            } catch (const AppError& error) {
                qCDebug(lcPlugin).noquote() << error.message();
            }
            continue;
        }
        extractFile(reader, entry, parents, style);
    }
}

} // namespace

QCoro::Task<> PluginRegistry::extractPluginPackage(QString packagePath, Plugin plugin) const {
    const QString folderName = plugin.pluginId() + QLatin1Char('_') + plugin.versionString();
    if (folderName.contains(QLatin1Char('/')) || folderName.contains(QLatin1Char('\\'))) {
        throw UnsafePathError(
            QStringLiteral("The plugin folder name %1 must not contain a slash or a backslash")
                .arg(folderName));
    }
    const HostOs style = hostSystem().os;
    const QString target = joinPath(style, {getPluginsPath(), folderName});
    qCDebug(lcPlugin).noquote() << QStringLiteral("Extracting %1 to %2").arg(packagePath, target);

    // The unpacking blocks on disk and decompression, so it runs on a worker thread.
    // Started outside the co_await expression: g++ 12 destroys lambda captures in one twice.
    QCoro::Task<> work =
        onWorkerThread([packagePath, target, style] { extractAll(packagePath, target, style); });
    co_await work;
}
