#pragma once

#include "core/releaserecord.h"
#include "platform/hostsystem.h"
#include "plugin/plugin.h"
#include "plugin/pluginregistry.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

// "It says installed, but Photoshop does not show it": whether the release PS.json registers is
// on disk. Only the file system is asked (no window, no network), and never a hash: the folder
// the entry names exists and holds manifest.json, and where we keep a record of what we unpacked
// there, every recorded file is there with its recorded size. An entry without a record (another
// installer's, or one of a build before records) is checked for its folder and manifest.json.
struct InstallationCheck {
    enum class Verdict {
        NotRegistered, // nothing to check
        Intact,
        Damaged, // Photoshop cannot load it: Repair
        Unknown, // could not be told (a path we cannot place, a folder we may not look into):
                 // never called damaged
    };
    Verdict verdict = Verdict::NotRegistered;
    QString pluginId;
    QString version;       // the registered entry's
    QString folder;        // the folder its path names; empty when it names none we can place
    bool recorded = false; // checked against our record of the release
    qsizetype recordedFiles = 0;
    // Files that should be there and are not: the recorded ones missing (all of them when the
    // folder is gone), or without a record 1 when manifest.json is missing.
    qsizetype missingFiles = 0;
    qsizetype changedFiles = 0; // recorded files of another size
    // Damaged: what is wrong, short, for people ("the folder … is missing", "2 of 4 files are
    // missing"); Unknown: why it could not be told. Empty otherwise.
    QString finding;
    // Everything that was checked and found, and how long that took, for the log (one line).
    QString details;

    bool damaged() const { return verdict == Verdict::Damaged; }
};

// Where the check looks, read from the host system on the calling thread (tests swap it there).
struct CheckPlaces {
    HostOs style = HostOs::Other;
    QString pluginsRoot; // what "$localPlugins" in an entry's path stands for; empty when unknown
    std::optional<QString> recordsFolder;
};
CheckPlaces checkPlaces();

// The folder an entry's path names: "$localPlugins/…" (either separator) below the host's
// plug-ins folder, or an absolute path as it stands. Absent for anything else (a relative path,
// another variable).
std::optional<QString> entryFolder(const QString& path, const CheckPlaces& places);

// Whether the record is of that folder (as entryFolder places it).
bool describes(const ReleaseRecord& record, const QString& folder, const CheckPlaces& places);

// The entry that `--status` reports without the manifest: the newest of the plug-in's entries
// by version (the first when versions cannot be compared).
std::optional<Plugin> newestEntry(const PluginRegistry& registry, const QString& pluginId);

// Checks one entry. Blocks on the file system: run it off the UI thread where a window waits.
InstallationCheck checkInstallation(const Plugin& entry, const CheckPlaces& places);

// For the command line (`--status`, `--offline` included): the plug-in's newest entry in
// `registry` checked against its record, now; NotRegistered when PS.json does not list it. Blocks
// (a few file look-ups) and logs what was checked and found.
InstallationCheck checkRegisteredInstallation(const PluginRegistry& registry,
                                              const QString& pluginId);

// checkInstallation on a worker thread, places read here.
QCoro::Task<InstallationCheck> checkInstallationOffThread(Plugin entry);

// Writes the check's details to the log: a damaged or unknown result as a warning.
void logInstallationCheck(const InstallationCheck& check);
