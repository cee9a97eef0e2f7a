#include "cli/commandline.h"

#include "cli/console.h"
#include "cli/interrupt.h"
#include "core/installcheck.h"
#include "core/manifest.h"
#include "core/myappsate.h"
#include "core/product.h"
#include "core/proxycredentials.h"
#include "core/runlog.h"
#include "core/singleinstance.h"
#include "platform/account.h"
#include "platform/errors.h"
#include "platform/hostsystem.h"
#include "platform/logfile.h"
#include "platform/logging.h"
#include "platform/stop.h"
#include "platform/systemwaits.h"
#include "platform/version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>

#if !defined(Q_OS_WIN)
#include <unistd.h>
#endif

namespace {

using namespace exitcode;
using console::escaped;

// Below what management tools allow a command (Intune stops an install after 60 minutes), so
// the command's own reason reaches their log.
constexpr std::chrono::seconds kStatusTimeLimit{60};
constexpr std::chrono::seconds kChangeTimeLimit{20 * 60};
constexpr qint64 kLongestTimeLimit = 24 * 60 * 60;

const QString kExitCodes = QStringLiteral(
    "Exit codes:\n"
    "  0   done, or nothing to do; for --status: registered, and not older than the\n"
    "      manifest's release (or than --minimum's), or registered and the manifest\n"
    "      could not be read\n"
    "  1   failed, or did not finish within the time limit: the reason on standard error\n"
    "      and in the log; PS.json as it was\n"
    "  2   the command line is not understood\n"
    "  3   --install, --uninstall: another copy of the program runs; nothing was done;\n"
    "      try again later\n"
    "  4   refused: not run as a person (Windows' SYSTEM or a service account, macOS'\n"
    "      root or a system account), or HOME is not the person's own\n"
    "  10  --status: registered, and the manifest offers a newer release (with\n"
    "      --minimum: the registered release is older than that one)\n"
    "  11  --status: not registered\n"
    "  12  --status: registered, but its files are missing or damaged, so Photoshop\n"
    "      cannot load it; --install repairs it (with --minimum: unless another\n"
    "      registered release meets it)");

// As the window says it when start-up cannot read PS.json.
const QString kRegistryUnread =
    QStringLiteral("Photoshop's list of installed plug-ins could not be read: ");

// The program's own options, which alone switch the window's program to a command.
const QStringList kOwnOptions = {
    QStringLiteral("install"), QStringLiteral("uninstall"), QStringLiteral("status"),
    QStringLiteral("offline"), QStringLiteral("json"),      QStringLiteral("manifest"),
    QStringLiteral("minimum"), QStringLiteral("timeout"),   QStringLiteral("help"),
    QStringLiteral("h"),       QStringLiteral("version"),   QStringLiteral("v")};

// The option an argument names, without its dashes and value; empty for anything else.
QString optionName(const QString& argument) {
    if (argument.startsWith(QLatin1String("--"))) {
        return argument.mid(2).section(QLatin1Char('='), 0, 0);
    }
    if (argument.startsWith(QLatin1Char('-')) && argument.size() == 2) {
        return argument.mid(1);
    }
    return {};
}

// What macOS adds to a program the Finder starts for the first time.
bool isProcessSerialNumber(const QString& argument) {
    return argument.startsWith(QLatin1String("-psn_"));
}

enum class Kind { Install, Uninstall, Status };

QString kindName(Kind kind) {
    switch (kind) {
    case Kind::Install:
        return QStringLiteral("install");
    case Kind::Uninstall:
        return QStringLiteral("uninstall");
    case Kind::Status:
        break;
    }
    return QStringLiteral("status");
}

struct Command {
    Kind kind = Kind::Status;
    bool offline = false;
    bool json = false;
    std::optional<QString> minimum;
    std::chrono::seconds timeLimit{kStatusTimeLimit};
};

// What a command ends with, for --json: one object on standard output, whatever happened.
struct Outcome {
    std::optional<Kind> kind;
    QString pluginId;
    std::optional<QString> registered; // after the command
    std::optional<QString> available;
    bool updateAvailable = false;
    // The registered release's files, as --status found them.
    bool damaged = false;
    qsizetype missingFiles = 0;
    std::optional<QString> minimum;
    QString result; // "installed", "updated", "repaired", "uninstalled", "nothing to do"
    int exitCode = kFailed;
    QString error; // empty: none
};

nlohmann::ordered_json textOrNull(const std::optional<QString>& text) {
    return text ? nlohmann::ordered_json(text->toStdString()) : nlohmann::ordered_json();
}
nlohmann::ordered_json textOrNull(const QString& text) {
    return text.isEmpty() ? nlohmann::ordered_json() : nlohmann::ordered_json(text.toStdString());
}

QString jsonText(const Outcome& outcome) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["pluginId"] = textOrNull(outcome.pluginId);
    object["registered"] = textOrNull(outcome.registered);
    object["available"] = textOrNull(outcome.available);
    object["updateAvailable"] = outcome.updateAvailable;
    object["damaged"] = outcome.damaged;
    object["missingFiles"] = outcome.missingFiles;
    object["minimum"] = textOrNull(outcome.minimum);
    object["command"] =
        outcome.kind ? textOrNull(kindName(*outcome.kind)) : nlohmann::ordered_json();
    object["result"] = textOrNull(outcome.result);
    object["exitCode"] = outcome.exitCode;
    object["error"] = textOrNull(outcome.error);
    // Invalid UTF-16 from outside would make dump() throw; it is replaced instead.
    return QString::fromStdString(
        object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Standard output carries results only, and with --json exactly one object: the watchdog's last
// words and the command's own end may race, so the first one to end the output wins.
class Output {
public:
    explicit Output(bool json)
        : m_json(json) {}

    bool json() const { return m_json; }

    // A result line of the text form; nothing with --json.
    void line(const QString& text) {
        if (!m_json) {
            const std::lock_guard lock(m_mutex);
            if (!m_ended) {
                console::write(stdout, text + QLatin1Char('\n'));
            }
        }
    }

    // The end: the JSON object, once; the failure's line on standard error (text and JSON alike).
    void end(const Outcome& outcome, const QString& failureLine) {
        const std::lock_guard lock(m_mutex);
        if (m_ended) {
            return;
        }
        m_ended = true;
        if (!failureLine.isEmpty()) {
            console::write(stderr, failureLine + QLatin1Char('\n'));
        }
        if (m_json) {
            console::write(stdout, jsonText(outcome) + QLatin1Char('\n'));
        }
    }

private:
    bool m_json;
    std::mutex m_mutex;
    bool m_ended = false;
};

// "Failed: <why> (the log: <folder>)", one line whatever the reason holds.
QString failureLine(const QString& reason) {
    QString line = QStringLiteral("Failed: ") + escaped(reason);
    if (const std::optional<QString> folder = logfile::currentFolder()) {
        line += QStringLiteral(" (the log: %1)").arg(*folder);
    }
    return line;
}

// Starts a chain and runs the event loop until its end signal; the signal may come before the
// start returns.
bool runChain(MyAppSate& state, void (MyAppSate::*finished)(bool),
              const std::function<void()>& start) {
    std::optional<bool> outcome;
    QEventLoop loop;
    const QMetaObject::Connection connection =
        QObject::connect(&state, finished, &loop, [&](bool ok) {
            outcome = ok;
            loop.quit();
        });
    start();
    if (!outcome) {
        loop.exec();
    }
    QObject::disconnect(connection);
    return *outcome;
}

// PS.json as it is now, or why it cannot be read.
QCoro::Task<> readRegistryInto(std::optional<PluginRegistry>* registry, QString* error) {
    try {
        PluginRegistry read = co_await PluginRegistry::loadRegistry();
        *registry = std::move(read);
    } catch (const std::exception& failure) {
        *error = errorText(failure);
    }
}

std::optional<PluginRegistry> readRegistry(QString& error) {
    std::optional<PluginRegistry> registry;
    QCoro::waitFor(readRegistryInto(&registry, &error));
    return registry;
}

// The versions of the plug-in's entries, in PS.json's order.
QStringList registeredVersions(const PluginRegistry& registry, const QString& pluginId) {
    QStringList versions;
    for (const Plugin& entry : registry.plugins()) {
        if (entry.pluginId() == pluginId) {
            versions.append(entry.versionString());
        }
    }
    return versions;
}

// The newest of them, for a look-up without the manifest.
std::optional<QString> newest(const QStringList& versions) {
    std::optional<QString> found;
    for (const QString& version : versions) {
        if (!found || compareVersions(version, *found) == std::partial_ordering::greater) {
            found = version;
        }
    }
    return found;
}

// --minimum: whether a registered release is at least `minimum`. One whose version cannot be
// compared counts, as --install leaves such a release alone.
bool meetsMinimum(const QStringList& versions, const QString& minimum) {
    for (const QString& version : versions) {
        if (compareVersions(version, minimum) != std::partial_ordering::less) {
            return true;
        }
    }
    return false;
}

class Runner {
public:
    Runner(const Command& command, Output& output, CommandLineProxyCredentials& proxyCredentials,
           const CommandGuard& guard)
        : m_command(command)
        , m_output(output)
        , m_proxyCredentials(proxyCredentials)
        , m_guard(guard) {
        m_outcome.kind = command.kind;
        m_outcome.minimum = command.minimum;
        QObject::connect(&m_state, &MyAppSate::hostCheckFinished, &m_state,
                         [this] { m_hostChecked = true; });
        m_state._statusController.listen([this](const InstalltionStatus& status) {
            m_progress.show(status, m_state._statusIsError);
        });
    }

    // What the command found, for its last line in the log: ", registered 2.3.1".
    QString summary() const {
        return QStringLiteral(", registered %1")
            .arg(m_outcome.registered ? *m_outcome.registered : QStringLiteral("none"));
    }

    int run() {
        switch (m_command.kind) {
        case Kind::Status:
            status();
            break;
        case Kind::Install:
            install();
            break;
        case Kind::Uninstall:
            uninstall();
            break;
        }
        return m_outcome.exitCode;
    }

private:
    bool startUp() {
        const bool ok = runStep(&MyAppSate::startupFinished, [this] { m_state.initState(); });
        m_startedHostCheck = ok;
        return ok;
    }

    // The host's version is looked up beside start-up; its line comes before the exit, unless
    // the command was stopped.
    void finish() {
        if (m_startedHostCheck && !m_hostChecked && !stop::requested()) {
            waitUntilEmitted(&MyAppSate::hostCheckFinished);
        }
        m_progress.line(m_state._hostVersionNote);
    }

    // Start-up checks the registered release's files beside its end; --install decides on them.
    void waitForFileCheck() {
        if (m_state._isCheckingFiles && !stop::requested()) {
            waitUntilEmitted(&MyAppSate::installationCheckFinished);
        }
    }

    // Runs the event loop until the state emits `finished` or the run is stopped.
    void waitUntilEmitted(void (MyAppSate::*finished)()) {
        QEventLoop loop;
        QObject::connect(&m_state, finished, &loop, &QEventLoop::quit);
        QObject::connect(&stop::notifier(), &stop::Notifier::requested, &loop, &QEventLoop::quit);
        loop.exec();
    }

    void done(int code) {
        m_outcome.exitCode = code;
        m_output.end(m_outcome, {});
    }

    void fail(const QString& why) {
        const QString reason = m_guard.reason().value_or(why);
        m_outcome.exitCode = kFailed;
        m_outcome.error = reason;
        m_progress.line({});
        m_output.end(m_outcome, failureLine(reason));
        qCCritical(lcMain).noquote() << QStringLiteral("Command failed: ") + reason;
    }

    void status() {
        QString unavailableWhy = QStringLiteral("--offline");
        m_outcome.pluginId = builtInPluginId();
        if (!m_command.offline) {
            if (startUp()) {
                m_outcome.available = m_state.plugin->versionString();
                m_outcome.pluginId = m_state.plugin->pluginId();
            } else if (m_guard.reason()) {
                return fail(reason());
            } else {
                unavailableWhy = reason();
            }
        }
        if (m_outcome.pluginId.isEmpty()) {
            return fail(QStringLiteral("This build does not know the plug-in's id, so PS.json "
                                       "cannot be searched without the manifest: ") +
                        unavailableWhy);
        }
        QString unreadable;
        const std::optional<PluginRegistry> registry = readRegistry(unreadable);
        if (!registry) {
            return fail(kRegistryUnread + unreadable);
        }
        QStringList versions = registeredVersions(*registry, m_outcome.pluginId);
        m_outcome.registered = newest(versions);
        const InstallationCheck check = checkRegisteredInstallation(*registry, m_outcome.pluginId);
        m_outcome.damaged = check.damaged();
        m_outcome.missingFiles = check.missingFiles;
        m_outcome.updateAvailable = m_outcome.registered && m_outcome.available &&
                                    compareVersions(*m_outcome.registered, *m_outcome.available) ==
                                        std::partial_ordering::less;
        m_output.line(QStringLiteral("registered: ") + (m_outcome.registered
                                                            ? escaped(*m_outcome.registered)
                                                            : QStringLiteral("none")));
        m_output.line(QStringLiteral("available: ") +
                      (m_outcome.available
                           ? escaped(*m_outcome.available)
                           : QStringLiteral("unknown (%1)").arg(escaped(unavailableWhy))));
        if (m_outcome.damaged) {
            m_output.line(QStringLiteral("damaged: ") + escaped(check.finding));
        }
        finish();
        if (!m_outcome.registered) {
            return done(kNotRegistered);
        }
        if (m_command.minimum) {
            // A release whose files are gone is not there for Photoshop either.
            if (m_outcome.damaged) {
                versions.removeOne(check.version);
            }
            if (meetsMinimum(versions, *m_command.minimum)) {
                return done(kDone);
            }
            return done(m_outcome.damaged ? kDamaged : kUpdateAvailable);
        }
        if (m_outcome.damaged) {
            return done(kDamaged);
        }
        done(m_outcome.updateAvailable ? kUpdateAvailable : kDone);
    }

    void install() {
        if (!startUp()) {
            return fail(reason());
        }
        const QString release = m_state.plugin->versionString();
        m_outcome.pluginId = m_state.plugin->pluginId();
        m_outcome.available = release;
        waitForFileCheck();
        if (m_guard.reason()) {
            return fail(reason());
        }
        bool ok = true;
        if (m_state.offersRepair()) {
            ok = runStep(&MyAppSate::repairFinished, [this] { m_state.repairPlugin(); });
            if (ok) {
                m_outcome.result = QStringLiteral("repaired");
                m_output.line(escaped(m_state._status.message));
            }
        } else if (m_state.showsDamage()) {
            return fail(
                QStringLiteral("The files of the registered %1 are missing or damaged (%2), "
                               "and the manifest offers no release to repair it with (%3)")
                    .arg(m_state._installedVersion, m_state._installationCheck.finding, release));
        } else if (!m_state._isInstalled) {
            ok = runStep(&MyAppSate::installFinished, [this] { m_state.installPlugin(); });
            if (ok) {
                m_outcome.result = QStringLiteral("installed");
                m_output.line(QStringLiteral("Installed ") + escaped(release));
            }
        } else if (m_state._isUpdateAvailable) {
            ok = runStep(&MyAppSate::updateFinished, [this] { m_state.updatePlugin(); });
            if (ok) {
                m_outcome.result = QStringLiteral("updated");
                m_output.line(QStringLiteral("Updated to ") + escaped(release));
            }
        } else {
            m_outcome.result = QStringLiteral("nothing to do");
            m_output.line(QStringLiteral("Nothing to do: %1 is registered")
                              .arg(escaped(m_state._installedVersion)));
        }
        afterChange();
        if (!ok) {
            removePackage();
            return fail(reason());
        }
        m_progress.line(m_state._restartNote);
        finish();
        done(kDone);
    }

    void uninstall() {
        // Removing an entry needs only its id: the build's own, without the network. Developer
        // builds that know none read it from the manifest.
        const QString builtIn = builtInPluginId();
        if (builtIn.isEmpty()) {
            if (!startUp()) {
                return fail(reason());
            }
        } else {
            QString unreadable;
            std::optional<PluginRegistry> registry = readRegistry(unreadable);
            if (!registry) {
                return fail(kRegistryUnread + unreadable);
            }
            m_state.pluginRegistry = std::move(*registry);
            m_state.plugin = Plugin(QString(), QString(), builtIn, QString());
            m_state._isInstalled = m_state.pluginRegistry.getPlugin(builtIn).has_value();
        }
        m_outcome.pluginId = m_state.plugin->pluginId();
        if (!m_state._isInstalled) {
            m_outcome.result = QStringLiteral("nothing to do");
            m_output.line(QStringLiteral("Nothing to do: the plug-in is not registered"));
        } else if (runStep(&MyAppSate::uninstallFinished, [this] { m_state.uninstallPlugin(); })) {
            m_outcome.result = QStringLiteral("uninstalled");
            m_output.line(QStringLiteral("Uninstalled"));
            m_progress.line(m_state._restartNote);
        } else {
            afterChange();
            return fail(reason());
        }
        afterChange();
        finish();
        done(kDone);
    }

    // What PS.json registers once the change is over, as the state followed it.
    void afterChange() {
        if (m_state._isInstalled && !m_state._installedVersion.isEmpty()) {
            m_outcome.registered = m_state._installedVersion;
        } else if (!m_state._isInstalled) {
            m_outcome.registered.reset();
        }
        m_outcome.updateAvailable = m_state._isUpdateAvailable;
    }

    // A download that was stopped or failed leaves no package behind.
    static void removePackage() {
        try {
            const QString path = packageFilePath();
            if (QFile::exists(path) && QFile::remove(path)) {
                qCInfo(lcMain).noquote() << QStringLiteral("Removed the partial package ") + path;
            }
        } catch (const std::exception&) {
        }
    }

    // Runs one step; a proxy's question belongs to the step that met it, and is named only when
    // that step failed.
    bool runStep(void (MyAppSate::*finished)(bool), const std::function<void()>& start) {
        m_proxyCredentials.takeFailure();
        const bool ok = runChain(m_state, finished, start);
        const QString proxy = m_proxyCredentials.takeFailure();
        m_proxyFailure = ok ? QString() : proxy;
        return ok;
    }

    // Why the step that just ended failed: a stop says so; a proxy's question that nobody
    // answered says what to do about it; anything else, as the window would say it.
    QString reason() const {
        if (const std::optional<QString> stopped = m_guard.reason()) {
            return *stopped;
        }
        return m_proxyFailure.isEmpty() ? m_state._status.message : m_proxyFailure;
    }

    Command m_command;
    Output& m_output;
    CommandLineProxyCredentials& m_proxyCredentials;
    // The proxy's question that the step which failed last left unanswered.
    QString m_proxyFailure;
    const CommandGuard& m_guard;
    MyAppSate m_state;
    Progress m_progress;
    Outcome m_outcome;
    bool m_startedHostCheck = false;
    bool m_hostChecked = false;
};

// The program's diagnostics belong in the log file; standard error is the command's own.
void quietConsole(QtMsgType, const QMessageLogContext&, const QString&) {}

// Who runs this and with which home; empty when a person runs it in their own.
QString refusal() {
    if (QString account = refusedAccount(currentAccount()); !account.isEmpty()) {
        return account;
    }
#if !defined(Q_OS_WIN)
    // Before anything reads or makes a folder there (the log's, the host's).
    return refusedHome(HostSystem::processEnvironment(QStringLiteral("HOME")),
                       static_cast<quint64>(::getuid()));
#else
    return {};
#endif
}

} // namespace

bool wantsCommandLine(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (kOwnOptions.contains(optionName(QString::fromLocal8Bit(argv[i])))) {
            return true;
        }
    }
    return false;
}

