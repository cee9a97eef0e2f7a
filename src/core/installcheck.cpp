#include "core/installcheck.h"

#include "platform/async.h"
#include "platform/logging.h"
#include "platform/paths.h"
#include "platform/version.h"

#include <QElapsedTimer>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace {

const QString kLocalPlugins = QStringLiteral("$localPlugins");
const QString kManifest = QStringLiteral("manifest.json");
// Names a log line lists of each kind; the counts say the rest.
constexpr qsizetype kNamesLogged = 5;

bool isAbsolute(const QString& path, HostOs style) {
    if (style == HostOs::Windows) {
        // C:\… or C:/…, or a UNC path \\server\share.
        return (path.size() >= 3 && path.at(0).isLetter() && path.at(1) == QLatin1Char(':') &&
                (path.at(2) == QLatin1Char('\\') || path.at(2) == QLatin1Char('/'))) ||
               path.startsWith(QStringLiteral("\\\\"));
    }
    return path.startsWith(QLatin1Char('/'));
}

QString someNames(const QStringList& names) {
    QStringList shown = names.mid(0, kNamesLogged);
    if (names.size() > kNamesLogged) {
        shown << QStringLiteral("%1 more").arg(names.size() - kNamesLogged);
    }
    return shown.join(QStringLiteral(", "));
}

enum class Presence { File, Folder, Missing, Other, Unreadable };

Presence presence(const QString& path, QString& why) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(nativePath(path), error);
    if (status.type() == std::filesystem::file_type::not_found) {
        return Presence::Missing;
    }
    if (error) {
        why = QStringLiteral("could not check %1: %2")
                  .arg(path, QString::fromLocal8Bit(error.message()));
        return Presence::Unreadable;
    }
    switch (status.type()) {
    case std::filesystem::file_type::regular:
        return Presence::File;
    case std::filesystem::file_type::directory:
        return Presence::Folder;
    default:
        return Presence::Other;
    }
}

} // namespace

CheckPlaces checkPlaces() {
    CheckPlaces places;
    places.style = hostSystem().os;
    try {
        places.pluginsRoot =
            joinPath(places.style, {PluginRegistry::getUxpPath(), QStringLiteral("Plugins")});
    } catch (const std::exception&) {
        // No host folders here: only absolute paths can be placed.
    }
    places.recordsFolder = releaserecord::folderFor(hostSystem());
    return places;
}

std::optional<QString> entryFolder(const QString& path, const CheckPlaces& places) {
    if (path.startsWith(kLocalPlugins)) {
        const QString rest = path.mid(kLocalPlugins.size());
        if (places.pluginsRoot.isEmpty() || !(rest.isEmpty() || rest.front() == QLatin1Char('/') ||
                                              rest.front() == QLatin1Char('\\'))) {
            return std::nullopt;
        }
        QStringList parts{places.pluginsRoot};
        for (const QString& part : rest.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            parts += part.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
        }
        return joinPath(places.style, parts);
    }
    if (isAbsolute(path, places.style)) {
        return joinPath(places.style, {path});
    }
    return std::nullopt;
}

bool describes(const ReleaseRecord& record, const QString& folder, const CheckPlaces& places) {
    return entryFolder(record.folder, places) == folder;
}

std::optional<Plugin> newestEntry(const PluginRegistry& registry, const QString& pluginId) {
    std::optional<Plugin> newest;
    for (const Plugin& entry : registry.plugins()) {
        if (entry.pluginId() != pluginId) {
            continue;
        }
        if (!newest || compareVersions(entry.versionString(), newest->versionString()) ==
                           std::partial_ordering::greater) {
            newest = entry;
        }
    }
    return newest;
}

