#include "app/myappsate.h"

#include "platform/async.h"
#include "platform/errors.h"
#include "platform/httperrors.h"
#include "platform/logging.h"
#include "platform/signature.h"

#include <QFile>
#include <QFileInfo>

// Install and uninstall. Both re-read PS.json right before their one change, so an entry that the
// host or another installer wrote while we were open is not overwritten by our stale copy.

void MyAppSate::installPlugin() {
    if (_isInstalling) {
        return;
    }
    setState([this] { _isInstalling = true; });
    // Reports its own failures; what escapes that is logged.
    startDetached(runInstall(), QStringLiteral("The install"));
}

QCoro::Task<> MyAppSate::runInstall() {
    qCInfo(lcMain) << "Install started";
    try {
        // Started outside the co_await expression: g++ 12 destroys temporaries in one twice.
        QCoro::Task<QString> install = installRelease({});
        const QString packageFile = co_await install;
        const QString note = co_await restartNote(true);

        setState([this] {
            _isInstalling = false;
            _isInstalled = true;
            _installedVersion = plugin->versionString();
            _isUpdateAvailable = false;
        });
        deletePackageFile(packageFile);
        showStatus(QStringLiteral("Install successfully"), -1, note);
        qCDebug(lcMain) << "install finished";
        emit installFinished(true);
    } catch (const std::exception& error) {
        qCCritical(lcMain).noquote() << QStringLiteral("Error caught: ") + errorText(error);
        // The HTTP status error's message is the reason phrase alone; every other error shows
        // its own text, which errorText gives for both.
        showStatus(error, -1);
        qCDebug(lcMain) << "install finished with an error";
        emit installFinished(false);
    }
}

QCoro::Task<QString>
MyAppSate::installRelease(std::function<void(const PluginRegistry&)> beforeChange) {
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

    showStatus(QStringLiteral("Installing plugin..."), -1);
    co_await pluginRegistry.extractPluginPackage(downloaded, *plugin);

    // Started outside the co_await expression: g++ 12 destroys temporaries in one twice.
    QCoro::Task<PluginRegistry> update = PluginRegistry::updateRegistry(
        [this, check = std::move(beforeChange)](PluginRegistry& registry) {
            if (check) {
                check(registry);
            }
            registry.addPlugin(*plugin);
        });
    pluginRegistry = co_await update;
    co_return packageFile;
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
    // Not while an update replaces the entry: the two would race for PS.json.
    if (!_isInstalled || _isUpdating) {
        return;
    }
    startDetached(runUninstall(), QStringLiteral("The uninstall"));
}

QCoro::Task<> MyAppSate::runUninstall() {
    qCInfo(lcMain) << "Uninstall started";
    try {
        if (!plugin) {
            throw AppError(QStringLiteral("No release of the plug-in is known"));
        }
        QCoro::Task<PluginRegistry> update = PluginRegistry::updateRegistry(
            [this](PluginRegistry& registry) { registry.removePlugin(plugin->pluginId()); });
        pluginRegistry = co_await update;
        const QString note = co_await restartNote(false);

        showStatus(QStringLiteral("Unintall successfully"), -1, note);
        setState([this] { _isInstalled = false; });
        qCDebug(lcMain) << "uninstall finished";
        emit uninstallFinished(true);
    } catch (const std::exception& error) {
        // Unlike an install, a failed uninstall leaves the entry registered: say so, keep the
        // button on "Uninstall".
        qCCritical(lcMain).noquote() << QStringLiteral("Error caught: ") + errorText(error);
        showStatus(error, -1);
        qCDebug(lcMain) << "uninstall finished with an error";
        emit uninstallFinished(false);
    }
}
