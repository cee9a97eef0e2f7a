#pragma once

#include "core/installcheck.h"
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
    enum class Operation { None, Install, Update, Uninstall, Repair };
    Operation _operation = Operation::None;
    bool isInstalling() const { return _operation == Operation::Install; }
    bool isUpdating() const { return _operation == Operation::Update; }
    bool isRepairing() const { return _operation == Operation::Repair; }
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
    // The manifest's release is the registered one.
    bool _isSameRelease = false;
    // Whether the registered release's files are on disk, as start-up or the last change found
    // them (installcheck.h).
    InstallationCheck _installationCheck;
    // Start-up's check of those files runs (it ends with installationCheckFinished): until then
    // _installationCheck does not tell.
    bool _isCheckingFiles = false;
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

    // ---- The registered release's files (startup.cpp) ---------------------------------------
    // Checks the entry that decides on a worker thread and sets _installationCheck, unless a
    // change began or ended meanwhile; emits installationCheckFinished. Start-up starts it beside
    // the ready screen. Safe to leave running when the state goes.
    QCoro::Task<> checkRegisteredFiles();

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
    // which release, whether its files are there (`check`, of the entry that decides) and
    // whether Update or Repair is offered.
    void followRegistry(const PluginRegistry& registry, const InstallationCheck& check = {});
    void updatePlugin();
    // Downloads, checks and unpacks the release as an install does, then replaces the registered
    // entry in place; ends by emitting updateFinished. A failure leaves the older entry.
    QCoro::Task<> runUpdate();

    // ---- Repair (repair.cpp) ----------------------------------------------------------------
    // Offered when the registered release's files are missing or damaged and the manifest's
    // release is that one or newer: downloads, checks and unpacks it as an install does (over
    // what is left, restoring missing and changed files, leaving the person's own), then
    // replaces the registered entry in place as an update does. Ends by emitting
    // repairFinished; a failure leaves PS.json as it was and offers Repair again.
    void repairPlugin();
    QCoro::Task<> runRepair();

    // What the screen offers, read by the screen's builders: the update offer, the damage line
    // and the repair offer, and the status line as the label shows it (the message, then the
    // percentage if there is one).
    bool offersUpdate() const;
    // The registered release's files are missing or damaged (or a repair runs): the screen says
    // so in Update's place.
    bool showsDamage() const;
    bool offersRepair() const;
    // "The plug-in's files are missing or damaged, so Photoshop cannot load it.", and what
    // Repair does about it when that is not the obvious.
    QString damageText() const;
    QString statusText() const;

signals:
    // A state change asks the screen for one rebuild in a later turn.
    void rebuildRequested();
    // Fired when a workflow chain ends (tests and the demo wait for these).
    void startupFinished(bool ok);
    void installFinished(bool ok);
    void uninstallFinished(bool ok);
    void updateFinished(bool ok);
    void repairFinished(bool ok);
    void hostCheckFinished();
    void installationCheckFinished();

private:
    // The install's and the update's common part (install.cpp): checks the release, downloads
    // and unpacks it with their statuses, then registers it against PS.json as read at that
    // moment: a release registered there that is newer or cannot be compared stays (and so does
    // none, for an update: it was uninstalled meanwhile); an older one is replaced, keeping its
    // status and the members the host wrote. Returns the package file.
    QCoro::Task<QString> installRelease(bool updating);
    // After a change, successful or not: the screen follows PS.json as the change read or wrote
    // it, or as it is now when the change never came to read it, and the files of the release
    // it registers are checked again.
    QCoro::Task<> followRegistryAfterChange();
    // The record of what was unpacked for the release (releaserecord.h); a record that cannot be
    // written costs the clean-up of this release's folder later, not the change.
    QCoro::Task<> recordUnpacked(QString folder, QList<UnpackedFile> files);
    // After a change saved the release in their place: removes the folders of the plug-in's
    // entries that PS.json held before (`replaced`) when they hold nothing but the files
    // unpacked there, unchanged (cleanup.cpp). Never fails; says what it did in the log.
    QCoro::Task<> removeReplacedFolders(PluginRegistry saved, QList<Plugin> replaced);
    // PS.json as the last change read it (before changing it) or saved it.
    std::optional<PluginRegistry> m_lastRead;
    // How often the screen followed PS.json: a check that started before a change is stale.
    quint64 m_registryFollowed = 0;
    void deletePackageFile(const QString& packageFile);
    void publishStatus(const QString& message, qint64 progress, bool isError,
                       const QString& restartNote);

    bool m_rebuildScheduled = false;
};
