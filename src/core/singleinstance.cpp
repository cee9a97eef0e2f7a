#include "core/singleinstance.h"

#include "platform/logging.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>

#if defined(Q_OS_WIN)
#include <windows.h>
#else
#include <sys/un.h>
#include <unistd.h>
#endif

namespace {
QString userName() {
    const QString user = qEnvironmentVariable("USER");
    return user.isEmpty() ? qEnvironmentVariable("USERNAME") : user;
}

#if !defined(Q_OS_WIN)
// The longest socket path we bind to: sun_path less its terminating null and one more byte,
// which Qt keeps on Linux for an abstract name's leading null. macOS's Qt needs only the null;
// one rule for both costs it that byte (106 bytes on Linux, 102 on macOS).
constexpr qsizetype kLongestSocketPath = qsizetype(sizeof(sockaddr_un{}.sun_path)) - 2;
#endif
} // namespace

QString SingleInstance::key() {
    // Windows' pipe names are global to the machine and /tmp may be shared, so the user and the
    // temporary folder are part of the name; hashed to stay within the socket path's limit.
    const QByteArray scope = (userName() + QLatin1Char('\n') + QDir::tempPath()).toUtf8();
    const QByteArray digest = QCryptographicHash::hash(scope, QCryptographicHash::Sha256).toHex();
    return QStringLiteral("velmar-assistant-") + QString::fromLatin1(digest.left(16));
}

QString SingleInstance::shortSocketFolder() {
#if defined(Q_OS_WIN)
    return {};
#else
    // Not the temporary folder: that is what was too long. The user id keeps it the user's alone.
    return QStringLiteral("/tmp/velmar-assistant-%1").arg(::getuid());
#endif
}

QString SingleInstance::serverName() {
#if defined(Q_OS_WIN)
    return key();
#else
    const QString inTemp = QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + key();
    if (QFile::encodeName(inTemp).size() <= kLongestSocketPath) {
        return inTemp;
    }
    return shortSocketFolder() + QLatin1Char('/') + key();
#endif
}

// The short folder is shared /tmp: use it only when it is a real folder of ours that nobody
// else may enter, so no other user can listen in our place or see the socket.
bool SingleInstance::prepareShortSocketFolder() {
#if defined(Q_OS_WIN)
    return true;
#else
    const QString folder = shortSocketFolder();
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                         QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;
    QDir().mkdir(folder, ownerOnly);
    const QFileInfo info(folder);
    const bool ours = info.exists() && !info.isSymLink() && info.isDir() &&
                      info.ownerId() == ::getuid() && info.permissions() == ownerOnly;
    if (!ours) {
        qCCritical(lcMain).noquote()
            << QStringLiteral("Cannot listen for other copies: %1 is not a folder of this user's "
                              "alone")
                   .arg(folder);
    }
    return ours;
#endif
}

SingleInstance::SingleInstance(QObject* parent)
    : QObject(parent)
    , m_lock(QDir(QDir::tempPath()).filePath(key() + QStringLiteral(".lock"))) {
    // Held for the whole run: only a copy that is gone leaves a stale lock, whatever its age.
    m_lock.setStaleLockTime(0);
}

bool SingleInstance::claim(std::chrono::milliseconds patience) {
    const QDeadlineTimer deadline(patience);
    for (;;) {
        if (claimWithoutKnocking()) {
            return true;
        }
        if (knock()) {
            return false;
        }
        if (deadline.hasExpired()) {
            // The first copy holds the lock but does not answer: still one install at a time.
            qCCritical(lcMain) << "Another copy runs but does not answer; quitting";
            return false;
        }
        QThread::msleep(50);
    }
}

bool SingleInstance::claimWithoutKnocking() {
    if (m_lock.tryLock(0)) {
        return true;
    }
    if (m_lock.error() != QLockFile::LockFailedError) {
        // No lock can be made here (the temporary folder is not writable): run rather than
        // refuse to start at all.
        qCCritical(lcMain).noquote()
            << QStringLiteral("Cannot lock %1; not checking for another copy")
                   .arg(QDir::toNativeSeparators(m_lock.fileName()));
        return true;
    }
    return false;
}

void SingleInstance::listen() {
    const QString name = serverName();
    if (name.startsWith(shortSocketFolder() + QLatin1Char('/')) && !prepareShortSocketFolder()) {
        return;
    }
    // A socket file left by a copy that crashed would make listen() fail.
    QLocalServer::removeServer(name);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(name)) {
        qCCritical(lcMain).noquote()
            << QStringLiteral("Cannot listen for other copies at %1: %2")
                   .arg(QDir::toNativeSeparators(name), m_server.errorString());
        return;
    }
    qCDebug(lcMain).noquote() << QStringLiteral("Listening for other copies at %1")
                                     .arg(QDir::toNativeSeparators(m_server.fullServerName()));
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server.nextPendingConnection()) {
            // Nothing is read: the connection itself is the whole message.
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            socket->disconnectFromServer();
            qCDebug(lcMain) << "Another copy was started; bringing the window forward";
            emit knocked();
        }
    });
}

bool SingleInstance::knock() {
#if defined(Q_OS_WIN)
    // Windows lets only the process in front bring a window forward; this copy, just started by
    // the user, passes that right on to the first.
    qint64 pid = 0;
    QString host;
    QString application;
    if (m_lock.getLockInfo(&pid, &host, &application) && pid > 0) {
        AllowSetForegroundWindow(static_cast<DWORD>(pid));
    }
#endif
    QLocalSocket socket;
    socket.connectToServer(serverName());
    if (!socket.waitForConnected(500)) {
        return false;
    }
    // The first copy closes the connection once it has taken it; a knock that hangs up before
    // that can be lost (a Windows pipe's client gone before the server looked at it).
    if (!socket.waitForDisconnected(1000)) {
        socket.disconnectFromServer();
        if (socket.state() != QLocalSocket::UnconnectedState) {
            socket.waitForDisconnected(500);
        }
    }
    qCDebug(lcMain) << "Another copy runs; it was asked to come forward";
    return true;
}
