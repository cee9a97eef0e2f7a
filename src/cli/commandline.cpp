#include "cli/commandline.h"

#include "core/manifest.h"
#include "core/myappsate.h"
#include "core/product.h"
#include "core/proxycredentials.h"
#include "core/registered.h"
#include "core/runlog.h"
#include "core/singleinstance.h"
#include "platform/account.h"
#include "platform/errors.h"
#include "platform/hostsystem.h"
#include "platform/logfile.h"
#include "platform/logging.h"
#include "platform/version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <optional>

#if defined(Q_OS_WIN)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

using namespace exitcode;

const QString kExitCodes = QStringLiteral(
    "Exit codes:\n"
    "  0   done, or nothing to do; for --status: registered, and not older than the\n"
    "      manifest's release, or registered and the manifest could not be read\n"
    "  1   failed: the reason on standard error and in the log; PS.json as it was\n"
    "  2   the command line is not understood\n"
    "  3   another copy of the program runs: nothing was done; try again later\n"
    "  4   refused: run as Windows' SYSTEM account or as macOS' root\n"
    "  10  --status: registered, and the manifest offers a newer release\n"
    "  11  --status: not registered");

#if defined(Q_OS_WIN)
// A program without a console of its own (the window's build) writes to the console it was
// started from; handles a management tool redirected are used as they are.
void useParentConsole() {
    const auto redirected = [](DWORD which) {
        const HANDLE handle = GetStdHandle(which);
        return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
               GetFileType(handle) != FILE_TYPE_UNKNOWN;
    };
    const bool out = redirected(STD_OUTPUT_HANDLE);
    const bool err = redirected(STD_ERROR_HANDLE);
    if ((out && err) || !AttachConsole(ATTACH_PARENT_PROCESS)) {
        return;
    }
    if (!out) {
        std::freopen("CONOUT$", "w", stdout);
    }
    if (!err) {
        std::freopen("CONOUT$", "w", stderr);
    }
}
#endif

bool isTerminal(std::FILE* stream) {
#if defined(Q_OS_WIN)
    return _isatty(_fileno(stream)) != 0;
#else
    return ::isatty(::fileno(stream)) != 0;
#endif
}

