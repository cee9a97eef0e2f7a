#include "core/myappsate.h"

#include "platform/errors.h"

#include <QMetaObject>

StatusStream::StatusStream(QObject* parent)
    : QObject(parent) {}

void StatusStream::add(const InstalltionStatus& record) {
    m_pending.append(&record);
    if (m_listener) {
        schedule();
    }
}

bool StatusStream::listen(Listener listener) {
    if (m_listener || !listener) {
        return false;
    }
    m_listener = std::move(listener);
    // Everything held so far goes out in order, each in a later turn of its own.
    for (qsizetype i = 0; i < m_pending.size(); ++i) {
        schedule();
    }
    return true;
}

void StatusStream::schedule() {
    // Queued invocations run in posting order, so deliveries keep the order of the events.
    QMetaObject::invokeMethod(this, &StatusStream::deliverOne, Qt::QueuedConnection);
}

void StatusStream::deliverOne() {
    if (m_pending.isEmpty()) {
        return;
    }
    const InstalltionStatus* record = m_pending.takeFirst();
    m_listener(*record);
}

MyAppSate::MyAppSate(QObject* parent)
    : QObject(parent) {}

MyAppSate::~MyAppSate() = default;

void MyAppSate::setState(const std::function<void()>& action) {
    if (action) {
        action();
    }
    if (m_rebuildScheduled) {
        return;
    }
    m_rebuildScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_rebuildScheduled = false;
            emit rebuildRequested();
        },
        Qt::QueuedConnection);
}

void MyAppSate::showStatus(const QString& message, qint64 progress, const QString& restartNote) {
    publishStatus(message, progress, false, restartNote);
}

void MyAppSate::showStatus(const std::exception& error, qint64 progress) {
    publishStatus(errorText(error), progress, true, {});
}

void MyAppSate::publishStatus(const QString& message, qint64 progress, bool isError,
                              const QString& restartNote) {
    _restartNote = restartNote;
    _status.progress = progress;
    _status.message = message;
    _statusIsError = isError;
    _statusController.add(_status);
}

QString MyAppSate::statusText() const {
    return _status.progress < 0
               ? _status.message
               : QStringLiteral("%1 %2%").arg(_status.message).arg(_status.progress);
}

bool MyAppSate::offersUpdate() const {
    // Damaged, Repair takes Update's place (and installs the newer release).
    return _isInstalled && plugin.has_value() &&
           (isUpdating() ||
            (_isUpdateAvailable && !_installationCheck.damaged() && !isRepairing()));
}

bool MyAppSate::showsDamage() const {
    return _isInstalled && plugin.has_value() && (isRepairing() || _installationCheck.damaged());
}

bool MyAppSate::offersRepair() const {
    return showsDamage() && (isRepairing() || _isSameRelease || _isUpdateAvailable);
}

QString MyAppSate::damageText() const {
    QString text =
        QStringLiteral("The plug-in's files are missing or damaged, so Photoshop cannot load it.");
    if (!plugin) {
        return text;
    }
    if (_isUpdateAvailable) {
        text += QStringLiteral(" Repair installs the available version %1.")
                    .arg(plugin->versionString());
    } else if (!_isSameRelease) {
        // A newer or incomparable release is registered: Repair would be a downgrade.
        text += QStringLiteral(" Repair needs version %1, which is not offered: Uninstall, then "
                               "Install version %2.")
                    .arg(_installedVersion, plugin->versionString());
    }
    return text;
}
