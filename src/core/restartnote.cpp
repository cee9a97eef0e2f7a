#include "core/myappsate.h"

#include "platform/async.h"
#include "platform/hostprocess.h"
#include "platform/hostsystem.h"
#include "platform/logging.h"

// Photoshop reads its plug-in registry when it starts, so a change made while it runs shows only
// after a restart; without a word about it users find no plug-in and report a failed install.

QCoro::Task<QString> MyAppSate::restartNote(bool installed) {
    // Read here: tests swap the host system on this thread.
    const HostOs os = hostSystem().os;
    bool running = false;
    try {
        // Started outside the co_await expression: g++ 12 destroys lambda captures in one twice.
        QCoro::Task<bool> lookup = onWorkerThread([os] { return isHostRunning(os); });
        running = co_await lookup;
    } catch (const std::exception& error) {
        // The install or uninstall has succeeded: that is what the user reads, note or not.
        qCWarning(lcMain) << "Cannot tell whether Photoshop is running:" << error.what();
    }
    if (!running) {
        co_return QString();
    }
    co_return installed ? QStringLiteral("Restart Photoshop to load the plug-in.")
                        : QStringLiteral("Restart Photoshop to unload the plug-in.");
}