int runCommandLine(int argc, char** argv) {
    console::useParentConsole();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(kAppDisplayName);
    QCoreApplication::setApplicationVersion(QStringLiteral(VELMAR_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Installs, removes or looks up the Photoshop plug-in for the person "
                       "running it, without a window.\n\n") +
        kExitCodes);
    const QCommandLineOption install(QStringLiteral("install"),
                                     QStringLiteral("Install the manifest's release, or update "
                                                    "an older registered one in place."));
    const QCommandLineOption uninstall(
        QStringLiteral("uninstall"),
        QStringLiteral("Remove the plug-in from Photoshop's list (its files stay)."));
    const QCommandLineOption status(
        QStringLiteral("status"),
        QStringLiteral("Say what is registered and what the manifest offers."));
    const QCommandLineOption offline(QStringLiteral("offline"),
                                     QStringLiteral("With --status: read PS.json only."));
    const QCommandLineOption minimum(
        QStringLiteral("minimum"),
        QStringLiteral("With --status: exit 0 when this release or a newer one is registered, "
                       "10 when an older one is, 11 when none is."),
        QStringLiteral("version"));
    const QCommandLineOption json(
        QStringLiteral("json"),
        QStringLiteral("Print one JSON object on standard output, also when the command fails."));
    const QCommandLineOption manifest(QStringLiteral("manifest"),
                                      QStringLiteral("Read the release manifest from this HTTPS "
                                                     "address (a mirror) instead."),
                                      QStringLiteral("url"));
    const QCommandLineOption timeout(
        QStringLiteral("timeout"),
        QStringLiteral("End the command after this many seconds (default: %1 for --status, %2 "
                       "for --install and --uninstall).")
            .arg(kStatusTimeLimit.count())
            .arg(kChangeTimeLimit.count()),
        QStringLiteral("seconds"));
    // Not Qt's own help option: that one adds --help-all, which lists Qt's options too.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    parser.addOptions(
        {install, uninstall, status, offline, minimum, json, manifest, timeout, help});
    const QCommandLineOption version = parser.addVersionOption();

    QStringList arguments = QCoreApplication::arguments();
    arguments.erase(std::remove_if(arguments.begin() + 1, arguments.end(), &isProcessSerialNumber),
                    arguments.end());
    const bool parsed = parser.parse(arguments);
    // Asked for JSON even on a command line that is not understood otherwise.
    Output output(parsed ? parser.isSet(json) : arguments.contains(QStringLiteral("--json")));
    Outcome outcome;
    const auto usage = [&](const QString& error) {
        outcome.exitCode = kUsage;
        outcome.error = error;
        output.end(outcome, QStringLiteral("%1\n\n%2").arg(error, parser.helpText()).trimmed());
        return kUsage;
    };
    if (!parsed) {
        return usage(parser.errorText());
    }
    if (parser.isSet(help)) {
        console::write(stdout, parser.helpText());
        return kDone;
    }
    if (parser.isSet(version)) {
        console::write(stdout,
                       QStringLiteral("Velmar Assistant %1\n").arg(QStringLiteral(VELMAR_VERSION)));
        return kDone;
    }
    if (!parser.positionalArguments().isEmpty()) {
        return usage(QStringLiteral("Unexpected argument: %1")
                         .arg(escaped(parser.positionalArguments().constFirst())));
    }
    const int commands =
        int(parser.isSet(install)) + int(parser.isSet(uninstall)) + int(parser.isSet(status));
    if (commands != 1) {
        return usage(QStringLiteral("Give one of --install, --uninstall and --status."));
    }
    Command command;
    command.kind = parser.isSet(install)     ? Kind::Install
                   : parser.isSet(uninstall) ? Kind::Uninstall
                                             : Kind::Status;
    outcome.kind = command.kind;
    command.offline = parser.isSet(offline);
    command.json = parser.isSet(json);
    if ((command.offline || parser.isSet(minimum)) && command.kind != Kind::Status) {
        return usage(QStringLiteral("--offline and --minimum go with --status only."));
    }
    if (parser.isSet(minimum)) {
        const QString wanted = parser.value(minimum).trimmed();
        if (wanted.isEmpty() ||
            compareVersions(wanted, wanted) != std::partial_ordering::equivalent) {
            return usage(QStringLiteral("--minimum takes a version of dotted numbers, such as "
                                        "2.3.1."));
        }
        command.minimum = wanted;
        outcome.minimum = wanted;
    }
    command.timeLimit = command.kind == Kind::Status ? kStatusTimeLimit : kChangeTimeLimit;
    if (parser.isSet(timeout)) {
        bool number = false;
        const qint64 seconds = parser.value(timeout).toLongLong(&number);
        if (!number || seconds < 1 || seconds > kLongestTimeLimit) {
            return usage(QStringLiteral("--timeout takes a number of seconds from 1 to %1.")
                             .arg(kLongestTimeLimit));
        }
        command.timeLimit = std::chrono::seconds(seconds);
    }
    if (parser.isSet(manifest)) {
        const QUrl url(parser.value(manifest), QUrl::StrictMode);
        if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
            return usage(QStringLiteral("--manifest takes an https:// address."));
        }
        overrideManifestUrl(url);
    }

    if (const QString refused = refusal(); !refused.isEmpty()) {
        outcome.exitCode = kWrongAccount;
        outcome.error = refused;
        output.end(outcome, refused);
        return kWrongAccount;
    }

    qInstallMessageHandler(&quietConsole);
    // Reading is never refused: --status answers beside a window or another command, from
    // PS.json as it stands (every save replaces it whole). A change waits for no one and
    // touches no other copy: another copy means "try again later".
    std::optional<SingleInstance> instance;
    if (command.kind != Kind::Status) {
        instance.emplace();
        if (!instance->claimWithoutKnocking()) {
            outcome.exitCode = kAnotherCopy;
            outcome.error = QStringLiteral(
                "Another copy of Velmar Assistant runs, so nothing was done. Try again later.");
            output.end(outcome, outcome.error);
            return kAnotherCopy;
        }
    }
    const logfile::Session logSession(hostSystem());
    // The options only: a mirror's address may carry a token, and logRunStart logged it safely.
    const QString options = parser.optionNames().join(u' ');
    if (command.kind == Kind::Status && command.offline) {
        // Detection runs at every check of a management tool: one line each keeps the log for
        // the changes, and nothing is looked up or made in the person's folders.
        qCInfo(lcMain).noquote() << QStringLiteral("Command: ") + options;
    } else {
        logRunStart();
        qCInfo(lcMain).noquote() << QStringLiteral("Command: ") + options;
        qCInfo(lcMain).noquote()
            << QStringLiteral("Time limit: %1 s").arg(command.timeLimit.count());
    }
    QString package;
    if (instance) {
        // A window started meanwhile ends as a second copy does; this one has no window to
        // bring forward.
        instance->listen();
        removeLeftoverPackage();
        try {
            package = packageFilePath();
        } catch (const std::exception&) {
        }
    }

    // If the UI thread is held past the limit (a keychain's dialog, a file system that hangs),
    // the watchdog still says why, removes the partial package and ends the process.
    const CommandGuard guard({command.timeLimit, std::chrono::seconds(15),
                              [&output, &outcome, &logSession, package](const QString& reason) {
                                  if (!package.isEmpty()) {
                                      QFile::remove(package);
                                  }
                                  Outcome last = outcome;
                                  last.exitCode = kFailed;
                                  last.error = reason;
                                  output.end(last, failureLine(reason));
                                  qCCritical(lcMain).noquote()
                                      << QStringLiteral("Ended by the watchdog: ") + reason;
                                  if (logfile::Writer* writer = logSession.writer()) {
                                      writer->flush();
                                  }
                              }});

    // A PAC script from the network or a locked keychain waits no longer than the command may.
    boundSystemWaits(std::chrono::duration_cast<std::chrono::milliseconds>(command.timeLimit));

    // Never asks: a proxy gets what the store remembers for it, or the command fails.
    CommandLineProxyCredentials proxyCredentials;
    const proxyauth::Session proxySession(proxyCredentials);
    Runner runner(command, output, proxyCredentials, guard);
    const int code = runner.run();
    qCInfo(lcMain).noquote() << QStringLiteral("Exit code %1%2").arg(code).arg(runner.summary());
    return code;
}
