#include "core/myappsate.h"
#include "core/registered.h"

#include "platform/async.h"
#include "platform/errors.h"
#include "platform/httperrors.h"
#include "platform/logging.h"
#include "platform/signature.h"
#include "platform/stop.h"

#include <QFile>
#include <QFileInfo>

namespace {
// PS.json at the moment of the change does not allow it: nothing is broken, the change is
// just not made, so even an install ends and the screen shows what PS.json holds.
class RegisteredMeanwhileError : public AppError {
public:
    using AppError::AppError;
};

// Throws RegisteredMeanwhileError unless `release` may take the plug-in's place in `registry`.
void refuseUnlessReplaceable(const std::optional<Registered>& registered, const Plugin& release,
                             bool updating) {
    if (!registered) {
        if (updating) {
            throw RegisteredMeanwhileError(
                QStringLiteral("The plug-in was uninstalled meanwhile, so %1 was not registered.")
                    .arg(release.versionString()));
        }
        return;
    }
    if (registered->order != std::partial_ordering::less &&
        registered->order != std::partial_ordering::equivalent) {
        throw RegisteredMeanwhileError(
            QStringLiteral("Version %1 of the plug-in was registered meanwhile, so %2 was not "
                           "registered in its place.")
                .arg(registered->entry.versionString(), release.versionString()));
    }
}
} // namespace

// Install and uninstall. Both re-read PS.json right before their one change, so an entry that the
// host or another installer wrote while we were open is not overwritten by our stale copy.

void MyAppSate::installPlugin() {
    if (_operation != Operation::None) {
        return;
    }
    setState([this] { _operation = Operation::Install; });
    // Reports its own failures; what escapes that is logged.
    startDetached(runInstall(), QStringLiteral("The install"));
}

QCoro::Task<> MyAppSate::runInstall() {
    qCInfo(lcMain) << "Install started";
    m_lastRead.reset();
    std::optional<QString> failure;
    bool refused = false;
    QString note;
    QString packageFile;
    try {
        // Started outside the co_await expression: g++ 12 destroys temporaries in one twice.
        QCoro::Task<QString> install = installRelease(false);
        packageFile = co_await install;
        note = co_await restartNote(true);
    } catch (const RegisteredMeanwhileError& error) {
        qCCritical(lcMain).noquote() << QStringLiteral("Install refused: ") + error.message();
        failure = error.message();
        refused = true;
    } catch (const std::exception& error) {
        qCCritical(lcMain).noquote() << QStringLiteral("Error caught: ") + errorText(error);
        // The HTTP status error's message is the reason phrase alone; every other error shows
        // its own text, which errorText gives for both.
        failure = errorText(error);
    }
    co_await followRegistryAfterChange();
    if (failure) {
        // A failed install keeps its spinner for the rest of the run; a refused one is over.
        if (refused) {
            setState([this] { _operation = Operation::None; });
        }
        publishStatus(*failure, -1, true, {});
        qCDebug(lcMain) << "install finished with an error";
        emit installFinished(false);
        co_return;
    }
    setState([this] { _operation = Operation::None; });
    deletePackageFile(packageFile);
    showStatus(QStringLiteral("Install successfully"), -1, note);
    qCDebug(lcMain) << "install finished";
    emit installFinished(true);
}

QCoro::Task<QString> MyAppSate::installRelease(bool updating) {
    if (!plugin) {
        throw AppError(QStringLiteral("No release of the plug-in is known"));
    }
    if (!packageSha256Error.isEmpty()) {
        throw PackageIntegrityError(packageSha256Error +
                                    QStringLiteral(", so the package cannot be verified. "
                                                   "Nothing was downloaded or installed."));
    }
    // Everything the signature covers is in the manifest: a release the maker's key does
    // not vouch for is refused before a byte of it is fetched.
    checkReleaseSignature();
    const QString packageFile = co_await getPackageFilePath();
    const QString downloaded = co_await downloadPackageFile(packageUrl, packageFile);

    // A stop asked for while the package came in leaves the host's folders untouched.
    stop::throwIfRequested();
    showStatus(QStringLiteral("Installing plugin..."), -1);
    const QString folder =
        PluginRegistry::releaseFolder(plugin->pluginId(), plugin->versionString());
    QList<UnpackedFile> unpacked =
        co_await pluginRegistry.extractPluginPackage(downloaded, *plugin);
    co_await recordUnpacked(folder, std::move(unpacked));

    // Decided against PS.json as it is now, not as start-up read it: another installer (or
    // the host) may have registered or removed the plug-in since.
    // The plug-in's entries that the release takes the place of: their folders may go after.
    QList<Plugin> replaced;
    // Started outside the co_await expression: g++ 12 destroys temporaries in one twice.
    QCoro::Task<PluginRegistry> update =
        PluginRegistry::updateRegistry([this, updating, &replaced](PluginRegistry& registry) {
            // The last moment to stop: after it PS.json is written whole or not at all.
            stop::throwIfRequested();
            m_lastRead = registry;
            replaced.clear();
            for (const Plugin& entry : registry.plugins()) {
                if (entry.pluginId() == plugin->pluginId()) {
                    replaced.append(entry);
                }
            }
            const std::optional<Registered> registered = registeredAgainst(registry, *plugin);
            if (registered) {
                qCInfo(lcMain).noquote()
                    << QStringLiteral("PS.json now registers %1 of the plug-in")
                           .arg(registered->entry.versionString());
            }
            refuseUnlessReplaceable(registered, *plugin, updating);
            registry.addPlugin(registered ? replacing(*plugin, registered->entry) : *plugin);
        });
    PluginRegistry saved = co_await update;
    m_lastRead = saved;
    co_await removeReplacedFolders(std::move(saved), std::move(replaced));
    co_return packageFile;
}

