#pragma once

#include "plugin/plugin.h"
#include "plugin/pluginregistry.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <optional>

// The one status record of a run; changed in place, never replaced.
struct InstalltionStatus {
    QString message;
    qint64 progress = 0; // a percentage, or negative for a message without percentage or bar
};

// ---- The downloaded package (download.cpp) --------------------------------------------------
// Where the package is downloaded to: "velmar.ccx" in the user's temporary folder, which is made
// when missing. Throws FileSystemError when there is none.
QString packageFilePath();
// Removes a package that a run which was killed left in that place. Only the copy that holds the
// single-copy lock may call it: another copy's download may be under way there.
void removeLeftoverPackage();

// ---- status stream (state.cpp) -------------------------------------------------------------
// Single-listener stream: every event reaches the listener in a later turn of the event loop, in
// order, once; events added before anybody listens are held until the listener subscribes.
class StatusStream : public QObject {
    Q_OBJECT
public:
    using Listener = std::function<void(const InstalltionStatus&)>;
    explicit StatusStream(QObject* parent = nullptr);
    void add(const InstalltionStatus& record);
    // A second subscription is a programming error and is refused.
    bool listen(Listener listener);
    bool hasListener() const { return static_cast<bool>(m_listener); }

private:
    void schedule();
    void deliverOne();

    Listener m_listener;
    QList<const InstalltionStatus*> m_pending;
};

// The installer's state: flags, the status channel and the workflows. Lives for the whole run.
class MyAppSate : public QObject {
    Q_OBJECT
public:
    explicit MyAppSate(QObject* parent = nullptr);
    ~MyAppSate() override;

    // ---- Fields (state.cpp) -----------------------------------------------------------------
    // Which change runs: one value, so that two can never run at once. A failed install keeps
    // Install for the rest of the run (its button keeps spinning); the others end with None.
    enum class Operation { None, Install, Update, Uninstall };
    Operation _operation = Operation::None;
    bool isInstalling() const { return _operation == Operation::Install; }
    bool isUpdating() const { return _operation == Operation::Update; }
    InstalltionStatus _status;
    StatusStream _statusController;
    bool _isLoading = false;
    bool _isInstalled = false;
    // The status shows a failure: the screen offers the way to the log under it.
    bool _statusIsError = false;
    // The line under the status that asks for a restart of the running host; empty when none.
    // Every status replaces it with its own (most have none).
    QString _restartNote;
    // The registered entry's version (the newest, when PS.json holds several), as PS.json was
    // when last read.
    QString _installedVersion;
    // The manifest's release is newer than the registered one: the screen offers Update.
    bool _isUpdateAvailable = false;
    // The line under the hint saying that the Photoshop found is too old for the release; empty
    // unless every copy found is known to be older (hostversion.cpp).
    QString _hostVersionNote;

    // Runs the action now and schedules one coalesced rebuild for a later turn.
    void setState(const std::function<void()>& action);
    void showStatus(const QString& message, qint64 progress, const QString& restartNote = {});
    // A failure: its text, marked as an error.
    void showStatus(const std::exception& error, qint64 progress);

    // ---- Values set by start-up (startup.cpp) -----------------------------------------------
    PluginRegistry pluginRegistry;
    std::optional<Plugin> plugin;
    QString packageUrl;
    QString packageSha256; // empty when the manifest has none
    // Why the manifest's "sha256" cannot be used, when it is malformed: installs refuse with it
    // before downloading anything.
    QString packageSha256Error;
    QString packageSignature; // the manifest's "signature" as it stands; empty when none

    // ---- Start-up (startup.cpp) --------------------------------------------------------------
    // Start-up's work waits for `screenDrawn`, when given: the screen's first frame.
    void initState(std::optional<QCoro::Task<>> screenDrawn = std::nullopt);
    QCoro::Task<> runStartup(std::optional<QCoro::Task<>> screenDrawn = std::nullopt);

    // ---- The installed Photoshop's version (hostversion.cpp) ---------------------------------
    // Looks for Photoshop on a worker thread and sets _hostVersionNote; emits hostCheckFinished.
    // Safe to leave running when the state goes.
    QCoro::Task<> checkInstalledHost(QString hostMinVersion);

    // ---- Download (download.cpp) -------------------------------------------------------------
    QCoro::Task<QString> getPackageFilePath();
    QCoro::Task<QString> downloadPackageFile(QString url, QString targetFile);
    // Throws SignatureError unless the maker's key (when one is known) vouches for the release
    // the manifest describes; with no key known it accepts everything.
    void checkReleaseSignature() const;

    // ---- Install and uninstall (install.cpp) ------------------------------------------------
    void installPlugin();
    void uninstallPlugin();
    // The chains behind the two; each ends by emitting installFinished/uninstallFinished.
    QCoro::Task<> runInstall();
    QCoro::Task<> runUninstall();
    // The restart note for the end of an install (`installed`) or an uninstall: empty unless
    // the host runs now, which is looked up on a worker thread (restartnote.cpp).
    QCoro::Task<QString> restartNote(bool installed);

    // ---- Update (update.cpp) ----------------------------------------------------------------
    // Compares the registered version with the manifest's and offers Update only for a newer
    // release; says in the log what it compared and decided. Start-up calls it once it knows both.
    void decideUpdate();
    // Takes PS.json as just read for what the screen shows: whether the plug-in is registered,
    // which release and whether Update is offered.
    void followRegistry(const PluginRegistry& registry);
    void updatePlugin();
    // Downloads, checks and unpacks the release as an install does, then replaces the registered
    // entry in place; ends by emitting updateFinished. A failure leaves the older entry.
    QCoro::Task<> runUpdate();

    // What the screen offers, read by the screen's builders: the update offer, and the status
    // line as the label shows it (the message, then the percentage if there is one).
    bool offersUpdate() const;
    QString statusText() const;

signals:
    // A state change asks the screen for one rebuild in a later turn.
    void rebuildRequested();
    // Fired when a workflow chain ends (tests and the demo wait for these).
    void startupFinished(bool ok);
    void installFinished(bool ok);
    void uninstallFinished(bool ok);
    void updateFinished(bool ok);
    void hostCheckFinished();

private:
    // The install's and the update's common part (install.cpp): checks the release, downloads
    // and unpacks it with their statuses, then registers it against PS.json as read at that
    // moment: a release registered there that is newer or cannot be compared stays (and so does
    // none, for an update: it was uninstalled meanwhile); an older one is replaced, keeping its
    // status and the members the host wrote. Returns the package file.
    QCoro::Task<QString> installRelease(bool updating);
    // After a change, successful or not: the screen follows PS.json as the change read or wrote
    // it, or as it is now when the change never came to read it.
    QCoro::Task<> followRegistryAfterChange();
    // PS.json as the last change read it (before changing it) or saved it.
    std::optional<PluginRegistry> m_lastRead;
    void deletePackageFile(const QString& packageFile);
    void publishStatus(const QString& message, qint64 progress, bool isError,
                       const QString& restartNote);

    bool m_rebuildScheduled = false;
};
