#include "app/myappsate.h"

#include "app/spinner.h"
#include "platform/logging.h"

#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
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
constexpr double kBarWidthFactor = 0.7;
constexpr int kBarSteps = 1000;

const QString kTitle = QStringLiteral("Velmar Assistant");
const QString kHintInstalled = QStringLiteral("You have installed the PS plugin");
const QString kHintNotInstalled =
    QStringLiteral("We recommend you install Adobe Photoshop 2022-2023");

// The packaged icon, scaled into its box and clipped to rounded corners.
class RoundedImage : public QWidget {
public:
    RoundedImage(const QString& resource, int size, double radius)
        : m_image(resource)
        , m_radius(radius) {
        setFixedSize(size, size);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (m_image.isNull()) {
            return;
        }
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), m_radius, m_radius);
        painter.setClipPath(clip);
        const QSizeF fitted = QSizeF(m_image.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
        const QRectF target((width() - fitted.width()) / 2.0, (height() - fitted.height()) / 2.0,
                            fitted.width(), fitted.height());
        painter.drawImage(target, m_image);
    }

private:
    QImage m_image;
    double m_radius;
};

// The status area: empty until the first status event, then label, gap and bar drawn from the
// state's one record. It redraws on each delivery of the state's single subscription.
class StatusArea : public QWidget {
public:
    explicit StatusArea(MyAppSate* state)
        : m_state(state) {
        setObjectName(QStringLiteral("statusArea"));
        m_layout = new QVBoxLayout(this);
        m_layout->setContentsMargins(0, 0, 0, 0);
        m_layout->setSpacing(0);
        QObject::connect(state, &MyAppSate::statusDelivered, this, [this] { redraw(); });
        redraw();
    }

private:
    void redraw() {
        while (QLayoutItem* item = m_layout->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        if (!m_state->hasShownStatus()) {
            return;
        }
        const QWidget* context = m_state->drawingArea() ? m_state->drawingArea() : window();
        m_layout->addWidget(m_state->progressIndicatorLabel(), 0, Qt::AlignHCenter);
        m_layout->addSpacing(8);
        m_layout->addWidget(m_state->progressIndicatorBar(context), 0, Qt::AlignHCenter);
    }

    MyAppSate* m_state;
    QVBoxLayout* m_layout;
};
} // namespace

void MyAppSate::setDrawingArea(QWidget* area) {
    m_drawingArea = area;
}

QWidget* MyAppSate::drawingArea() const {
    return m_drawingArea;
}

QWidget* MyAppSate::build() {
    auto* screen = new QWidget;
    screen->setObjectName(QStringLiteral("screen"));
    auto* column = new QVBoxLayout(screen);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Equal stretch above and below keeps the column centred vertically as it grows.
    column->addStretch(1);
    if (_isLoading) {
        auto* spinner = new Spinner(Qt::black, kLoadingSpinnerSize);
        spinner->setObjectName(QStringLiteral("loadingSpinner"));
        column->addWidget(spinner, 0, Qt::AlignHCenter);
    } else {
        column->addWidget(loadAppImage(), 0, Qt::AlignHCenter);
        column->addSpacing(16);
        auto* title = new QLabel(kTitle);
        title->setObjectName(QStringLiteral("title"));
        title->setFixedHeight(kTitleHeight);
        title->setAlignment(Qt::AlignCenter);
        column->addWidget(title, 0, Qt::AlignHCenter);
        column->addSpacing(8);
        auto* hint = new QLabel(_isInstalled ? kHintInstalled : kHintNotInstalled);
        hint->setObjectName(QStringLiteral("hint"));
        QFont font = hint->font();
        font.setPixelSize(kHintPixelSize);
        hint->setFont(font);
        hint->setAlignment(Qt::AlignCenter);
        column->addWidget(hint, 0, Qt::AlignHCenter);
        column->addSpacing(148);
        column->addWidget(progressIndicator(), 0, Qt::AlignHCenter);
        column->addSpacing(16);
        column->addWidget(createMainButton(), 0, Qt::AlignHCenter);
    }
    column->addStretch(1);
    return screen;
}

QWidget* MyAppSate::loadAppImage() {
    auto* icon = new RoundedImage(QStringLiteral(":/assets/app_icon.png"), kIconSize, kIconRadius);
    icon->setObjectName(QStringLiteral("appIcon"));
    return icon;
}

QWidget* MyAppSate::progressIndicator() {
    if (!m_statusSubscribed) {
        // The one subscription of the run; every later status area redraws through the signal.
        m_statusSubscribed = _statusController.listen([this](const InstalltionStatus&) {
            m_statusSeen = true;
            emit statusDelivered();
        });
    }
    return new StatusArea(this);
}

QWidget* MyAppSate::progressIndicatorLabel() {
    const QString text = _status.progress < 0
                             ? _status.message
                             : QStringLiteral("%1 %2%").arg(_status.message).arg(_status.progress);
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("statusLabel"));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QWidget* MyAppSate::progressIndicatorBar(const QWidget* context) {
    if (_status.progress < 0) {
        auto* empty = new QWidget;
        empty->setObjectName(QStringLiteral("statusBar"));
        empty->setFixedSize(0, 0);
        return empty;
    }
    const double fraction = std::clamp(static_cast<double>(_status.progress) / 100.0, 0.0, 1.0);
    auto* bar = new QProgressBar;
    bar->setObjectName(QStringLiteral("statusBar"));
    bar->setRange(0, kBarSteps);
    bar->setValue(static_cast<int>(fraction * kBarSteps + 0.5));
    bar->setTextVisible(false);
    const int areaWidth = context ? context->width() : 0;
    bar->setFixedWidth(qRound(kBarWidthFactor * areaWidth));
    return bar;
}

QWidget* MyAppSate::createMainButton() {
    qCDebug(lcMain).noquote() << QStringLiteral("Download button, _isInstalling = ") +
                                     (_isInstalling ? QStringLiteral("true")
                                                    : QStringLiteral("false"));
    auto* button = new QPushButton;
    button->setObjectName(QStringLiteral("mainButton"));
    button->setMinimumSize(kButtonMinWidth, kButtonMinHeight);
    // Outside a dialog a push button ignores Enter unless it is auto-default.
    button->setAutoDefault(true);
    // A raised button in the accent colour, so the white spinner stays visible on it.
    QPalette palette = button->palette();
    palette.setColor(QPalette::Button, palette.color(QPalette::Highlight).darker(150));
    palette.setColor(QPalette::ButtonText, palette.color(QPalette::HighlightedText));
    button->setPalette(palette);
    if (_isInstalling) {
        auto* layout = new QHBoxLayout(button);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* spinner = new Spinner(Qt::white, kButtonSpinnerSize);
        spinner->setObjectName(QStringLiteral("buttonSpinner"));
        layout->addWidget(spinner, 0, Qt::AlignCenter);
    } else {
        button->setText(_isInstalled ? QStringLiteral("Uninstall") : QStringLiteral("Install"));
    }
    // The handler is fixed at build time; every flag change rebuilds the button.
    if (_isInstalled) {
        QObject::connect(button, &QPushButton::clicked, this, [this] { uninstallPlugin(); });
    } else {
        QObject::connect(button, &QPushButton::clicked, this, [this] { installPlugin(); });
    }
    return button;
}
