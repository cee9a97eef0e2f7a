#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace testing_support {

// Starts the program and waits until it runs or has failed to start, however long a busy
// machine takes. A loaded Wine now and then refuses a start ("Internal error") that it makes
// when asked again, so a refused start is tried once more. True when it runs; otherwise the
// process's errorString() gives the second refusal's reason.
inline bool startProcess(QProcess& process, const QString& program,
                         const QStringList& arguments = {}) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        process.start(program, arguments);
        if (process.waitForStarted(-1)) {
            return true;
        }
        if (process.error() != QProcess::FailedToStart) {
            return false;
        }
    }
    return false;
}

} // namespace testing_support
