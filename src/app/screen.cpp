#include "app/screen.h"

#include "core/myappsate.h"

#include "app/appearance.h"
#include "app/roundedimage.h"
#include "app/spinner.h"
#include "app/statusarea.h"
#include "platform/logging.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QStyleHints>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QVBoxLayout>

#include <algorithm>

namespace {
constexpr int kIconSize = 96;
constexpr double kIconRadius = 8.0;
constexpr int kLoadingSpinnerSize = 48;
constexpr int kButtonSpinnerSize = 24;
constexpr int kButtonMinWidth = 148;
constexpr int kButtonMinHeight = 48;
constexpr int kTitleHeight = 32;
constexpr int kHintPixelSize = 12;
constexpr int kHostNoteSideMargin = 16;

const QString kTitle = QStringLiteral("Velmar Assistant");
const QString kHintInstalled = QStringLiteral("You have installed the PS plugin");
const QString kHintNotInstalled =
    QStringLiteral("We recommend you install Adobe Photoshop 2022-2023");
const QString kInstall = QStringLiteral("Install");
const QString kUninstall = QStringLiteral("Uninstall");
const QString kBusy = QStringLiteral("Installing");
const QString kUpdate = QStringLiteral("Update");
const QString kUpdating = QStringLiteral("Updating");
const QString kRepair = QStringLiteral("Repair");
const QString kRepairing = QStringLiteral("Repairing");
constexpr int kUpdateLineGap = 4;
constexpr int kUpdateLineSideMargin = 16;
constexpr int kButtonGap = 8;
constexpr int kStatusGapAbove = 148;
constexpr int kMinStatusGapAbove = 16;

// Fusion keeps a button's drawing in the pixmap cache under, among others, its palette's
// identity, and every button built with a palette of its own gets a new one: each rebuild of the
// button (several in every install and uninstall) would add its drawings to the cache. Buttons
// whose palettes look the same draw with one palette, so a rebuilt button finds its drawings.
const QPalette& sharedLook(const QPalette& palette) {
    static QPalette shared;
    if (!(shared == palette)) {
        shared = palette;
    }
    return shared;
}

// The main button. Holding Enter or Space repeats key presses; one hold is one press.
class MainButton : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        QStyleOptionButton option;
        initStyleOption(&option);
        // The shared palette keeps the group of whichever button set it last; this one's own
        // (disabled, inactive) decides how it looks.
        const QPalette::ColorGroup group = option.palette.currentColorGroup();
        option.palette = sharedLook(option.palette);
        option.palette.setCurrentColorGroup(group);
        painter.drawControl(QStyle::CE_PushButton, option);
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (event->isAutoRepeat()) {
            event->accept();
            return;
        }
        QPushButton::keyPressEvent(event);
    }
    void keyReleaseEvent(QKeyEvent* event) override {
        if (event->isAutoRepeat()) {
            event->accept();
            return;
        }
        QPushButton::keyReleaseEvent(event);
    }
};

// The line under the hint that names the installed and the available release. Versions come from
// PS.json and the manifest, so the line wraps anywhere inside the window like the status does.
class UpdateLine : public QWidget {
public:
    UpdateLine(const QString& text, int width, const QString& name)
        : m_label(new StatusLabel) {
        setObjectName(name + QStringLiteral("Area"));
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        m_label->setObjectName(name);
        QFont font = m_label->font();
        font.setPixelSize(kHintPixelSize);
        m_label->setFont(font);
        m_label->setAvailableWidth(width - 2 * kUpdateLineSideMargin);
        m_label->setStatusText(text);
        layout->addWidget(m_label, 0, Qt::AlignHCenter);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        m_label->setAvailableWidth(width() - 2 * kUpdateLineSideMargin);
    }

private:
    StatusLabel* m_label;
};

void applyAccentLook(QPushButton* button) {
    button->setMinimumSize(kButtonMinWidth, kButtonMinHeight);
    // Outside a dialog a push button ignores Enter unless it is auto-default.
    button->setAutoDefault(true);
    // The accent button of the program's own palette, whatever the system's colours.
    QPalette palette = button->palette();
    palette.setColor(QPalette::Button, kAccentButtonColor);
    palette.setColor(QPalette::ButtonText, kOnAccentColor);
    // Waiting (Uninstall while an update runs) must look it: a muted button, not the accent.
    palette.setColor(QPalette::Disabled, QPalette::Button, QColor(0xc4, 0xcc, 0xd9));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x4d, 0x57, 0x66));
    button->setPalette(palette);
}

void showBusy(QPushButton* button) {
    auto* layout = new QHBoxLayout(button);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new Spinner(kOnAccentColor, kButtonSpinnerSize);
    spinner->setObjectName(QStringLiteral("buttonSpinner"));
    layout->addWidget(spinner, 0, Qt::AlignCenter);
}
} // namespace

