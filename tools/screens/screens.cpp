// Shows the installer screen in a chosen state, centred on the primary display, for screenshots.
// Usage: velmar-screens loading|install|installing|uninstall [message progress [note]]
//        velmar-screens update|updating INSTALLED AVAILABLE [message progress [note]]
//        velmar-screens damaged|repairing INSTALLED AVAILABLE [message progress [note]]
//                                         (the registered release's files are missing)
//        velmar-screens oldhost VERSION   (the install screen with a Photoshop VERSION found, older
//                                          than the release's 23.0.0)
#include "app/appearance.h"
#include "app/myapp.h"
#include "core/hostnote.h"
#include "core/myappsate.h"
#include "platform/version.h"

#include <QApplication>
#include <QScreen>
#include <QVBoxLayout>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The program's own look, so the screenshots show what users see.
    setUpApplication();
    QStringList args = QApplication::arguments().mid(1);
    const QString screen = args.value(0);
    const bool oldHost = screen == "oldhost" && args.size() == 2;
    const bool damaged = screen == "damaged" || screen == "repairing";
    const bool update = screen == "update" || screen == "updating" || damaged;
    QStringList versions;
    if (update && args.size() >= 3) {
        versions = args.mid(1, 2);
        args.remove(1, 2);
    }
    if (!oldHost && (!QStringList{"loading", "install", "installing", "uninstall", "update",
                                  "updating", "damaged", "repairing"}
                          .contains(screen) ||
                     (update && versions.size() != 2) ||
                     (args.size() != 1 && args.size() != 3 && args.size() != 4))) {
        std::fprintf(stderr, "usage: velmar-screens loading|install|installing|uninstall "
                             "[message progress [note]]\n"
                             "       velmar-screens update|updating INSTALLED AVAILABLE "
                             "[message progress [note]]\n"
                             "       velmar-screens damaged|repairing INSTALLED AVAILABLE "
                             "[message progress [note]]\n"
                             "       velmar-screens oldhost VERSION\n");
        return 2;
    }

    QWidget window;
    window.setWindowTitle(QGuiApplication::applicationDisplayName());
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* myApp = new MyApp(MyApp::Start::Idle);
    layout->addWidget(myApp);
    MyAppSate* state = myApp->state();
    state->setState([&] {
        state->_isLoading = screen == "loading";
        if (screen == "installing") {
            state->_operation = MyAppSate::Operation::Install;
        }
        state->_isInstalled = screen == "uninstall" || update;
        if (update) {
            state->plugin = Plugin(QStringLiteral("23.0.0"), QStringLiteral("Velmar"),
                                   QStringLiteral("com.velmar.ps"), versions[1]);
            state->_installedVersion = versions[0];
            const std::partial_ordering order = compareVersions(versions[0], versions[1]);
            state->_isUpdateAvailable = order == std::partial_ordering::less;
            state->_isSameRelease = order == std::partial_ordering::equivalent;
            if (screen == "updating") {
                state->_operation = MyAppSate::Operation::Update;
            }
            if (damaged) {
                state->_installationCheck.verdict = InstallationCheck::Verdict::Damaged;
            }
            if (screen == "repairing") {
                state->_operation = MyAppSate::Operation::Repair;
            }
        }
    });
    if (oldHost) {
        InstalledHost found;
        found.version.version = args[1];
        state->setState(
            [&] { state->_hostVersionNote = hostVersionNote({found}, QStringLiteral("23.0.0")); });
    }
    if (!oldHost && args.size() >= 3) {
        state->showStatus(args[1], args[2].toLongLong(), args.value(3));
    }

    window.resize(400, 600);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    window.move(area.center() - QPoint(200, 300));
    window.show();
    return QApplication::exec();
}