void write(std::FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

// Results on standard output, one line each.
void result(const QString& line) {
    write(stdout, line + QLatin1Char('\n'));
}

// Statuses as they come, on standard error: the percentage rewritten in place on a terminal,
// a line at each tenth otherwise, so a management tool's log stays short.
class Progress {
public:
    Progress()
        : m_terminal(isTerminal(stderr)) {}
    ~Progress() { endLine(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void show(const InstalltionStatus& status, bool isError) {
        if (isError) {
            return; // the closing line says it, once
        }
        if (status.progress < 0) {
            // A record delivered after it changed shows its newer message: once is enough.
            if (status.message != m_lastLine) {
                line(status.message);
            }
            return;
        }
        const qint64 tenth = std::min<qint64>(status.progress, 100) / 10;
        if (m_terminal) {
            write(stderr, QStringLiteral("\r%1 %2%").arg(status.message).arg(status.progress));
            m_open = true;
            m_lastLine.clear();
        } else if (status.message != m_lastMessage || tenth != m_lastTenth) {
            write(stderr, QStringLiteral("%1 %2%\n")
                              .arg(status.message)
                              .arg(std::min<qint64>(tenth, 10) * 10));
        }
        m_lastMessage = status.message;
        m_lastTenth = tenth;
    }
    void line(const QString& text) {
        endLine();
        if (!text.isEmpty()) {
            write(stderr, text + QLatin1Char('\n'));
        }
        m_lastLine = text;
        m_lastMessage.clear();
        m_lastTenth = -1;
    }

private:
    void endLine() {
        if (m_open) {
            write(stderr, QStringLiteral("\n"));
            m_open = false;
        }
    }

    bool m_terminal;
    bool m_open = false;
    QString m_lastMessage;
    QString m_lastLine;
    qint64 m_lastTenth = -1;
};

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

// One line, whatever the message holds.
QString oneLine(QString text) {
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

int failed(Progress& progress, const QString& reason) {
    QString line = QStringLiteral("Failed: ") + oneLine(reason);
    if (const std::optional<QString> folder = logfile::currentFolder()) {
        line += QStringLiteral(" (the log: %1)").arg(*folder);
    }
    progress.line(line);
    qCCritical(lcMain).noquote() << QStringLiteral("Command failed: ") + reason;
    return kFailed;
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

// The newest of the plug-in's entries, for a look-up without the manifest.
std::optional<QString> newestRegistered(const PluginRegistry& registry, const QString& pluginId) {
    std::optional<QString> newest;
    for (const Plugin& entry : registry.plugins()) {
        if (entry.pluginId() != pluginId) {
            continue;
        }
        if (!newest ||
            compareVersions(entry.versionString(), *newest) == std::partial_ordering::greater) {
            newest = entry.versionString();
        }
    }
    return newest;
}

struct Command {
    enum class Kind { Install, Uninstall, Status } kind = Kind::Status;
    bool offline = false;
    bool json = false;
};

class Runner {
public:
    Runner(const Command& command, CommandLineProxyCredentials& proxyCredentials)
        : m_command(command)
        , m_proxyCredentials(proxyCredentials) {
        QObject::connect(&m_state, &MyAppSate::hostCheckFinished, &m_state,
                         [this] { m_hostChecked = true; });
        m_state._statusController.listen([this](const InstalltionStatus& status) {
            m_progress.show(status, m_state._statusIsError);
        });
    }

    int run() {
        switch (m_command.kind) {
        case Command::Kind::Status:
            return status();
        case Command::Kind::Install:
            return install();
        case Command::Kind::Uninstall:
            return uninstall();
        }
        return kFailed;
    }

private:
    bool startUp() {
        const bool ok = runStep(&MyAppSate::startupFinished, [this] { m_state.initState(); });
        m_startedHostCheck = ok;
        return ok;
    }
    // The host's version is looked up beside start-up; its line comes before the exit.
    void finish() {
        if (m_startedHostCheck && !m_hostChecked) {
            QEventLoop loop;
            QObject::connect(&m_state, &MyAppSate::hostCheckFinished, &loop, &QEventLoop::quit);
            loop.exec();
        }
        m_progress.line(m_state._hostVersionNote);
    }

    int status() {
        QString available;
        QString unavailableWhy = QStringLiteral("--offline");
        QString pluginId = builtInPluginId();
        if (!m_command.offline) {
            if (startUp()) {
                available = m_state.plugin->versionString();
                pluginId = m_state.plugin->pluginId();
            } else {
                unavailableWhy = oneLine(reason());
            }
        }
        if (pluginId.isEmpty()) {
            return failed(m_progress,
                          QStringLiteral("This build does not know the plug-in's id, so PS.json "
                                         "cannot be searched without the manifest: ") +
                              unavailableWhy);
        }
        QString unreadable;
        const std::optional<PluginRegistry> registry = readRegistry(unreadable);
        if (!registry) {
            return failed(m_progress, unreadable);
        }
        const std::optional<QString> registered = newestRegistered(*registry, pluginId);
        const bool update = registered && !available.isEmpty() &&
                            compareVersions(*registered, available) == std::partial_ordering::less;
        if (m_command.json) {
            nlohmann::ordered_json object = nlohmann::ordered_json::object();
            object["pluginId"] = pluginId.toStdString();
            object["registered"] = registered ? nlohmann::ordered_json(registered->toStdString())
                                              : nlohmann::ordered_json();
            object["available"] = available.isEmpty()
                                      ? nlohmann::ordered_json()
                                      : nlohmann::ordered_json(available.toStdString());
            object["updateAvailable"] = update;
            result(QString::fromStdString(object.dump()));
        } else {
            result(QStringLiteral("registered: ") +
                   (registered ? *registered : QStringLiteral("none")));
            result(QStringLiteral("available: ") +
                   (available.isEmpty() ? QStringLiteral("unknown (%1)").arg(unavailableWhy)
                                        : available));
        }
        finish();
        if (!registered) {
            return kNotRegistered;
        }
        return update ? kUpdateAvailable : kDone;
    }

    int install() {
        if (!startUp()) {
            return failed(m_progress, reason());
        }
        const QString release = m_state.plugin->versionString();
        int code = kDone;
        if (!m_state._isInstalled) {
            if (runStep(&MyAppSate::installFinished, [this] { m_state.installPlugin(); })) {
                result(QStringLiteral("Installed ") + release);
            } else {
                code = failed(m_progress, reason());
            }
        } else if (m_state._isUpdateAvailable) {
            if (runStep(&MyAppSate::updateFinished, [this] { m_state.updatePlugin(); })) {
                result(QStringLiteral("Updated to ") + release);
            } else {
                code = failed(m_progress, reason());
            }
        } else {
            result(
                QStringLiteral("Nothing to do: %1 is registered").arg(m_state._installedVersion));
        }
        if (code == kDone) {
            m_progress.line(m_state._restartNote);
        }
        finish();
        return code;
    }

    int uninstall() {
        if (!startUp()) {
            // Removing an entry needs only its id: without the manifest, the build's own.
            const QString pluginId = builtInPluginId();
            if (pluginId.isEmpty()) {
                return failed(m_progress, reason());
            }
            qCInfo(lcMain).noquote()
                << QStringLiteral("No manifest; uninstalling %1 as this build knows it")
                       .arg(pluginId);
            QString unreadable;
            std::optional<PluginRegistry> registry = readRegistry(unreadable);
            if (!registry) {
                return failed(m_progress, unreadable);
            }
            m_state.pluginRegistry = std::move(*registry);
            m_state.plugin = Plugin(QString(), QString(), pluginId, QString());
            m_state._isInstalled = m_state.pluginRegistry.getPlugin(pluginId).has_value();
        }
        int code = kDone;
        if (!m_state._isInstalled) {
            result(QStringLiteral("Nothing to do: the plug-in is not registered"));
        } else if (runStep(&MyAppSate::uninstallFinished, [this] { m_state.uninstallPlugin(); })) {
            result(QStringLiteral("Uninstalled"));
            m_progress.line(m_state._restartNote);
        } else {
            code = failed(m_progress, reason());
        }
        finish();
        return code;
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

    // Why the step that just ended failed: a proxy's question that nobody answered says what
    // to do about it; anything else, as the window would say it.
    QString reason() const {
        return m_proxyFailure.isEmpty() ? m_state._status.message : m_proxyFailure;
    }

    Command m_command;
    CommandLineProxyCredentials& m_proxyCredentials;
    // The proxy's question that the step which failed last left unanswered.
    QString m_proxyFailure;
    MyAppSate m_state;
    Progress m_progress;
    bool m_startedHostCheck = false;
    bool m_hostChecked = false;
};

// The program's diagnostics belong in the log file; standard error is the command's own.
void quietConsole(QtMsgType, const QMessageLogContext&, const QString&) {}

} // namespace

bool wantsCommandLine(int argc, char** argv) {
    Q_UNUSED(argv);
    return argc > 1;
}

int runCommandLine(int argc, char** argv) {
#if defined(Q_OS_WIN)
    useParentConsole();
#endif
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
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("With --status: print one JSON object."));
    const QCommandLineOption manifest(QStringLiteral("manifest"),
                                      QStringLiteral("Read the release manifest from this HTTPS "
                                                     "address (a mirror) instead."),
                                      QStringLiteral("url"));
    parser.addOptions({install, uninstall, status, offline, json, manifest});
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();

    const auto usage = [&parser](const QString& error) {
        write(stderr, QStringLiteral("%1\n\n%2").arg(error, parser.helpText()));
        return kUsage;
    };
    if (!parser.parse(QCoreApplication::arguments())) {
        return usage(parser.errorText());
    }
    if (parser.isSet(help)) {
        write(stdout, parser.helpText());
        return kDone;
    }
    if (parser.isSet(version)) {
        write(stdout, QStringLiteral("Velmar Assistant %1\n").arg(QStringLiteral(VELMAR_VERSION)));
        return kDone;
    }
    if (!parser.positionalArguments().isEmpty()) {
        return usage(QStringLiteral("Unexpected argument: %1")
                         .arg(parser.positionalArguments().constFirst()));
    }
    const int commands =
        int(parser.isSet(install)) + int(parser.isSet(uninstall)) + int(parser.isSet(status));
    if (commands != 1) {
        return usage(QStringLiteral("Give one of --install, --uninstall and --status."));
    }
    Command command;
    command.kind = parser.isSet(install)     ? Command::Kind::Install
                   : parser.isSet(uninstall) ? Command::Kind::Uninstall
                                             : Command::Kind::Status;
    command.offline = parser.isSet(offline);
    command.json = parser.isSet(json);
    if ((command.offline || command.json) && command.kind != Command::Kind::Status) {
        return usage(QStringLiteral("--offline and --json go with --status only."));
    }
    if (parser.isSet(manifest)) {
        const QUrl url(parser.value(manifest), QUrl::StrictMode);
        if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
            return usage(QStringLiteral("--manifest takes an https:// address."));
        }
        overrideManifestUrl(url);
    }

    if (const QString refusal = refusedAccount(currentAccount()); !refusal.isEmpty()) {
        write(stderr, refusal + QLatin1Char('\n'));
        return kWrongAccount;
    }

    qInstallMessageHandler(&quietConsole);
    SingleInstance instance;
    if (!instance.claim()) {
        write(stderr, QStringLiteral("Another copy of Velmar Assistant runs, so nothing was done. "
                                     "Try again later.\n"));
        return kAnotherCopy;
    }
    const logfile::Session logSession(hostSystem());
    logRunStart();
    // The options only: a mirror's address may carry a token, and logRunStart logged it safely.
    qCInfo(lcMain).noquote() << QStringLiteral("Command: ") + parser.optionNames().join(u' ');
    // A window started meanwhile ends as a second copy does; this one has no window to bring.
    instance.listen();

    // Never asks: a proxy gets what the store remembers for it, or the command fails.
    CommandLineProxyCredentials proxyCredentials;
    const proxyauth::Session proxySession(proxyCredentials);
    Runner runner(command, proxyCredentials);
    const int code = runner.run();
    qCInfo(lcMain).noquote() << QStringLiteral("Exit code %1").arg(code);
    return code;
}
