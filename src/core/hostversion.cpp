#include "core/hostnote.h"
#include "core/myappsate.h"

#include "platform/async.h"
#include "platform/hostsystem.h"
#include "platform/logging.h"
#include "platform/version.h"

#include <QPointer>

#include <compare>
#include <exception>

// "It installed, but it does not show up": a Photoshop older than the release's minimum loads
// nothing. Said only when we are sure; a Photoshop in a place we do not look is never missing.

QString hostVersionNote(const QList<InstalledHost>& hosts, const QString& hostMinVersion) {
    if (hosts.isEmpty()) {
        return {};
    }
    QString newest;
    for (const InstalledHost& host : hosts) {
        const QString& version = host.version.version;
        if (compareVersions(version, hostMinVersion) != std::partial_ordering::less) {
            return {};
        }
        if (newest.isEmpty() ||
            compareVersions(version, newest) == std::partial_ordering::greater) {
            newest = version;
        }
    }
    return QStringLiteral(
               "This plug-in needs Photoshop %1 or later. The Photoshop on this computer is %2.")
        .arg(hostMinVersion, newest);
}

QCoro::Task<> MyAppSate::checkInstalledHost(QString hostMinVersion) {
    // The state may go while the search runs (a closed window, a test's end): nothing is
    // touched then.
    const QPointer<MyAppSate> self(this);
    // Read here: tests swap the host system on this thread.
    const HostSearchPlaces places = hostSearchPlaces(hostSystem());
    HostSearch search;
    try {
        // Started outside the co_await expression: g++ 12 destroys lambda captures in one twice.
        QCoro::Task<HostSearch> lookup =
            onWorkerThread([places] { return findInstalledHosts(places); });
        search = co_await lookup;
    } catch (const std::exception& error) {
        if (self) {
            qCWarning(lcMain) << "Cannot look for Photoshop:" << error.what();
            emit hostCheckFinished();
        }
        co_return;
    }
    if (!self) {
        co_return;
    }
    logHostSearch(search);
    const QString note = hostVersionNote(search.hosts, hostMinVersion);
    if (note.isEmpty()) {
        qCInfo(lcMain).noquote()
            << QStringLiteral("Photoshop's version: nothing to say against the minimum %1")
                   .arg(hostMinVersion);
    } else {
        qCInfo(lcMain).noquote() << QStringLiteral("Photoshop's version shown: %1").arg(note);
        setState([this, note] { _hostVersionNote = note; });
    }
    emit hostCheckFinished();
}
