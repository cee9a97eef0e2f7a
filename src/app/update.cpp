#include "app/myappsate.h"

#include "platform/async.h"
#include "platform/errors.h"
#include "platform/logging.h"
#include "platform/version.h"

// A newer release for a registered plug-in is installed beside the older one and takes its entry's
// place in PS.json. The older folder stays: the host loads only what PS.json lists, and Uninstall
// leaves files too.

namespace {
// Why no update is offered, for the log; empty when the release is newer.
QString verdict(std::partial_ordering order) {
    if (order == std::partial_ordering::less) {
        return {};
    }
    if (order == std::partial_ordering::equivalent) {
        return QStringLiteral("the same release: nothing to update");
    }
    if (order == std::partial_ordering::greater) {
        return QStringLiteral("the registered release is newer: no downgrade is offered");
    }
    return QStringLiteral("the versions cannot be compared: no update is offered");
}
} // namespace

void MyAppSate::decideUpdate() {
    _isUpdateAvailable = false;
    _installedVersion.clear();
    if (!plugin) {
        return;
    }
    const std::optional<Plugin> registered = pluginRegistry.getPlugin(plugin->pluginId());
    if (!registered) {
        return;
    }
    _installedVersion = registered->versionString();
    const QString why = verdict(compareVersions(_installedVersion, plugin->versionString()));
    _isUpdateAvailable = why.isEmpty();
    qCInfo(lcMain).noquote() << QStringLiteral("Registered version %1, manifest version %2: %3")
                                    .arg(_installedVersion, plugin->versionString(),
                                         why.isEmpty()
                                             ? QStringLiteral("the release is newer, Update is "
                                                              "offered")
                                             : why);
}

void MyAppSate::updatePlugin() {
    if (_isUpdating || _isInstalling || !_isUpdateAvailable) {
        return;
    }
    setState([this] { _isUpdating = true; });
    // Reports its own failures; what escapes that is logged.
    startDetached(runUpdate(), QStringLiteral("The update"));
}

QCoro::Task<> MyAppSate::runUpdate() {
    const QString from = _installedVersion;
    const QString to = plugin ? plugin->versionString() : QString();
    qCInfo(lcMain).noquote() << QStringLiteral("Update from %1 to %2 started").arg(from, to);
    try {
        // PS.json is read again right before the change: a release registered meanwhile that
        // is not older than ours stays, so an update never turns into a downgrade.
        QCoro::Task<QString> install = installRelease([this, &to](const PluginRegistry& registry) {
            const std::optional<Plugin> now = registry.getPlugin(plugin->pluginId());
            if (!now) {
                return;
            }
            const std::partial_ordering order = compareVersions(now->versionString(), to);
            if (order != std::partial_ordering::less &&
                order != std::partial_ordering::equivalent) {
                throw AppError(
                    QStringLiteral("Version %1 of the plug-in was registered meanwhile, so "
                                   "%2 was not registered in its place.")
                        .arg(now->versionString(), to));
            }
        });
        const QString packageFile = co_await install;
        const QString note = co_await restartNote(true);

        setState([this] {
            _isUpdating = false;
            _isUpdateAvailable = false;
            _installedVersion = plugin->versionString();
        });
        deletePackageFile(packageFile);
        qCInfo(lcMain).noquote() << QStringLiteral(
                                        "Updated from %1 to %2; the folder of %1 stays on disk")
                                        .arg(from, to);
        showStatus(QStringLiteral("Updated to ") + to, -1, note);
        emit updateFinished(true);
    } catch (const std::exception& error) {
        qCCritical(lcMain).noquote() << QStringLiteral("Error caught: ") + errorText(error);
        qCInfo(lcMain) << "The update failed; PS.json was not changed";
        // The older release still works, so Update is offered again rather than a spinner.
        setState([this] { _isUpdating = false; });
        showStatus(error, -1);
        emit updateFinished(false);
    }
}