Screen::Screen(MyAppSate& state, QObject* parent)
    : QObject(parent)
    , m_state(state) {}

QWidget* Screen::build(const ScreenContext& context) {
    auto* screen = new QWidget;
    screen->setObjectName(QStringLiteral("screen"));
    auto* column = new QVBoxLayout(screen);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Equal stretch above and below keeps the column centred vertically as it grows.
    column->addStretch(1);
    if (m_state._isLoading) {
        auto* spinner = new Spinner(kLoadingSpinnerColor, kLoadingSpinnerSize);
        spinner->setObjectName(QStringLiteral("loadingSpinner"));
        spinner->setAccessibleName(QStringLiteral("Loading"));
        column->addWidget(spinner, 0, Qt::AlignHCenter);
        // Empty while start-up runs; says why when it stopped.
        auto* area = static_cast<StatusArea*>(progressIndicator(context));
        area->setLeadingGap(16);
        column->addWidget(area);
    } else {
        column->addWidget(loadAppImage(), 0, Qt::AlignHCenter);
        column->addSpacing(16);
        auto* title = new QLabel(kTitle);
        title->setObjectName(QStringLiteral("title"));
        title->setTextFormat(Qt::PlainText);
        title->setFixedHeight(kTitleHeight);
        title->setAlignment(Qt::AlignCenter);
        column->addWidget(title, 0, Qt::AlignHCenter);
        column->addSpacing(8);
        auto* hint = new QLabel(m_state._isInstalled ? kHintInstalled : kHintNotInstalled);
        hint->setObjectName(QStringLiteral("hint"));
        hint->setTextFormat(Qt::PlainText);
        QFont font = hint->font();
        font.setPixelSize(kHintPixelSize);
        hint->setFont(font);
        hint->setAlignment(Qt::AlignCenter);
        column->addWidget(hint, 0, Qt::AlignHCenter);
        if (!m_state._hostVersionNote.isEmpty()) {
            column->addSpacing(4);
            column->addWidget(hostVersionLabel(context), 0, Qt::AlignHCenter);
        }
        // Damage comes first: Repair takes Update's place, and installs the newer release.
        const Offer offer = m_state.showsDamage()
                                ? (m_state.offersRepair() ? Offer::Repair : Offer::DamageOnly)
                            : m_state.offersUpdate() ? Offer::Update
                                                     : Offer::None;
        if (offer != m_offer) {
            // The main button moves when the offer comes or goes: a press aimed at what stood
            // there a moment ago is not one for what stands there now.
            m_offer = offer;
            m_pressGuard.start();
        }
        const bool button = offer == Offer::Update || offer == Offer::Repair;
        // The offer takes its room from the gap above the status, so the column keeps its
        // height and a long failure still leaves both buttons inside the window.
        int gapAbove = kStatusGapAbove;
        if (offer != Offer::None) {
            QWidget* line = offer == Offer::Update ? updateLine(context) : damageLine(context);
            column->addSpacing(kUpdateLineGap);
            column->addWidget(line);
            gapAbove =
                std::max(kMinStatusGapAbove, gapAbove - kUpdateLineGap - line->sizeHint().height() -
                                                 (button ? kButtonMinHeight + kButtonGap : 0));
        }
        column->addSpacing(gapAbove);
        // The full width: the status area centres its own lines inside it.
        column->addWidget(progressIndicator(context));
        column->addSpacing(16);
        if (button) {
            column->addWidget(offer == Offer::Update ? createUpdateButton() : createRepairButton(),
                              0, Qt::AlignHCenter);
            column->addSpacing(kButtonGap);
        }
        column->addWidget(createMainButton(), 0, Qt::AlignHCenter);
    }
    column->addStretch(1);
    return screen;
}

QWidget* Screen::hostVersionLabel(const ScreenContext& context) {
    // Wraps and ends like the status line, in the hint's size: a version comes from a file.
    auto* note = new StatusLabel;
    note->setObjectName(QStringLiteral("hostVersionNote"));
    QFont font = note->font();
    font.setPixelSize(kHintPixelSize);
    note->setFont(font);
    const int width = context.drawingArea ? context.drawingArea->width() : 0;
    note->setAvailableWidth(width - 2 * kHostNoteSideMargin);
    note->setStatusText(m_state._hostVersionNote);
    return note;
}

QWidget* Screen::loadAppImage() {
    auto* icon = new RoundedImage(QStringLiteral(":/assets/app_icon.png"), kIconSize, kIconRadius);
    icon->setObjectName(QStringLiteral("appIcon"));
    return icon;
}

