#include "core/installcheck.h"
#include "core/manifest.h"
#include "core/myappsate.h"
#include "core/registered.h"
#include "platform/async.h"
#include "platform/errors.h"
#include "platform/http.h"
#include "platform/httperrors.h"
#include "platform/logging.h"
#include "platform/resume.h"

#include <QPointer>

#include <utility>

namespace {
// What a start-up that stopped says failed, before its reason, under the spinner.
const QString kRegistryUnread =
    QStringLiteral("Photoshop's list of installed plug-ins could not be read");
const QString kReleaseUnloaded =
    QStringLiteral("The plug-in's release information could not be loaded");
} // namespace

void MyAppSate::initState(std::optional<QCoro::Task<>> screenDrawn) {
    setState([this] { _isLoading = true; });
    // Runs on by itself; the state object outlives it.
    startDetached(runStartup(std::move(screenDrawn)), QStringLiteral("Start-up"));
}

QCoro::Task<> MyAppSate::runStartup(std::optional<QCoro::Task<>> screenDrawn) {
    bool ok = false;
    // The loading spinner's first frame comes before start-up's blocking steps: the registry
    // read and the first request's TLS set-up hold the UI thread for a tenth of a second or more.
    if (screenDrawn) {
        co_await *screenDrawn;
    }
    // The status of the manifest's response once it has come: a failure after a status other
    // than 200 is told by its reason phrase, as an install's is.
    int answeredStatus = 0;
    QString answeredPhrase;
    // What the line under the spinner says failed, before the reason: a reason alone ("Not
    // Found") does not tell the user what was not found.
    QString failedStep = kRegistryUnread;
    try {
        qCInfo(lcMain) << "Reading the plug-in registry";
        PluginRegistry registry = co_await PluginRegistry::loadRegistry();
        pluginRegistry = std::move(registry);
        qCInfo(lcMain).noquote() << QStringLiteral("The registry holds %1 plug-in(s)")
                                        .arg(pluginRegistry.plugins().size());
        failedStep = kReleaseUnloaded;

        qCInfo(lcMain).noquote() << QStringLiteral("Fetching the manifest ") +
                                        logSafeUrl(manifestUrl());
        http::Response response;
        try {
            response = co_await getWithRetries(manifestUrl(), kMaxManifestBytes);
        } catch (const ResponseTooLargeError& error) {
            throw ManifestError(QStringLiteral("The manifest is larger than 1 MiB, so it is not "
                                               "one: %1")
                                    .arg(error.message()));
        }
        answeredStatus = response.status;
        answeredPhrase = response.reasonPhrase;
        // Whatever the status, the body is read: only its content decides.
        const QString text = decodeManifestBody(response.body, response.contentType);
        const nlohmann::ordered_json manifest = parseManifest(text);

        const QString hostMinVersion = requiredString(manifest, "hostMinVersion");
        const QString name = requiredString(manifest, "name");
        const QString pluginId = requiredString(manifest, "pluginId");
        const QString versionString = requiredString(manifest, "versionString");
        plugin = Plugin(hostMinVersion, name, pluginId, versionString);
        packageUrl = requiredString(manifest, "url");
        // A bad digest is the release's fault, not the start-up's: the window comes up and the
        // install says what is wrong instead of leaving the user on a spinner.
        try {
            packageSha256 = manifestSha256(manifest);
            packageSha256Error.clear();
        } catch (const ManifestError& error) {
            packageSha256.clear();
            packageSha256Error = error.message();
            qCDebug(lcMain).noquote() << error.message();
        }
        packageSignature = manifestSignature(manifest);
        // The fields one by one: the package's address may carry a token in its query.
        qCInfo(lcMain).noquote()
            << QStringLiteral("Release %1 %2 (%3, for Photoshop %4 or later); package %5; "
                              "SHA-256 %6; %7")
                   .arg(pluginId, versionString, name, hostMinVersion, logSafeUrl(QUrl(packageUrl)),
                        packageSha256.isEmpty() ? QStringLiteral("none") : packageSha256,
                        packageSignature.isEmpty() ? QStringLiteral("unsigned")
                                                   : QStringLiteral("signed"));

        // Direct, so that the one rebuild below shows it together with the end of loading.
        _isInstalled = pluginRegistry.getPlugin(plugin->pluginId()).has_value();
        decideUpdate();
        // Raised with the end of loading, so nobody reads the files' state before it is known.
        _isCheckingFiles = _isInstalled;
        setState([this] { _isLoading = false; });
        ok = true;
        // Beside the ready screen, never before it: thousands of files to look at must not
        // hold the screen back, and where they are all there nothing on it changes.
        if (_isCheckingFiles) {
            startDetached(checkRegisteredFiles(),
                          QStringLiteral("The check of the plug-in's files"));
        }
        // Beside the ready screen, never before it: the file system may be slow.
        startDetached(checkInstalledHost(hostMinVersion), QStringLiteral("Photoshop's version"));
    } catch (const std::exception& error) {
        qCCritical(lcMain).noquote() << errorText(error);
        qCCritical(lcMain).noquote() << "installer initialization failed";
        // The spinner stays, as the flags do; what failed and why go under it.
        const QString reason =
            answeredStatus != 0 && answeredStatus != 200
                ? (answeredPhrase.isEmpty() ? standardReasonPhrase(answeredStatus) : answeredPhrase)
                : errorText(error);
        // One arg() call: the reason may hold "%1" and the like.
        showStatus(AppError(QStringLiteral("%1: %2").arg(failedStep, reason)), -1);
    }
    qCDebug(lcMain) << (ok ? "startup finished" : "startup failed");
    emit startupFinished(ok);
}

QCoro::Task<> MyAppSate::checkRegisteredFiles() {
    // The state may go while the check runs (a closed window, a test's end): nothing is touched
    // then.
    const QPointer<MyAppSate> self(this);
    const std::optional<Registered> registered =
        plugin ? registeredAgainst(pluginRegistry, *plugin) : std::nullopt;
    const quint64 followed = m_registryFollowed;
    InstallationCheck check;
    if (registered) {
        try {
            // Started outside the co_await expression: g++ 12 destroys temporaries in one twice.
            QCoro::Task<InstallationCheck> checking = checkInstallationOffThread(registered->entry);
            check = co_await checking;
        } catch (const std::exception& error) {
            if (self) {
                // Files we could not look at are never called damaged.
                qCWarning(lcMain).noquote()
                    << QStringLiteral("The plug-in's files could not be checked: ") +
                           errorText(error);
            }
        }
    }
    if (!self) {
        co_return;
    }
    logInstallationCheck(check);
    // A change that began meanwhile checks the files again when it ends, against the PS.json it
    // leaves.
    if (_operation == Operation::None && m_registryFollowed == followed) {
        setState([this, &check] { _installationCheck = check; });
    }
    _isCheckingFiles = false;
    emit installationCheckFinished();
}
