#include "app/appearance.h"
#include "app/displayinfo.h"
#include "app/firstframe.h"
#include "app/myapp.h"
#include "app/windowmanager.h"
#include "app/windowsetup.h"
#include "cli/commandline.h"
#include "core/myappsate.h"
#include "core/runlog.h"
#include "core/singleinstance.h"
#include "platform/async.h"
#include "platform/hostsystem.h"
#include "platform/logfile.h"
#include "platform/logging.h"

#include <QApplication>
#include <QVBoxLayout>

#include <qcoro/qcorotask.h>

namespace {

// Before the QApplication, which opens the display connection.
void preferRepaintsWithoutRoundTrips() {
#if !defined(Q_OS_WIN) && !defined(Q_OS_MACOS)
    // X11: with shared-memory images Qt waits for the X server to finish reading an area before
    // it paints there again, one round trip for every frame of a spinner. Sent over the socket
    // instead, a frame is a few kilobytes and no wait. A user's own setting wins.
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM")) {
        qputenv("QT_XCB_NO_MITSHM", "1");
    }
#endif
}

} // namespace

int main(int argc, char** argv) {
    // A command needs no display: no QApplication is made for it.
    if (wantsCommandLine(argc, argv)) {
        return runCommandLine(argc, argv);
    }
    preferRepaintsWithoutRoundTrips();
    QApplication app(argc, argv);
    installLogFormat();
    // A second copy hands over to the one that runs and quits before it shows or fetches anything.
    SingleInstance instance;
    if (!instance.claim()) {
        return 0;
    }
    // Only the copy that runs keeps the log, so a second one cannot move it away underneath.
    const logfile::Session logSession(hostSystem());
    logRunStart();
    QObject::connect(&instance, &SingleInstance::knocked, &bringWindowsForward);
    instance.listen();
    removeLeftoverPackage();
    setUpApplication();

    // The native window that hosts the frame, titled with the program's name.
    QWidget window;
    window.setWindowTitle(QGuiApplication::applicationDisplayName());
    window.resize(static_cast<int>(kWindowWidth), static_cast<int>(kWindowHeight));
    QtWindowManager windowManager(&window);
    QtDisplayInfo displayInfo;

    // Without a working window manager there is no window to show: stop before the frame.
    if (!QCoro::waitFor(initialiseWindowManager(windowManager))) {
        return 1;
    }

    // Not awaited: the frame and start-up run beside the window preparation. The window stays
    // hidden until the preparation has sized and placed it, so its first frame is its last
    // place; the preparation shows it also when one of its steps fails.
    QCoro::Task<> preparation = prepareWindow(windowManager, displayInfo);

    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new MyApp);
    startDetached(setApplicationIcon(firstFrame(&window, std::chrono::milliseconds(500))),
                  QStringLiteral("Setting the window icon"));
    return QApplication::exec();
}
