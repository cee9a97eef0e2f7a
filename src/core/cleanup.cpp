#include "core/installcheck.h"
#include "core/myappsate.h"
#include "core/releaserecord.h"

#include "platform/async.h"
#include "platform/errors.h"
#include "platform/logging.h"
#include "platform/paths.h"

#include <QSet>

#include <filesystem>
#include <system_error>

// What we unpacked is recorded per release, so after an update the older release's folder can go
// when it holds nothing but those files, unchanged. Anything else in it may be the person's: then
// the whole folder stays. A folder we have no record of (another installer's, or one unpacked by
// a build before records) always stays.

namespace {

struct Removal {
    enum class Outcome { Removed, AlreadyGone, Kept, Failed } outcome = Outcome::Kept;
    QString why;
};

// Blocks: hashes every file of the folder.
Removal removeIfUntouched(const ReleaseRecord& record, const QString& folder, HostOs style,
                          const QString& recordsFolder) {
    std::error_code error;
    const std::filesystem::file_type type =
        std::filesystem::symlink_status(nativePath(folder), error).type();
    if (type == std::filesystem::file_type::not_found) {
        releaserecord::remove(recordsFolder, record.pluginId, record.version);
        return {Removal::Outcome::AlreadyGone, {}};
    }
    if (error) {
        return {Removal::Outcome::Kept, QString::fromLocal8Bit(error.message())};
    }
    // A link in the folder's place leads to what is not ours.
    if (type != std::filesystem::file_type::directory) {
        return {Removal::Outcome::Kept, QStringLiteral("it is no longer a folder")};
    }
    const FolderComparison found = compareWithRecord(
        record, folder, style, {.hashes = true, .walk = true, .stopAtFirst = true});
    if (!found.unreadable.isEmpty()) {
        return {Removal::Outcome::Kept, found.unreadable};
    }
    if (!found.changed.isEmpty()) {
        return {Removal::Outcome::Kept,
                QStringLiteral("%1 was changed since it was unpacked").arg(found.changed.first())};
    }
    if (!found.unrecorded.isEmpty()) {
        return {Removal::Outcome::Kept, QStringLiteral("%1 is not one of the files unpacked there")
                                            .arg(found.unrecorded.first())};
    }
    std::filesystem::remove_all(nativePath(folder), error);
    if (error) {
        return {Removal::Outcome::Failed, QString::fromLocal8Bit(error.message())};
    }
    releaserecord::remove(recordsFolder, record.pluginId, record.version);
    return {Removal::Outcome::Removed, {}};
}

bool listedIn(const PluginRegistry& registry, const QString& folder, const CheckPlaces& places) {
    for (const Plugin& entry : registry.plugins()) {
        if (entryFolder(entry.path(), places) == folder) {
            return true;
        }
    }
    return false;
}

} // namespace

QCoro::Task<> MyAppSate::recordUnpacked(QString folder, QList<UnpackedFile> files) {
    const std::optional<QString> records = releaserecord::folderFor(hostSystem());
    if (!records || !plugin) {
        qCWarning(lcMain) << "No data folder for the record of what was unpacked; a later update "
                             "will leave this release's folder on disk";
        co_return;
    }
    const ReleaseRecord record{
        plugin->pluginId(), plugin->versionString(),
        Plugin::derivedPath(plugin->pluginId(), plugin->versionString()).value_or(folder),
        std::move(files)};
    const QString path = releaserecord::filePath(*records, record.pluginId, record.version);
    try {
        // Started outside the co_await expression: g++ 12 destroys lambda captures in one twice.
        QCoro::Task<> writing = onWorkerThread(
            [recordsFolder = *records, record] { releaserecord::write(recordsFolder, record); });
        co_await writing;
        qCInfo(lcMain).noquote() << QStringLiteral("Recorded the %1 files unpacked into %2 in %3")
                                        .arg(record.files.size())
                                        .arg(folder, path);
    } catch (const std::exception& error) {
        // The release is unpacked and works; only its later clean-up is lost.
        qCWarning(lcMain).noquote()
            << QStringLiteral("The record of what was unpacked could not be written, so a later "
                              "update will leave %1 on disk: %2")
                   .arg(folder, errorText(error));
    }
}

QCoro::Task<> MyAppSate::removeReplacedFolders(PluginRegistry saved, QList<Plugin> replaced) {
    const CheckPlaces places = checkPlaces();
    QString current;
    try {
        current = PluginRegistry::releaseFolder(plugin->pluginId(), plugin->versionString());
    } catch (const std::exception&) {
        co_return; // nothing was unpacked then
    }
    QSet<QString> seen{current};
    for (const Plugin& entry : replaced) {
        const QString release = entry.versionString();
        const std::optional<QString> folder = entryFolder(entry.path(), places);
        if (!folder) {
            qCInfo(lcMain).noquote()
                << QStringLiteral("The folder of %1 stays: its path %2 names no folder this "
                                  "program can find")
                       .arg(release, entry.path());
            continue;
        }
        if (seen.contains(*folder)) {
            continue;
        }
        seen.insert(*folder);
        const auto stays = [&](const QString& why) {
            qCInfo(lcMain).noquote()
                << QStringLiteral("The folder of %1 stays (%2): %3").arg(release, *folder, why);
        };
        if (listedIn(saved, *folder, places)) {
            stays(QStringLiteral("PS.json still lists it"));
            continue;
        }
        // Only a folder this program names and unpacks into: an entry's path comes from PS.json.
        QString own;
        try {
            own = PluginRegistry::releaseFolder(entry.pluginId(), release);
        } catch (const std::exception&) {
        }
        if (*folder != own || !places.recordsFolder) {
            stays(QStringLiteral("there is no record of what was unpacked there"));
            continue;
        }
        QString problem;
        const std::optional<ReleaseRecord> record =
            releaserecord::read(*places.recordsFolder, entry.pluginId(), release, &problem);
        if (!record || !describes(*record, *folder, places)) {
            stays(problem.isEmpty()
                      ? QStringLiteral("there is no record of what was unpacked there")
                      : problem);
            continue;
        }
        Removal removal;
        try {
            QCoro::Task<Removal> removing =
                onWorkerThread([recorded = *record, at = *folder, style = places.style,
                                records = *places.recordsFolder] {
                    return removeIfUntouched(recorded, at, style, records);
                });
            removal = co_await removing;
        } catch (const std::exception& error) {
            removal = {Removal::Outcome::Failed, errorText(error)};
        }
        switch (removal.outcome) {
        case Removal::Outcome::Removed:
            qCInfo(lcMain).noquote()
                << QStringLiteral("Removed the folder of %1 (%2): it held nothing but files "
                                  "unpacked there, unchanged")
                       .arg(release, *folder);
            break;
        case Removal::Outcome::AlreadyGone:
            qCInfo(lcMain).noquote()
                << QStringLiteral("The folder of %1 (%2) was gone already; its record is removed")
                       .arg(release, *folder);
            break;
        case Removal::Outcome::Kept:
            stays(removal.why);
            break;
        case Removal::Outcome::Failed:
            qCWarning(lcMain).noquote()
                << QStringLiteral("The folder of %1 (%2) could not be removed, what is left of it "
                                  "stays: %3")
                       .arg(release, *folder, removal.why);
            break;
        }
    }
}
