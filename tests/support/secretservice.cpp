#include "support/secretservice.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

#if defined(Q_OS_LINUX)
#include <csignal>
#include <sys/prctl.h>
#include <sys/un.h>
#endif

namespace testing_support {
namespace {

#if defined(Q_OS_LINUX)

// What the bus and the keyring need; both are Debian's (scripts/deps).
struct Service {
    std::unique_ptr<QTemporaryDir> folder;
    std::unique_ptr<QProcess> bus;
    std::unique_ptr<QProcess> keyring;
    QString address;
    std::optional<QString> problem;
    SecretService::Keyring kind = SecretService::Keyring::Unlocked;
};

Service& service() {
    static Service running;
    return running;
}

// The temporary folder as the test program found it: tests point TMPDIR at folders of their own,
// which go with them, and the keyring must outlive every test.
const QString kProgramTemp = QDir::tempPath();

// Where the keyring's folder goes. The bus's socket and the keyring's control socket
// (run/keyring/control) lie below it, and a socket's path must fit sockaddr_un's 108 bytes: a
// temporary folder that leaves no room for them (a clone in a deep folder) gives way to /tmp.
QString keyringParent() {
    const qsizetype below = qsizetype(sizeof("/velmar-keyring-XXXXXX/run/keyring/control"));
    return kProgramTemp.toUtf8().size() + below <= qsizetype(sizeof(sockaddr_un{}.sun_path))
               ? kProgramTemp
               : QStringLiteral("/tmp");
}

// A daemon that goes when the test program goes, however it ends (a crash, a time-out's kill).
void endWithTestProgram(QProcess& process) {
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

void stop(Service& s) {
    for (QProcess* process : {s.keyring.get(), s.bus.get()}) {
        if (process && process->state() != QProcess::NotRunning) {
            process->terminate();
            if (!process->waitForFinished(5000)) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }
    s.keyring.reset();
    s.bus.reset();
    s.folder.reset();
}

// Stops the keyring and the bus at the end of the test program, while Qt still runs.
class StopAtEnd : public ::testing::Environment {
public:
    void TearDown() override { stop(service()); }
};
[[maybe_unused]] ::testing::Environment* const stopAtEnd =
    ::testing::AddGlobalTestEnvironment(new StopAtEnd);

// Only what the daemons need, with a home of their own: nothing of the developer's session.
QProcessEnvironment daemonEnvironment(const QString& root) {
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), root + QStringLiteral("/cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run"));
    return env;
}

// Whether the bus has an owner for the name, asked with dbus-send.
bool nameHasOwner(const QString& address, const QString& name) {
    QProcess ask;
    ask.start(
        QStringLiteral("dbus-send"),
        {QStringLiteral("--bus=") + address, QStringLiteral("--print-reply"),
         QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
         QStringLiteral("org.freedesktop.DBus.NameHasOwner"), QStringLiteral("string:") + name});
    return ask.waitForFinished(5000) && ask.exitCode() == 0 &&
           ask.readAllStandardOutput().contains("boolean true");
}

std::optional<QString> start(Service& s, SecretService::Keyring keyring) {
    for (const char* program : {"dbus-daemon", "dbus-send", "gnome-keyring-daemon"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
            return QStringLiteral("%1 is missing (scripts/deps installs it)")
                .arg(QString::fromLatin1(program));
        }
    }
    s.folder =
        std::make_unique<QTemporaryDir>(keyringParent() + QStringLiteral("/velmar-keyring-XXXXXX"));
    if (!s.folder->isValid()) {
        return QStringLiteral("no temporary folder for the keyring");
    }
    const QString root = s.folder->path();
    for (const char* sub : {"home", "data", "config", "cache", "run"}) {
        QDir().mkpath(root + QLatin1Char('/') + QLatin1String(sub));
    }
    QFile::setPermissions(root + QStringLiteral("/run"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString socket = root + QStringLiteral("/bus");
    // A bus of its own that starts nothing on demand: only the keyring started below answers,
    // never one that the system would activate.
    const QString config = root + QStringLiteral("/bus.conf");
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) {
        return QStringLiteral("cannot write %1").arg(config);
    }
    file.write(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n  <type>session</type>\n  <listen>unix:path=" +
        socket.toUtf8() +
        "</listen>\n  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
        "  </policy>\n</busconfig>\n");
    file.close();

    s.bus = std::make_unique<QProcess>();
    endWithTestProgram(*s.bus);
    s.bus->setProcessEnvironment(daemonEnvironment(root));
    // Its notes (a file limit it may not raise) are no test's business.
    s.bus->setStandardErrorFile(QProcess::nullDevice());
    s.bus->start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                  QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    if (!s.bus->waitForStarted(10000)) {
        return QStringLiteral("dbus-daemon did not start: %1").arg(s.bus->errorString());
    }
    QDeadlineTimer deadline(20000);
    while (!s.bus->canReadLine() && !deadline.hasExpired() && s.bus->state() == QProcess::Running) {
        s.bus->waitForReadyRead(100);
    }
    s.address = QString::fromUtf8(s.bus->readLine()).trimmed();
    if (s.address.isEmpty()) {
        return QStringLiteral("dbus-daemon named no address");
    }

    s.keyring = std::make_unique<QProcess>();
    endWithTestProgram(*s.keyring);
    QProcessEnvironment keyringEnv = daemonEnvironment(root);
    keyringEnv.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), s.address);
    s.keyring->setProcessEnvironment(keyringEnv);
    s.keyring->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // --unlock reads the new login keyring's password from standard input and unlocks it;
    // without it there is no keyring, and making one would need a prompt nobody can answer.
    QStringList arguments{QStringLiteral("--foreground"), QStringLiteral("--components=secrets")};
    if (keyring == SecretService::Keyring::Unlocked) {
        arguments.append(QStringLiteral("--unlock"));
    }
    s.keyring->start(QStringLiteral("gnome-keyring-daemon"), arguments);
    if (!s.keyring->waitForStarted(10000)) {
        return QStringLiteral("gnome-keyring-daemon did not start: %1")
            .arg(s.keyring->errorString());
    }
    if (keyring == SecretService::Keyring::Unlocked) {
        // Written now: nothing here runs the event loop that would write it later.
        s.keyring->write("velmar-test-keyring");
        s.keyring->waitForBytesWritten(5000);
    }
    s.keyring->closeWriteChannel();
    while (!nameHasOwner(s.address, QStringLiteral("org.freedesktop.secrets"))) {
        if (deadline.hasExpired() || s.keyring->state() != QProcess::Running) {
            return QStringLiteral("gnome-keyring-daemon did not offer the Secret Service");
        }
        QThread::msleep(50);
    }
    // Before QtKeychain, through libsecret, first connects to a session bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", s.address.toUtf8());
    return std::nullopt;
}

#endif

} // namespace

