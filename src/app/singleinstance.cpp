#include "app/singleinstance.h"

#include "platform/logging.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QThread>
#include <QWidget>

#if defined(Q_OS_WIN)
#include <windows.h>
#endif

namespace {
QString userName() {
    const QString user = qEnvironmentVariable("USER");
    return user.isEmpty() ? qEnvironmentVariable("USERNAME") : user;
}
} // namespace

QString SingleInstance::key() {
    // Windows' pipe names are global to the machine and /tmp may be shared, so the user and the
    // temporary folder are part of the name; hashed to stay within the socket path's limit.
    const QByteArray scope = (userName() + QLatin1Char('\n') + QDir::tempPath()).toUtf8();
    const QByteArray digest = QCryptographicHash::hash(scope, QCryptographicHash::Sha256).toHex();
    return QStringLiteral("velmar-assistant-") + QString::fromLatin1(digest.left(16));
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
        if (m_lock.tryLock(0)) {
            listen();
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

void SingleInstance::listen() {
    // A socket file left by a copy that crashed would make listen() fail.
    QLocalServer::removeServer(key());
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(key())) {
        qCCritical(lcMain).noquote()
            << QStringLiteral("Cannot listen for other copies: %1").arg(m_server.errorString());
        return;
    }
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
    socket.connectToServer(key());
    if (!socket.waitForConnected(500)) {
        return false;
    }
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) {
        socket.waitForDisconnected(500);
    }
    qCDebug(lcMain) << "Another copy runs; it was asked to come forward";
    return true;
}

void bringWindowsForward() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible() && !window->isMinimized()) {
            continue;
        }
        window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
        window->show();
        window->raise();
        window->activateWindow();
    }
}
