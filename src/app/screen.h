#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>

class MyAppSate;
class QWidget;
class StatusFeed;

// What the screen's builders need of the screen they build for: the drawing area, whose width
// the progress bar follows, and the screen's one subscription to the status stream.
struct ScreenContext {
    const QWidget* drawingArea = nullptr;
    StatusFeed* statusFeed = nullptr;
};

// Builds the one screen from the installer's state, whole, at every rebuild; its buttons start
// the state's chains. The state knows nothing of widgets, so the command line shares it.
class Screen : public QObject {
    Q_OBJECT
public:
    explicit Screen(MyAppSate& state, QObject* parent = nullptr);

    QWidget* build(const ScreenContext& context);
    QWidget* loadAppImage();
    // The line under the hint about the installed Photoshop's version.
    QWidget* hostVersionLabel(const ScreenContext& context);
    QWidget* progressIndicator(const ScreenContext& context);
    QWidget* progressIndicatorLabel();
    QWidget* progressIndicatorBar(const QWidget* context);
    QWidget* createMainButton();
    // The update offer: the line saying which release is installed and which is available, and
    // the button above the main one.
    QWidget* updateLine(const ScreenContext& context);
    QWidget* createUpdateButton();
    // In the same place when the registered release's files are missing or damaged: the line
    // saying so, and Repair.
    QWidget* damageLine(const ScreenContext& context);
    QWidget* createRepairButton();

private:
    bool pressCounts();

    MyAppSate& m_state;
    // What the main button did when it was last built, and since when: a press right after the
    // button changed under the pointer, or right after an accepted press, is the same intent.
    QString m_buttonRole;
    QElapsedTimer m_pressGuard;
    // What the last build offered above the main button: the buttons move when that changes.
    enum class Offer { None, Update, Repair, DamageOnly };
    Offer m_offer = Offer::None;
};
