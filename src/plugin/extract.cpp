#include "plugin/pluginregistry.h"

#include "platform/errors.h"
#include "platform/hostsystem.h"
#include "platform/logging.h"
#include "platform/paths.h"
#include "platform/zip.h"
#include "plugin/extracterrors.h"

#include <QFile>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <exception>
#include <filesystem>
#include <system_error>

namespace {

std::filesystem::path nativePath(const QString& path) {
    // Through UTF-16 so non-ASCII user folders survive on Windows.
    return std::filesystem::path(path.toStdU16String());
}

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
    std::filesystem::create_directories(nativePath(path), error);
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

// Absolute names and ".." segments would lead outside the target folder. Backslashes have
// already become slashes.
bool leavesFolder(const QString& name) {
    if (name.startsWith(QLatin1Char('/'))) {
        return true;
    }
    if (name.size() >= 2 && name.at(1) == QLatin1Char(':') && name.at(0).isLetter() &&
        name.at(0).unicode() < 128) {
        return true;
    }
    return name.split(QLatin1Char('/')).contains(QStringLiteral(".."));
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
    QFile file(partial);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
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
    std::error_code renamed;
    if (file.error() == QFileDevice::NoError) {
        // Replaces an existing file in one step (MoveFileEx with replace on Windows).
        std::filesystem::rename(nativePath(partial), nativePath(destination), renamed);
    }
    if (file.error() != QFileDevice::NoError || renamed) {
        const QString reason =
            renamed ? QString::fromLocal8Bit(renamed.message()) : file.errorString();
        discard();
        throw FileSystemError(QStringLiteral("Cannot write file %1: %2").arg(destination, reason));
    }
}

void extractAll(const QString& packagePath, const QString& target, HostOs style) {
    makeFolder(target, {target}, style);
    const ZipReader reader(packagePath);
    for (const ZipEntry& entry : reader.entries()) {
        if (leavesFolder(entry.name)) {
            throw UnsafePathError(
                QStringLiteral("Entry %1 would be written outside the plugin folder")
                    .arg(entry.name));
        }
        QStringList parents{target};
        parents += entry.name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (entry.kind == ZipEntry::Kind::Folder) {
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

    // The unpacking blocks on disk and decompression, so it runs on a worker thread. Exceptions
    // cross back as exception_ptr: QFuture itself would turn them into QUnhandledException.
    // Built outside the co_await expression: g++ 12 destroys lambda captures in one twice.
    QFuture<std::exception_ptr> work =
        QtConcurrent::run([packagePath, target, style]() -> std::exception_ptr {
            try {
                extractAll(packagePath, target, style);
                return nullptr;
            } catch (...) {
                return std::current_exception();
            }
        });
    const std::exception_ptr failure = co_await work;
    if (failure) {
        std::rethrow_exception(failure);
    }
}