std::optional<QString> SecretService::ensure(Keyring keyring) {
#if defined(Q_OS_LINUX)
    Service& s = service();
    if (!s.bus && !s.problem) {
        s.kind = keyring;
        s.problem = start(s, keyring);
        if (s.problem) {
            stop(s);
        }
    }
    if (!s.problem && s.kind != keyring) {
        // The process keeps its first bus connection: the other service cannot be had here.
        return QStringLiteral("this test program already runs a Secret Service of the other kind; "
                              "the test needs a program of its own, as ctest gives it");
    }
    return s.problem;
#else
    if (keyring == Keyring::None) {
        return QStringLiteral("only the tests' own Secret Service can be made to keep nothing");
    }
    return std::nullopt;
#endif
}

QString SecretService::busAddress() {
#if defined(Q_OS_LINUX)
    return service().address;
#else
    return {};
#endif
}

QString SecretService::unreachableBusAddress() {
    return QStringLiteral("unix:path=") + QDir::tempPath() +
           QStringLiteral("/velmar-no-bus-here/bus");
}

std::optional<QString> lookUpStoredSecret(const QString& key) {
#if defined(Q_OS_LINUX)
    QProcess lookUp;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), SecretService::busAddress());
    lookUp.setProcessEnvironment(env);
    lookUp.start(QStringLiteral("secret-tool"),
                 {QStringLiteral("lookup"), QStringLiteral("server"),
                  QStringLiteral("Velmar Assistant"), QStringLiteral("user"), key});
    if (!lookUp.waitForFinished(10000) || lookUp.exitCode() != 0) {
        return std::nullopt;
    }
    return QString::fromUtf8(lookUp.readAllStandardOutput());
#else
    Q_UNUSED(key);
    return std::nullopt;
#endif
}

} // namespace testing_support
