#include "plugin/pluginregistry.h"

#include "platform/async.h"
#include "platform/errors.h"
#include "platform/hostsystem.h"
#include "platform/logging.h"
#include "platform/paths.h"
#include "platform/retry.h"
#include "platform/sha256.h"
#include "platform/zip.h"
#include "plugin/entryname.h"
#include "plugin/extracterrors.h"

#include <QFile>
#include <QLocale>
#include <QSet>
#include <QStorageInfo>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>

#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace {

bool isFolder(const QString& path) {
    std::error_code error;
    return std::filesystem::is_directory(nativePath(path), error);
}

// Folders one unpacking thread has seen to be real folders (or made), so that the entries after
// the first in a folder cost no checks of it. Each thread keeps its own.
using KnownFolders = QSet<QString>;

// Creates the folder with its missing parents. Returns the topmost folder that was missing (to
// remove again if what it was made for is dropped), or an empty text when the folder was there.
QString makeFolder(const QString& path, const QStringList& parents, HostOs style,
                   KnownFolders& known) {
    if (known.contains(path)) {
        return {};
    }
    if (isFolder(path)) {
        known.insert(path);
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
    known.insert(path);
    return topmostMissing;
}

// A symbolic link (or junction) already inside the target folder would carry what is written
// through it elsewhere, so every existing folder an entry passes through must be a real one.
// `parents` starts with the target folder; the first `count` segments below it are checked.
void refuseLinkedFolders(const ZipEntry& entry, const QStringList& parents, qsizetype count,
                         HostOs style, KnownFolders& known) {
    for (qsizetype i = 1; i <= count && i < parents.size(); ++i) {
        const QString path = joinPath(style, parents.mid(0, i + 1));
        if (known.contains(path)) {
            continue;
        }
        std::error_code error;
        const auto type = std::filesystem::symlink_status(nativePath(path), error).type();
        if (error || type == std::filesystem::file_type::not_found) {
            return; // nothing deeper exists, or the creation below reports why it cannot
        }
        if (type == std::filesystem::file_type::directory) {
            known.insert(path);
        } else if (type != std::filesystem::file_type::regular) {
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

// A file entry's content, verified, in a part file beside its destination; or why it is not.
struct Prepared {
    bool done = false;
    QString partial;
    QString destination;
    QString folder;
    QString madeFolder; // the topmost folder made for it, removed again if it is dropped
    std::exception_ptr failure;
    // What the record of the release keeps of the file: hashed as it is written, so nothing
    // is read twice.
    QString relative;
    qint64 size = 0;
    QByteArray sha256;
};

// Thrown inside a worker's read once the unpacking has stopped at an earlier entry.
struct Stopped {};

// Everything for one file entry short of putting it in place. On failure nothing of the entry
// is left but the folders made for it, which are recorded for the caller to remove.
void prepareFile(const ZipReader& reader, const ZipEntry& entry, const QString& target,
                 HostOs style, KnownFolders& known, const std::atomic<bool>& stop, Prepared& out) {
    if (const std::optional<QString> unsafe = checkEntryName(entry.name, style)) {
        throw UnsafePathError(*unsafe);
    }
    // Encryption and unknown methods fail before anything is made for the entry.
    reader.checkReadable(entry);
    QStringList parents{target};
    parents += entry.name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parents.size() < 2) {
        throw FileSystemError(QStringLiteral("Cannot create file %1: entry %2 has no file name")
                                  .arg(parents.value(0), entry.name));
    }
    const QString destination = joinPath(style, parents);
    const QString folder = joinPath(style, parents.mid(0, parents.size() - 1));
    out.folder = folder;
    refuseLinkedFolders(entry, parents, parents.size() - 2, style, known);
    out.madeFolder = makeFolder(folder, parents.mid(0, parents.size() - 1), style, known);

    // The content goes to a temporary file beside the destination and replaces it only once it
    // has been verified, so a corrupt entry never leaves bytes that are not its content. Not a
    // QSaveFile: its commit syncs every file to disk, which made a package of a few thousand
    // files take several times longer to unpack than unzip does.
    if (isFolder(destination)) {
        throw FileSystemError(
            QStringLiteral("Cannot create file %1: a folder of that name exists").arg(destination));
    }
    const QString partial =
        joinPath(style, {folder, QStringLiteral(".velmar-%1.part").arg(entry.index)});
    // Created anew, never through a link planted under its name; a stale part file goes first.
    QFile file(partial);
    Sha256 hash;
    qint64 written = 0;
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        std::error_code stale;
        std::filesystem::remove(nativePath(partial), stale);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            throw FileSystemError(
                QStringLiteral("Cannot create file %1: %2").arg(destination, file.errorString()));
        }
    }
    try {
        reader.readEntry(entry, [&](const char* data, qint64 size) {
            if (stop.load(std::memory_order_relaxed)) {
                throw Stopped{};
            }
            if (file.write(data, size) != size) {
                throw FileSystemError(QStringLiteral("Cannot write file %1: %2")
                                          .arg(destination, file.errorString()));
            }
            hash.addData(QByteArrayView(data, size));
            written += size;
        });
        file.close();
        if (file.error() != QFileDevice::NoError) {
            throw FileSystemError(
                QStringLiteral("Cannot write file %1: %2").arg(destination, file.errorString()));
        }
    } catch (...) {
        file.close();
        file.remove();
        throw;
    }
    out.partial = partial;
    out.destination = destination;
    out.relative = parents.mid(1).join(QLatin1Char('/'));
    out.size = written;
    out.sha256 = hash.hexResult();
}

// Unpacks file entries on every core while putting them in place strictly in the package's
// order: an entry that fails leaves the files of the entries before it in place and nothing of
// the ones after it, exactly as one entry at a time would.
class Unpacker {
public:
    Unpacker(const ZipReader& reader, QString target, HostOs style)
        : m_reader(reader)
        , m_target(std::move(target))
        , m_style(style)
        , m_prepared(static_cast<size_t>(reader.entries().size())) {
        for (qsizetype i = 0; i < reader.entries().size(); ++i) {
            if (reader.entries()[i].kind == ZipEntry::Kind::File) {
                m_files.push_back(i);
            }
        }
        markOrdered();
    }
    ~Unpacker() { stopWorkers(); }
    Unpacker(const Unpacker&) = delete;
    Unpacker& operator=(const Unpacker&) = delete;

    QList<UnpackedFile> run() {
        const int cores = std::clamp(QThread::idealThreadCount(), 1, kMaxThreads);
        const auto helpers = std::min<qsizetype>(cores - 1, qsizetype(m_files.size()) - 1);
        for (qsizetype i = 0; i < helpers; ++i) {
            m_workers.emplace_back([this] { work(); });
        }
        qsizetype fileNumber = 0;
        const QList<ZipEntry>& entries = m_reader.entries();
        for (qsizetype i = 0; i < entries.size(); ++i) {
            const ZipEntry& entry = entries[i];
            try {
                if (entry.kind == ZipEntry::Kind::Folder) {
                    makeFolderEntry(entry);
                } else {
                    putInPlace(i, fileNumber++);
                }
            } catch (...) {
                dropFrom(i);
                throw;
            }
        }
        stopWorkers();
        return unpackedFiles();
    }

private:
    static constexpr int kMaxThreads = 4;
    // How far the workers may run ahead of the entry being put in place.
    static constexpr qsizetype kAhead = 64;

    // Where one entry puts a file and another needs a folder (a file "a" and "a/b", say), what
    // happens depends on which comes first, so every entry at or below such a place is unpacked
    // by the calling thread in the package's order. Compared case-folded: over-cautious at worst.
    void markOrdered() {
        const auto segmentsOf = [](const QString& name) {
            return name.normalized(QString::NormalizationForm_C)
                .toCaseFolded()
                .split(QLatin1Char('/'), Qt::SkipEmptyParts);
        };
        QSet<QString> files;
        QSet<QString> folders;
        for (const ZipEntry& entry : m_reader.entries()) {
            const QStringList segments = segmentsOf(entry.name);
            for (qsizetype depth = 1; depth < segments.size(); ++depth) {
                folders.insert(segments.mid(0, depth).join(QLatin1Char('/')));
            }
            (entry.kind == ZipEntry::Kind::File ? files : folders)
                .insert(segments.join(QLatin1Char('/')));
        }
        QSet<QString> contested = files;
        contested.intersect(folders);
        m_ordered.assign(m_files.size(), false);
        if (contested.isEmpty()) {
            return;
        }
        for (size_t i = 0; i < m_files.size(); ++i) {
            const QStringList segments = segmentsOf(m_reader.entries()[m_files[i]].name);
            for (qsizetype depth = 1; depth <= segments.size() && !m_ordered[i]; ++depth) {
                m_ordered[i] = contested.contains(segments.mid(0, depth).join(QLatin1Char('/')));
            }
        }
    }

    // The next file entry for a worker within reach, passing over those kept in order.
    // Called with the lock held.
    std::optional<qsizetype> claimNext() {
        while (m_nextClaim < qsizetype(m_files.size()) && m_nextClaim < m_committed + kAhead) {
            const qsizetype fileNumber = m_nextClaim++;
            if (!m_ordered[size_t(fileNumber)]) {
                return fileNumber;
            }
        }
        return std::nullopt;
    }

    void makeFolderEntry(const ZipEntry& entry) {
        if (const std::optional<QString> unsafe = checkEntryName(entry.name, m_style)) {
            throw UnsafePathError(*unsafe);
        }
        QStringList parents{m_target};
        parents += entry.name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        refuseLinkedFolders(entry, parents, parents.size() - 1, m_style, m_known);
        // A folder entry that cannot be made does not stop the extraction.
        try {
            makeFolder(joinPath(m_style, parents), parents, m_style, m_known);
        } catch (const AppError& error) {
            qCDebug(lcPlugin).noquote() << error.message();
        }
    }

    void putInPlace(qsizetype index, qsizetype fileNumber) {
        std::unique_lock lock(m_mutex);
        m_committed = fileNumber;
        m_changed.notify_all();
        if (m_ordered[size_t(fileNumber)]) {
            lock.unlock();
            prepareInto(m_reader, m_known, index);
            lock.lock();
        }
        // While the entry is not ready, this thread unpacks the next one nobody has taken.
        while (!m_prepared[size_t(index)].done) {
            if (const std::optional<qsizetype> claimed = claimNext()) {
                lock.unlock();
                prepareInto(m_reader, m_known, m_files[size_t(*claimed)]);
                lock.lock();
            } else {
                m_changed.wait(lock);
            }
        }
        lock.unlock();
        Prepared& prepared = m_prepared[size_t(index)];
        if (prepared.failure) {
            std::rethrow_exception(prepared.failure);
        }
        // Replaces an existing file in one step (MoveFileEx with replace on Windows), tried again
        // while a scanner holds the part file or the host holds the old one.
        const std::optional<AttemptFailure> failure =
            retryHeldFile([&]() -> std::optional<AttemptFailure> {
                return attemptOutcome(replaceFile(prepared.partial, prepared.destination));
            });
        if (failure) {
            throw FileSystemError(QStringLiteral("Cannot write file %1: %2")
                                      .arg(prepared.destination, failure->reason));
        }
        prepared.partial.clear();
    }

    void prepareInto(const ZipReader& reader, KnownFolders& known, qsizetype index) {
        Prepared result;
        try {
            prepareFile(reader, m_reader.entries()[index], m_target, m_style, known, m_stop,
                        result);
        } catch (const Stopped&) {
            result.failure = nullptr;
        } catch (...) {
            result.failure = std::current_exception();
        }
        result.done = true;
        const std::lock_guard lock(m_mutex);
        m_prepared[size_t(index)] = std::move(result);
        m_changed.notify_all();
    }

    void work() {
        std::unique_ptr<ZipReader> reader;
        try {
            reader = m_reader.openAnother();
        } catch (...) {
            return; // the entries are unpacked by the others
        }
        KnownFolders known;
        for (;;) {
            std::optional<qsizetype> claimed;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] {
                    return m_stop || m_nextClaim >= qsizetype(m_files.size()) ||
                           m_nextClaim < m_committed + kAhead;
                });
                if (m_stop || m_nextClaim >= qsizetype(m_files.size())) {
                    return;
                }
                claimed = claimNext();
            }
            if (claimed) {
                prepareInto(*reader, known, m_files[size_t(*claimed)]);
            }
        }
    }

    void stopWorkers() {
        {
            const std::lock_guard lock(m_mutex);
            m_stop = true;
            m_changed.notify_all();
        }
        for (std::thread& worker : m_workers) {
            worker.join();
        }
        m_workers.clear();
    }

    // Every file put in place, in the package's order. Each lands on a file of its own: the
    // reader keeps one entry per name, and names that would meet on one file are refused.
    QList<UnpackedFile> unpackedFiles() const {
        QList<UnpackedFile> files;
        files.reserve(qsizetype(m_files.size()));
        for (const qsizetype index : m_files) {
            const Prepared& prepared = m_prepared[size_t(index)];
            files.append({prepared.relative, prepared.size, prepared.sha256});
        }
        return files;
    }

    // After entry `index` failed: nothing of it or of any entry after it stays, but the files
    // that were already there and the folders that are not empty.
    void dropFrom(qsizetype index) {
        stopWorkers();
        QSet<QString> folders;
        for (size_t i = size_t(index); i < m_prepared.size(); ++i) {
            const Prepared& prepared = m_prepared[i];
            if (!prepared.partial.isEmpty()) {
                std::error_code ignored;
                std::filesystem::remove(nativePath(prepared.partial), ignored);
            }
            if (prepared.madeFolder.isEmpty()) {
                continue;
            }
            // Every folder from the entry's own up to the topmost one made for it.
            std::filesystem::path folder = nativePath(prepared.folder);
            const std::filesystem::path topmost = nativePath(prepared.madeFolder);
            for (;;) {
                folders.insert(QString::fromStdU16String(folder.u16string()));
                if (folder == topmost || !folder.has_parent_path() ||
                    folder.parent_path() == folder) {
                    break;
                }
                folder = folder.parent_path();
            }
        }
        // Deeper folders first: a folder's path is longer than its parent's.
        QStringList ordered(folders.begin(), folders.end());
        std::sort(ordered.begin(), ordered.end(),
                  [](const QString& a, const QString& b) { return a.size() > b.size(); });
        for (const QString& folder : ordered) {
            std::error_code ignored;
            std::filesystem::remove(std::filesystem::path(folder.toStdU16String()), ignored);
        }
    }

    const ZipReader& m_reader;
    const QString m_target;
    const HostOs m_style;
    std::vector<qsizetype> m_files; // positions of the file entries, in order
    std::vector<bool> m_ordered;    // by file entry: unpacked by the calling thread only
    KnownFolders m_known;           // the calling thread's

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Prepared> m_prepared; // by entry position
    qsizetype m_nextClaim = 0;        // the next file entry nobody has taken
    qsizetype m_committed = 0;        // the file entry being put in place
    std::atomic<bool> m_stop = false;
    std::vector<std::thread> m_workers;
};