QWidget* Screen::progressIndicator(const ScreenContext& context) {
    // The one subscription of the run; every later status area redraws through it.
    context.statusFeed->subscribe();
    return new StatusArea(m_state, *context.statusFeed, context.drawingArea,
                          static_cast<StatusLabel*>(progressIndicatorLabel()),
                          static_cast<QProgressBar*>(progressIndicatorBar(context.drawingArea)));
}

QWidget* Screen::progressIndicatorLabel() {
    auto* label = new StatusLabel;
    // Hidden until the status area has a status to show, and so not measured before then.
    label->hide();
    label->setStatusText(m_state.statusText());
    return label;
}

QWidget* Screen::progressIndicatorBar(const QWidget* context) {
    auto* bar = new QProgressBar;
    bar->setObjectName(QStringLiteral("statusBar"));
    bar->setRange(0, kStatusBarSteps);
    bar->setTextVisible(false);
    bar->setValue(statusBarValue(m_state._status.progress));
    bar->setFixedWidth(statusBarWidth(context));
    return bar;
}

bool Screen::pressCounts() {
    // The system's double-click interval: a second click of a double-click, or a press aimed
    // at the button that was there a moment ago, lands inside it.
    const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    if (m_pressGuard.isValid() && m_pressGuard.elapsed() < interval) {
        return false;
    }
    m_pressGuard.start();
    return true;
}

QWidget* Screen::createMainButton() {
    qCDebug(lcMain).noquote() << QStringLiteral("Download button, _isInstalling = ") +
                                     (m_state.isInstalling() ? QStringLiteral("true")
                                                             : QStringLiteral("false"));
    const QString role = m_state.isInstalling() ? kBusy
                         : m_state._isInstalled ? kUninstall
                                                : kInstall;
    if (role != m_buttonRole) {
        m_buttonRole = role;
        m_pressGuard.start();
    }
    auto* button = new MainButton;
    button->setObjectName(QStringLiteral("mainButton"));
    applyAccentLook(button);
    // Screen readers name the button by what a press does, spinner or not.
    button->setAccessibleName(role);
    if (m_state.isInstalling()) {
        showBusy(button);
    } else {
        button->setText(role);
    }
    // One change at a time: an update or a repair replaces the entry that Uninstall would
    // remove. (A press during an uninstall is ignored without greying a button that is back in
    // a moment.)
    button->setEnabled(!m_state.isUpdating() && !m_state.isRepairing());
    // The handler is fixed at build time; every flag change rebuilds the button.
    if (m_state._isInstalled) {
        QObject::connect(button, &QPushButton::clicked, this, [this] {
            if (pressCounts()) {
                m_state.uninstallPlugin();
            }
        });
    } else {
        QObject::connect(button, &QPushButton::clicked, this, [this] {
            if (pressCounts()) {
                m_state.installPlugin();
            }
        });
    }
    return button;
}

QWidget* Screen::updateLine(const ScreenContext& context) {
    const QString text = QStringLiteral("Version %1 is installed. Version %2 is available.")
                             .arg(m_state._installedVersion, m_state.plugin->versionString());
    return new UpdateLine(text, context.drawingArea ? context.drawingArea->width() : 0,
                          QStringLiteral("updateLine"));
}

QWidget* Screen::damageLine(const ScreenContext& context) {
    return new UpdateLine(m_state.damageText(),
                          context.drawingArea ? context.drawingArea->width() : 0,
                          QStringLiteral("damageLine"));
}

QWidget* Screen::createRepairButton() {
    auto* button = new MainButton;
    button->setObjectName(QStringLiteral("repairButton"));
    applyAccentLook(button);
    // Screen readers name it by what a press does, spinner or not.
    button->setAccessibleName(m_state.isRepairing() ? kRepairing : kRepair);
    if (m_state.isRepairing()) {
        showBusy(button);
    } else {
        button->setText(kRepair);
    }
    button->setEnabled(m_state._operation != MyAppSate::Operation::Uninstall);
    QObject::connect(button, &QPushButton::clicked, this, [this] {
        if (pressCounts()) {
            m_state.repairPlugin();
        }
    });
    return button;
}

QWidget* Screen::createUpdateButton() {
    auto* button = new MainButton;
    button->setObjectName(QStringLiteral("updateButton"));
    applyAccentLook(button);
    // Screen readers name it by what a press does, spinner or not.
    button->setAccessibleName(m_state.isUpdating() ? kUpdating : kUpdate);
    if (m_state.isUpdating()) {
        showBusy(button);
    } else {
        button->setText(kUpdate);
    }
    button->setEnabled(m_state._operation != MyAppSate::Operation::Uninstall);
    QObject::connect(button, &QPushButton::clicked, this, [this] {
        if (pressCounts()) {
            m_state.updatePlugin();
        }
    });
    return button;
}
