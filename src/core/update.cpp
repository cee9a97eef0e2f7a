#include "core/myappsate.h"
#include "core/registered.h"

#include "platform/async.h"
#include "platform/errors.h"
#include "platform/logging.h"
#include "platform/version.h"

// A newer release for a registered plug-in is installed beside the older one and takes its entry's
// place in PS.json. The older folder then goes only when it holds nothing but what we unpacked
// there (cleanup.cpp): the host loads only what PS.json lists, and the person's files stay.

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

std::optional<Registered> registeredAgainst(const PluginRegistry& registry, const Plugin& release) {
    std::optional<Registered> decider;
    for (const Plugin& entry : registry.plugins()) {
        if (entry.pluginId() != release.pluginId()) {
            continue;
        }
        const std::partial_ordering order =
            compareVersions(entry.versionString(), release.versionString());
        if (order == std::partial_ordering::unordered) {
            return Registered{entry, order};
        }
        if (!decider || compareVersions(entry.versionString(), decider->entry.versionString()) ==
                            std::partial_ordering::greater) {
            decider = Registered{entry, order};
        }
    }
    return decider;
}

Plugin replacing(const Plugin& release, const Plugin& old) {
    return Plugin(release.hostMinVersion(), release.name(), release.pluginId(),
                  release.versionString(), release.path(), old.status(), release.type(),
                  old.extraMembers());
}

void MyAppSate::followRegistry(const PluginRegistry& registry, const InstallationCheck& check) {
    pluginRegistry = registry;
    ++m_registryFollowed;
    setState([this, &check] {
        _isInstalled = plugin && pluginRegistry.getPlugin(plugin->pluginId()).has_value();
        _installationCheck = check;
        decideUpdate();
    });
}

void MyAppSate::decideUpdate() {
    _isUpdateAvailable = false;
    _isSameRelease = false;
    _installedVersion.clear();
    if (!plugin) {
        return;
    }
    const std::optional<Registered> registered = registeredAgainst(pluginRegistry, *plugin);
    if (!registered) {
        return;
    }
    _installedVersion = registered->entry.versionString();
    const QString why = verdict(registered->order);
    _isUpdateAvailable = why.isEmpty();
    _isSameRelease = registered->order == std::partial_ordering::equivalent;
    qCInfo(lcMain).noquote() << QStringLiteral("Registered version %1, manifest version %2: %3")
                                    .arg(_installedVersion, plugin->versionString(),
                                         why.isEmpty()
                                             ? QStringLiteral("the release is newer, Update is "
                                                              "offered")
                                             : why);
}

void MyAppSate::updatePlugin() {
    if (_operation != Operation::None || !_isUpdateAvailable) {
        return;
    }
    setState([this] { _operation = Operation::Update; });
    // Reports its own failures; what escapes that is logged.
    startDetached(runUpdate(), QStringLiteral("The update"));
}

QCoro::Task<> MyAppSate::runUpdate() {
    const QString from = _installedVersion;
    const QString to = plugin ? plugin->versionString() : QString();
    qCInfo(lcMain).noquote() << QStringLiteral("Update from %1 to %2 started").arg(from, to);
    m_lastRead.reset();
    std::optional<QString> failure;
    QString note;
    QString packageFile;
    try {
        // Started outside the co_await expression: g++ 12 destroys temporaries in one twice.
        QCoro::Task<QString> install = installRelease(true);
        packageFile = co_await install;
        note = co_await restartNote(true);
    } catch (const std::exception& error) {
        qCCritical(lcMain).noquote() << QStringLiteral("Error caught: ") + errorText(error);
        qCInfo(lcMain) << "The update failed; PS.json was not changed";
        failure = errorText(error);
    }
    // The older release still works when the update failed, so Update is offered again unless
    // PS.json now says otherwise.
    co_await followRegistryAfterChange();
    setState([this] { _operation = Operation::None; });
    if (failure) {
        publishStatus(*failure, -1, true, {});
        emit updateFinished(false);
        co_return;
    }
    deletePackageFile(packageFile);
    qCInfo(lcMain).noquote() << QStringLiteral("Updated from %1 to %2").arg(from, to);
    showStatus(QStringLiteral("Updated to ") + to, -1, note);
    emit updateFinished(true);
}
