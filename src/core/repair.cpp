#include "core/installcheck.h"
#include "core/myappsate.h"
#include "core/registered.h"
#include "core/releaserecord.h"

#include "platform/async.h"
#include "platform/errors.h"
#include "platform/logging.h"

// A registered release whose files went (a cleanup tool, a sync client, a tidy person): Repair
// unpacks the release again over what is left and registers it where the entry stands.

namespace {
QString someNames(const QStringList& names) {
    constexpr qsizetype kShown = 5;
    QStringList shown = names.mid(0, kShown);
    if (names.size() > kShown) {
        shown << QStringLiteral("%1 more").arg(names.size() - kShown);
    }
    return shown.join(QStringLiteral(", "));
}

// What the repair finds against the record, content included, for the log.
QString repairFindings(const ReleaseRecord& record, const QString& folder, HostOs style) {
    const FolderComparison found =
        compareWithRecord(record, folder, style, {.hashes = true, .walk = true});
    if (!found.unreadable.isEmpty()) {
        return found.unreadable;
    }
    QStringList parts;
    parts << QStringLiteral("%1 of the %2 recorded files missing%3")
                 .arg(found.missing.size())
                 .arg(record.files.size())
                 .arg(found.missing.isEmpty()
                          ? QString()
                          : QStringLiteral(" (%1)").arg(someNames(found.missing)));
    parts << QStringLiteral("%1 changed%2")
                 .arg(found.changed.size())
                 .arg(found.changed.isEmpty()
                          ? QString()
                          : QStringLiteral(" (%1)").arg(someNames(found.changed)));
    parts << QStringLiteral("%1 other file(s), which stay%2")
                 .arg(found.unrecorded.size())
                 .arg(found.unrecorded.isEmpty()
                          ? QString()
                          : QStringLiteral(" (%1)").arg(someNames(found.unrecorded)));
    return parts.join(QStringLiteral(", "));
}
} // namespace

void MyAppSate::repairPlugin() {
    if (_operation != Operation::None || !offersRepair()) {
        return;
    }
    setState([this] { _operation = Operation::Repair; });
    // Reports its own failures; what escapes that is logged.
    startDetached(runRepair(), QStringLiteral("The repair"));
}

QCoro::Task<> MyAppSate::runRepair() {
    const QString from = _installedVersion;
    const QString to = plugin ? plugin->versionString() : QString();
    const bool newer = _isUpdateAvailable;
    qCInfo(lcMain).noquote() << (newer ? QStringLiteral("Repair of %1 started: %2, the newer "
                                                        "release, is installed in its place")
                                             .arg(from, to)
                                       : QStringLiteral("Repair of %1 started").arg(from));
    m_lastRead.reset();
    std::optional<QString> failure;
    QString note;
    QString packageFile;
    try {
        if (!plugin) {
            throw AppError(QStringLiteral("No release of the plug-in is known"));
        }
        // Hashes only here: what the repair restores, for the log. The unpacking writes every
        // file of the package again whatever this finds.
        const std::optional<Registered> registered = registeredAgainst(pluginRegistry, *plugin);
        const CheckPlaces places = checkPlaces();
        const std::optional<QString> folder =
            registered ? entryFolder(registered->entry.path(), places) : std::nullopt;
        const std::optional<ReleaseRecord> record =
            folder && places.recordsFolder
                ? releaserecord::read(*places.recordsFolder, plugin->pluginId(),
                                      registered->entry.versionString())
                : std::nullopt;
        if (record && describes(*record, *folder, places)) {
            QCoro::Task<QString> comparing =
                onWorkerThread([recorded = *record, at = *folder, style = places.style] {
                    return repairFindings(recorded, at, style);
                });
            const QString findings = co_await comparing;
            qCInfo(lcMain).noquote()
                << QStringLiteral("Before the repair, %1 against its record: %2")
                       .arg(*folder, findings);
        } else if (folder) {
            qCInfo(lcMain).noquote()
                << QStringLiteral("Before the repair: no record of what was unpacked into %1; "
                                  "the package is unpacked whole, other files there stay")
                       .arg(*folder);
        }
        const QString target = PluginRegistry::releaseFolder(plugin->pluginId(), to);
        if (folder != target) {
            qCInfo(lcMain).noquote()
                << QStringLiteral("The entry names %1; the release is unpacked into %2, which the "
                                  "entry names afterwards")
                       .arg(registered ? registered->entry.path() : QString(), target);
        }
        // Started outside the co_await expression: g++ 12 destroys temporaries in one twice.
        QCoro::Task<QString> install = installRelease(true);
        packageFile = co_await install;
        note = co_await restartNote(true);
    } catch (const std::exception& error) {
        qCCritical(lcMain).noquote() << QStringLiteral("Error caught: ") + errorText(error);
        failure = errorText(error);
    }
    // The files are checked again either way: a repair that failed half-way may have restored
    // some.
    co_await followRegistryAfterChange();
    setState([this] { _operation = Operation::None; });
    if (failure) {
        qCInfo(lcMain) << "The repair failed";
        publishStatus(*failure, -1, true, {});
        emit repairFinished(false);
        co_return;
    }
    deletePackageFile(packageFile);
    qCInfo(lcMain).noquote() << (newer
                                     ? QStringLiteral("Repaired %1 by installing %2").arg(from, to)
                                     : QStringLiteral("Repaired %1").arg(to));
    showStatus(newer ? QStringLiteral("Repaired by installing %1").arg(to)
                     : QStringLiteral("Repaired %1").arg(to),
               -1, note);
    emit repairFinished(true);
}
