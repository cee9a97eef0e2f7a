#pragma once

#include "platform/hostsystem.h"
#include "plugin/pluginregistry.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// What we unpacked for one release: the only way to tell our files from the person's, so that
// start-up can see a damaged installation and an update can remove only our own untouched files.
// Kept in the program's own data folder, never among the host's files.
struct ReleaseRecord {
    QString pluginId;
    QString version;
    // The folder the release was unpacked into, as PS.json names it ("$localPlugins/External/
    // <pluginId>_<version>"), so that the record still holds when the person's profile moves
    // (a roaming profile, a renamed user folder); an absolute path where the host has no such
    // form.
    QString folder;
    QList<UnpackedFile> files;
};

namespace releaserecord {

// The folder of the records, where QStandardPaths::AppDataLocation is for this program on the
// given system, from its environment (so a sandboxed run never writes into the developer's own):
//   macOS    $HOME/Library/Application Support/Velmar Assistant/Releases
//   Windows  %APPDATA%\Velmar Assistant\Releases
//   other    $XDG_DATA_HOME/Velmar Assistant/Releases, or $HOME/.local/share/Velmar Assistant/...
// Absent when the variable it rests on is not set (or empty). A real folder of this machine, so
// in this machine's style.
std::optional<QString> folderFor(const HostSystem& system);

// The record's file in `recordsFolder`: <pluginId>_<version>.json, as the release's folder is
// named.
QString filePath(const QString& recordsFolder, const QString& pluginId, const QString& version);

// Writes the record atomically (QSaveFile), making the folder when missing; throws
// FileSystemError. Blocks: call it off the UI thread.
void write(const QString& recordsFolder, const ReleaseRecord& record);

// The record of that release; absent when there is none. A record that cannot be read or does
// not hold what a record holds (a path that leaves the folder, another release) counts as none,
// and `problem` says why. Blocks.
std::optional<ReleaseRecord> read(const QString& recordsFolder, const QString& pluginId,
                                  const QString& version, QString* problem = nullptr);

// Removes the record's file; true when it is gone (or was never there).
bool remove(const QString& recordsFolder, const QString& pluginId, const QString& version);

} // namespace releaserecord

// A release's folder against its record.
struct FolderComparison {
    QStringList missing;    // recorded files that are not there (or not files)
    QStringList changed;    // recorded files of another size, or with hashes of other content
    QStringList unrecorded; // anything but folders that the record does not list (walk only)
    // Why the folder could not be looked at (or walked) whole; empty when it could.
    QString unreadable;
};

struct CompareOptions {
    bool hashes = false;      // compare content, not only sizes
    bool walk = false;        // list what the record does not hold
    bool stopAtFirst = false; // stop at the first changed or unrecorded file (not a missing one)
};

// Compares the files below `folder` (paths in `style`) with the record's. Blocks.
FolderComparison compareWithRecord(const ReleaseRecord& record, const QString& folder, HostOs style,
                                   CompareOptions options);