QCoro::Task<> MyAppSate::followRegistryAfterChange() {
    if (!m_lastRead) {
        try {
            PluginRegistry now = co_await PluginRegistry::loadRegistry();
            m_lastRead = std::move(now);
        } catch (const std::exception& error) {
            // The screen keeps what it showed; the change's own failure is what the user reads.
            qCCritical(lcMain).noquote()
                << QStringLiteral("PS.json could not be read again: ") + errorText(error);
        }
    }
    if (!m_lastRead) {
        co_return;
    }
    const PluginRegistry registry = std::move(*m_lastRead);
    m_lastRead.reset();
    InstallationCheck check;
    if (plugin) {
        if (const std::optional<Registered> registered = registeredAgainst(registry, *plugin)) {
            try {
                QCoro::Task<InstallationCheck> checking =
                    checkInstallationOffThread(registered->entry);
                check = co_await checking;
                logInstallationCheck(check);
            } catch (const std::exception& error) {
                // Files we could not look at are never called damaged.
                qCWarning(lcMain).noquote()
                    << QStringLiteral("The plug-in's files could not be checked: ") +
                           errorText(error);
            }
        }
    }
    followRegistry(registry, check);
}

void MyAppSate::deletePackageFile(const QString& packageFile) {
    if (!QFileInfo::exists(packageFile)) {
        return;
    }
    qCDebug(lcMain).noquote() << QStringLiteral("Deleting temporary file: ") + packageFile;
    QFile file(packageFile);
    // The plug-in is installed and registered by now, so that is what the user reads; the
    // file (held by a virus scanner, say) goes with the next download.
    if (!file.remove()) {
        qCCritical(lcMain).noquote()
            << QStringLiteral("Cannot delete %1: %2").arg(packageFile, file.errorString());
    }
}

void MyAppSate::checkReleaseSignature() const {
    const std::optional<QString> key = releasePublicKey();
    if (!key) {
        return;
    }
    if (packageSha256.isEmpty()) {
        throw SignatureError(QStringLiteral(
            "The release cannot be checked: its manifest has no \"sha256\" for the package"));
    }
    if (packageSignature.isEmpty()) {
        throw SignatureError(
            QStringLiteral("The release is not signed by the plug-in's maker: its manifest has no "
                           "\"signature\""));
    }
    verifyEd25519(*key,
                  releaseSignedBytes(plugin->pluginId(), plugin->versionString(), packageSha256),
                  packageSignature);
}

void MyAppSate::uninstallPlugin() {
    if (!_isInstalled || _operation != Operation::None) {
        return;
    }
    setState([this] { _operation = Operation::Uninstall; });
    startDetached(runUninstall(), QStringLiteral("The uninstall"));
}

QCoro::Task<> MyAppSate::runUninstall() {
    qCInfo(lcMain) << "Uninstall started";
    m_lastRead.reset();
    std::optional<QString> failure;
    QString note;
    try {
        if (!plugin) {
            throw AppError(QStringLiteral("No release of the plug-in is known"));
        }
        QCoro::Task<PluginRegistry> update =
            PluginRegistry::updateRegistry([this](PluginRegistry& registry) {
                stop::throwIfRequested();
                m_lastRead = registry;
                registry.removePlugin(plugin->pluginId());
            });
        PluginRegistry saved = co_await update;
        m_lastRead = saved;
        note = co_await restartNote(false);
    } catch (const std::exception& error) {
        // Unlike an install, a failed uninstall leaves the entry registered: say so, keep the
        // button on "Uninstall".
        qCCritical(lcMain).noquote() << QStringLiteral("Error caught: ") + errorText(error);
        failure = errorText(error);
    }
    if (failure) {
        co_await followRegistryAfterChange();
        setState([this] { _operation = Operation::None; });
        publishStatus(*failure, -1, true, {});
        qCDebug(lcMain) << "uninstall finished with an error";
        emit uninstallFinished(false);
        co_return;
    }
    showStatus(QStringLiteral("Unintall successfully"), -1, note);
    co_await followRegistryAfterChange();
    setState([this] { _operation = Operation::None; });
    qCDebug(lcMain) << "uninstall finished";
    emit uninstallFinished(true);
}
