#include "app/myapp.h"
#include "app/singleinstance.h"
#include "app/windowsetup.h"
#include "platform/displayinfo.h"
#include "platform/logging.h"
#include "platform/windowmanager.h"

#include <QApplication>
#include <QIcon>
#include <QVBoxLayout>

#include <qcoro/qcorotask.h>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    installLogFormat();
    // A second copy hands over to the one that runs and quits before it shows or fetches anything.
    SingleInstance instance;
    if (!instance.claim()) {
        return 0;
    }
    QObject::connect(&instance, &SingleInstance::knocked, &bringWindowsForward);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/assets/app_icon.png")));

    // The native window that hosts the frame; the program sets no caption of its own.
    QWidget window;
    window.resize(static_cast<int>(kWindowWidth), static_cast<int>(kWindowHeight));
    QtWindowManager windowManager(&window);
    QtDisplayInfo displayInfo;

    // Without a working window manager there is no window to show: stop before the frame.
    if (!QCoro::waitFor(initialiseWindowManager(windowManager))) {
        return 1;
    }

    // Not awaited: the frame and start-up run beside the window preparation.
    QCoro::Task<> preparation = prepareWindow(windowManager, displayInfo);

    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new MyApp);
    // Visible from the start, so a failed preparation never leaves an unreachable process.
    window.show();
    return QApplication::exec();
}