namespace {
InstallationCheck inspect(const Plugin& entry, const CheckPlaces& places) {
    InstallationCheck check;
    check.pluginId = entry.pluginId();
    check.version = entry.versionString();
    const QString what = QStringLiteral("%1 %2").arg(entry.pluginId(), entry.versionString());
    const std::optional<QString> folder = entryFolder(entry.path(), places);
    if (!folder) {
        check.verdict = InstallationCheck::Verdict::Unknown;
        check.finding =
            QStringLiteral("its path %1 names no folder this program can find").arg(entry.path());
        check.details = QStringLiteral("Checked %1: not checked, %2").arg(what, check.finding);
        return check;
    }
    check.folder = *folder;

    QString recordProblem;
    std::optional<ReleaseRecord> record;
    if (places.recordsFolder) {
        record = releaserecord::read(*places.recordsFolder, entry.pluginId(), entry.versionString(),
                                     &recordProblem);
    }
    if (record && !describes(*record, *folder, places)) {
        recordProblem =
            QStringLiteral("the record of %1 describes the folder %2").arg(what, record->folder);
        record.reset();
    }
    check.recorded = record.has_value();
    check.recordedFiles = record ? record->files.size() : 0;
    const QString against =
        record
            ? QStringLiteral("against the record of what was unpacked there")
            : QStringLiteral("(no record of what was unpacked there: the folder and "
                             "manifest.json only%1)")
                  .arg(recordProblem.isEmpty() ? QString() : QStringLiteral("; ") + recordProblem);
    const QString head = QStringLiteral("Checked %1 in %2 %3: ").arg(what, *folder, against);
    const auto unknown = [&](const QString& why) {
        check.verdict = InstallationCheck::Verdict::Unknown;
        check.finding = why;
        check.details = head + QStringLiteral("could not be told: ") + why;
        return check;
    };

    QString why;
    switch (presence(*folder, why)) {
    case Presence::Unreadable:
        return unknown(why);
    case Presence::Folder:
        break;
    case Presence::Missing:
    case Presence::File:
    case Presence::Other:
        check.verdict = InstallationCheck::Verdict::Damaged;
        check.missingFiles = record ? record->files.size() : 1;
        check.finding = QStringLiteral("the folder %1 is missing").arg(*folder);
        check.details = head + QStringLiteral("damaged: ") + check.finding;
        return check;
    }

    const QString manifest = joinPath(places.style, {*folder, kManifest});
    const Presence manifestPresence = presence(manifest, why);
    if (manifestPresence == Presence::Unreadable) {
        return unknown(why);
    }
    if (!record) {
        if (manifestPresence != Presence::File) {
            check.verdict = InstallationCheck::Verdict::Damaged;
            check.missingFiles = 1;
            check.finding = QStringLiteral("manifest.json is missing from %1").arg(*folder);
            check.details = head + QStringLiteral("damaged: ") + check.finding;
            return check;
        }
        check.verdict = InstallationCheck::Verdict::Intact;
        check.details = head + QStringLiteral("the folder and manifest.json are there");
        return check;
    }

    const FolderComparison found = compareWithRecord(*record, *folder, places.style, {});
    if (!found.unreadable.isEmpty()) {
        return unknown(found.unreadable);
    }
    check.missingFiles = found.missing.size();
    check.changedFiles = found.changed.size();
    // A package without a manifest.json of its own still needs one for Photoshop to load it.
    const bool manifestRecorded =
        std::any_of(record->files.cbegin(), record->files.cend(),
                    [](const UnpackedFile& file) { return file.path == kManifest; });
    if (!manifestRecorded && manifestPresence != Presence::File) {
        ++check.missingFiles;
    }
    if (check.missingFiles == 0 && check.changedFiles == 0) {
        check.verdict = InstallationCheck::Verdict::Intact;
        check.details = head + QStringLiteral("the folder, manifest.json and the %1 recorded "
                                              "files with their sizes are there")
                                   .arg(record->files.size());
        return check;
    }
    check.verdict = InstallationCheck::Verdict::Damaged;
    QStringList parts;
    QStringList logged;
    if (check.missingFiles > 0) {
        parts << QStringLiteral("%1 of %2 files %3 missing")
                     .arg(check.missingFiles)
                     .arg(record->files.size() + (manifestRecorded ? 0 : 1))
                     .arg(check.missingFiles == 1 ? QStringLiteral("is") : QStringLiteral("are"));
        QStringList names = found.missing;
        if (!manifestRecorded && manifestPresence != Presence::File) {
            names.prepend(kManifest);
        }
        logged << parts.last() + QStringLiteral(" (%1)").arg(someNames(names));
    }
    if (check.changedFiles > 0) {
        parts << QStringLiteral("%1 %2 another size")
                     .arg(check.changedFiles)
                     .arg(check.changedFiles == 1 ? QStringLiteral("has") : QStringLiteral("have"));
        logged << parts.last() + QStringLiteral(" (%1)").arg(someNames(found.changed));
    }
    check.finding = parts.join(QStringLiteral(", "));
    check.details = head + QStringLiteral("damaged: ") + logged.join(QStringLiteral(", "));
    return check;
}

} // namespace

InstallationCheck checkInstallation(const Plugin& entry, const CheckPlaces& places) {
    QElapsedTimer clock;
    clock.start();
    InstallationCheck check = inspect(entry, places);
    check.details += QStringLiteral(" (%1 ms)").arg(clock.elapsed());
    return check;
}

InstallationCheck checkRegisteredInstallation(const PluginRegistry& registry,
                                              const QString& pluginId) {
    const std::optional<Plugin> entry = newestEntry(registry, pluginId);
    if (!entry) {
        InstallationCheck none;
        none.pluginId = pluginId;
        return none;
    }
    const InstallationCheck check = checkInstallation(*entry, checkPlaces());
    logInstallationCheck(check);
    return check;
}

QCoro::Task<InstallationCheck> checkInstallationOffThread(Plugin entry) {
    const CheckPlaces places = checkPlaces();
    // Started outside the co_await expression: g++ 12 destroys lambda captures in one twice.
    QCoro::Task<InstallationCheck> work =
        onWorkerThread([entry, places] { return checkInstallation(entry, places); });
    co_return co_await work;
}

void logInstallationCheck(const InstallationCheck& check) {
    if (check.verdict == InstallationCheck::Verdict::NotRegistered) {
        return;
    }
    if (check.verdict == InstallationCheck::Verdict::Intact) {
        qCInfo(lcMain).noquote() << check.details;
    } else {
        qCWarning(lcMain).noquote() << check.details;
    }
}
