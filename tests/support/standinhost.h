#pragma once

#include "support/hostlayout.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

namespace testing_support {

// Where Photoshop's executable lies on each system, below a temporary folder, with spaces and
// accents in the folders.
inline const QString kMacHostPath = QStringLiteral(
    "Users/Zoë Brontë/Applications/Adobe Photoshop 2024/Adobe Photoshop 2024.app/Contents/MacOS/"
    "Adobe Photoshop 2024");
inline const QString kWindowsHostPath =
    QStringLiteral("Program Files/Adobe/Adobe Photoshop 2024 Édition/Photoshop.exe");

// Taken at start-up, before any test points the temporary folder elsewhere: one file for every
// test program of a run.
inline const QString kHostProcessesLock =
    QDir::tempPath() + QStringLiteral("/velmar-stand-in-host.lock");

// Tests that start a stand-in host and tests that need none running take turns, also across test
// programs, which CTest runs in parallel.
class HostProcessesTurn {
public:
    HostProcessesTurn()
        : m_lock(kHostProcessesLock) {
        m_lock.setStaleLockTime(0);
        m_taken = m_lock.tryLock(120000);
    }
    bool taken() const { return m_taken; }

private:
    QLockFile m_lock;
    bool m_taken = false;
};

// A harmless program (a copy of `sleep`; on Windows, of the stand-in Photoshop.exe) running from
// `relativePath` below a temporary folder, where Photoshop's executable would be; stopped when this
// goes. Take a HostProcessesTurn first.
class StandInHost {
public:
    explicit StandInHost(const QString& relativePath) { start(relativePath); }
    ~StandInHost() { stop(); }
    StandInHost(const StandInHost&) = delete;
    StandInHost& operator=(const StandInHost&) = delete;

    // Empty when the stand-in runs; otherwise why it does not.
    QString problem() const { return m_problem; }
    QString path() const { return m_path; }

    void stop() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

private:
    void start(const QString& relativePath) {
#if defined(Q_OS_WIN)
        // Windows starts only programs, and its process list names a program's file alone: a
        // macOS bundle's executable can neither run nor be told apart there.
        if (!relativePath.endsWith(QStringLiteral(".exe"), Qt::CaseInsensitive)) {
            m_problem = QStringLiteral("a macOS bundle cannot run on Windows");
            return;
        }
        // Windows has no sleep program: the stand-in Photoshop.exe without a version waits too.
        const QString sleep = standInExe(StandInExe::Unversioned).value_or(QString());
        if (sleep.isEmpty()) {
            m_problem = QString::fromUtf8(kNoStandInExe);
            return;
        }
#else
        const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
        if (sleep.isEmpty()) {
            m_problem = QStringLiteral("no sleep program to copy");
            return;
        }
#endif
        m_path = m_folder.path() + QLatin1Char('/') + relativePath;
        if (!QDir().mkpath(QFileInfo(m_path).path()) || !QFile::copy(sleep, m_path) ||
            !QFile::setPermissions(m_path, QFile::permissions(m_path) | QFile::ExeOwner)) {
            m_problem = QStringLiteral("cannot copy %1 to %2").arg(sleep, m_path);
            return;
        }
        // As the process list gives it: macOS's temporary folder lies behind a symbolic link.
        m_path = QFileInfo(m_path).canonicalFilePath();
#if defined(Q_OS_WIN)
        m_path = QDir::toNativeSeparators(m_path);
#endif
        m_process.start(m_path, {QStringLiteral("600")});
        if (!m_process.waitForStarted(10000)) {
            m_problem = QStringLiteral("cannot start %1: %2").arg(m_path, m_process.errorString());
        }
    }

    QTemporaryDir m_folder;
    QString m_path;
    QString m_problem;
    QProcess m_process;
};

} // namespace testing_support