QList<UnpackedFile> extractAll(const QString& packagePath, const QString& target, HostOs style) {
    KnownFolders known;
    makeFolder(target, {target}, style, known);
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
    return Unpacker(reader, target, style).run();
}

} // namespace

QString PluginRegistry::releaseFolder(const QString& pluginId, const QString& versionString) {
    const QString folderName = pluginId + QLatin1Char('_') + versionString;
    if (folderName.contains(QLatin1Char('/')) || folderName.contains(QLatin1Char('\\'))) {
        throw UnsafePathError(
            QStringLiteral("The plugin folder name %1 must not contain a slash or a backslash")
                .arg(folderName));
    }
    return joinPath(hostSystem().os, {getPluginsPath(), folderName});
}

QCoro::Task<QList<UnpackedFile>> PluginRegistry::extractPluginPackage(QString packagePath,
                                                                      Plugin plugin) const {
    const HostOs style = hostSystem().os;
    const QString target = releaseFolder(plugin.pluginId(), plugin.versionString());
    qCDebug(lcPlugin).noquote() << QStringLiteral("Extracting %1 to %2").arg(packagePath, target);

    // The unpacking blocks on disk and decompression, so it runs on a worker thread.
    // Started outside the co_await expression: g++ 12 destroys lambda captures in one twice.
    QCoro::Task<QList<UnpackedFile>> work = onWorkerThread(
        [packagePath, target, style] { return extractAll(packagePath, target, style); });
    co_return co_await work;
}
