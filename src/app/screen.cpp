#include "app/myappsate.h"

#include "app/appearance.h"
#include "app/spinner.h"
#include "platform/logging.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleHints>
#include <QTextLayout>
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
constexpr int kStatusGap = 8;
constexpr int kStatusSideMargin = 16;
constexpr int kStatusMaxLines = 8;

const QString kTitle = QStringLiteral("Velmar Assistant");
const QString kHintInstalled = QStringLiteral("You have installed the PS plugin");
const QString kHintNotInstalled =
    QStringLiteral("We recommend you install Adobe Photoshop 2022-2023");
const QString kInstall = QStringLiteral("Install");
const QString kUninstall = QStringLiteral("Uninstall");
const QString kBusy = QStringLiteral("Installing");

struct FittedText {
    QString shown;  // lines separated by \n, the last one elided when the text goes on
    QString spoken; // what screen readers read: the whole text, or its shown part and an ellipsis
};

int barValue(qint64 progress) {
    const double fraction = std::clamp(static_cast<double>(progress) / 100.0, 0.0, 1.0);
    return static_cast<int>(fraction * kBarSteps + 0.5);
}

int barWidth(const QWidget* area) {
    return qRound(kBarWidthFactor * (area ? area->width() : 0));
}

// Breaks text into lines of at most `width` pixels, at word boundaries where it can and anywhere
// where it must (paths and addresses have no spaces), and ends the last of `maxLines` lines
// with an ellipsis when more would follow.
FittedText fitText(const QString& text, const QFont& font, int width, int maxLines) {
    QString plain = text;
    plain.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QString flow = plain;
    flow.replace(QLatin1Char('\n'), QChar::LineSeparator);
    flow.replace(QLatin1Char('\r'), QChar::LineSeparator);
    QTextLayout layout(flow, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QList<int> starts;
    layout.beginLayout();
    while (starts.size() <= maxLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        line.setLineWidth(width);
        starts.append(line.textStart());
    }
    layout.endLayout();

    const auto lineAt = [&](qsizetype i) {
        const qsizetype end = i + 1 < starts.size() ? starts[i + 1] : flow.size();
        QString line = flow.mid(starts[i], end - starts[i]);
        while (!line.isEmpty() && (line.back().isSpace() || line.back() == QChar::LineSeparator)) {
            line.chop(1);
        }
        return line;
    };
    QStringList lines;
    if (starts.size() <= maxLines) {
        for (qsizetype i = 0; i < starts.size(); ++i) {
            lines.append(lineAt(i));
        }
        return {lines.join(QLatin1Char('\n')), text};
    }
    for (qsizetype i = 0; i + 1 < maxLines; ++i) {
        lines.append(lineAt(i));
    }
    const qsizetype lastStart = starts[maxLines - 1];
    QString rest = flow.mid(lastStart);
    rest.replace(QChar::LineSeparator, QLatin1Char(' '));
    const QString last = QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
    lines.append(last);
    const qsizetype kept = lastStart + std::max<qsizetype>(last.size() - 1, 0);
    return {lines.join(QLatin1Char('\n')), plain.left(kept) + QChar(0x2026)};
}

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

// The status line. Text from outside (reason phrases, paths, addresses) is shown as plain text,
// wrapped inside the window and cut with an ellipsis after a few lines, so no text can widen the
// window or push the button out of it. text() keeps the whole line.
class StatusLabel : public QLabel {
public:
    StatusLabel() {
        setObjectName(QStringLiteral("statusLabel"));
        setTextFormat(Qt::PlainText);
        setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        setFixedSize(0, 0);
    }

    void setStatusText(const QString& text) {
        if (text == QLabel::text()) {
            return;
        }
        // A fixed size makes this a text change and a repaint; only a new line count relays out.
        setText(text);
        refit();
    }

    void setAvailableWidth(int width) {
        if (width == m_width) {
            return;
        }
        m_width = width;
        refit();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        style()->drawItemText(&painter, contentsRect(), Qt::AlignHCenter | Qt::AlignTop, palette(),
                              isEnabled(), m_shown, foregroundRole());
    }

private:
    void refit() {
        const int width = std::max(m_width, 1);
        const FittedText fitted = fitText(text(), font(), width, kStatusMaxLines);
        m_shown = fitted.shown;
        // Screen readers read what the screen shows, as one line.
        setAccessibleName(fitted.spoken);
        const QFontMetrics metrics(font());
        const int height =
            metrics.boundingRect(QRect(0, 0, width, 1 << 20), Qt::AlignHCenter, m_shown).height();
        if (size() != QSize(width, height)) {
            setFixedSize(width, height);
        }
        update();
    }

    int m_width = 0;
    QString m_shown;
};

// The status area: empty until the first status event, then the label, a gap of 8 and the bar
// (hidden while the status has no percentage). Label and bar are made once and updated in place
// on each delivery of the state's single subscription.
class StatusArea : public QWidget {
public:
    StatusArea(MyAppSate* state, StatusLabel* label, QProgressBar* bar)
        : m_state(state)
        , m_label(label)
        , m_bar(bar) {
        setObjectName(QStringLiteral("statusArea"));
        // Whatever the text, the area never asks the window for more width.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        layout->addWidget(m_label, 0, Qt::AlignHCenter);
        m_gap = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
        layout->addSpacerItem(m_gap);
        layout->addWidget(m_bar, 0, Qt::AlignHCenter);
        m_label->hide();
        m_bar->hide();
        QObject::connect(state, &MyAppSate::statusDelivered, this, [this] { refresh(); });
        refresh();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        m_label->setAvailableWidth(width() - 2 * kStatusSideMargin);
    }

private:
    void refresh() {
        if (!m_state->hasShownStatus()) {
            return;
        }
        if (m_label->isHidden()) {
            m_gap->changeSize(0, kStatusGap, QSizePolicy::Minimum, QSizePolicy::Fixed);
            layout()->invalidate();
            m_label->setAvailableWidth(width() - 2 * kStatusSideMargin);
            m_label->show();
        }
        m_label->setStatusText(m_state->statusText());
        const qint64 progress = m_state->_status.progress;
        if (progress >= 0) {
            const QWidget* area = m_state->drawingArea() ? m_state->drawingArea() : window();
            m_bar->setFixedWidth(barWidth(area));
            // Visible first: a hidden bar tells screen readers nothing about its value.
            m_bar->show();
            m_bar->setValue(barValue(progress));
        } else {
            m_bar->hide();
        }
    }

    MyAppSate* m_state;
    StatusLabel* m_label;
    QProgressBar* m_bar;
    QSpacerItem* m_gap = nullptr;
};

// The main button. Holding Enter or Space repeats key presses; one hold is one press.
class MainButton : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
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
        auto* spinner = new Spinner(kLoadingSpinnerColor, kLoadingSpinnerSize);
        spinner->setObjectName(QStringLiteral("loadingSpinner"));
        spinner->setAccessibleName(QStringLiteral("Loading"));
        column->addWidget(spinner, 0, Qt::AlignHCenter);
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
        auto* hint = new QLabel(_isInstalled ? kHintInstalled : kHintNotInstalled);
        hint->setObjectName(QStringLiteral("hint"));
        hint->setTextFormat(Qt::PlainText);
        QFont font = hint->font();
        font.setPixelSize(kHintPixelSize);
        hint->setFont(font);
        hint->setAlignment(Qt::AlignCenter);
        column->addWidget(hint, 0, Qt::AlignHCenter);
        column->addSpacing(148);
        // The full width: the status area centres its own lines inside it.
        column->addWidget(progressIndicator());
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
    const QWidget* context = drawingArea();
    return new StatusArea(this, static_cast<StatusLabel*>(progressIndicatorLabel()),
                          static_cast<QProgressBar*>(progressIndicatorBar(context)));
}

QString MyAppSate::statusText() const {
    return _status.progress < 0
               ? _status.message
               : QStringLiteral("%1 %2%").arg(_status.message).arg(_status.progress);
}

QWidget* MyAppSate::progressIndicatorLabel() {
    auto* label = new StatusLabel;
    label->setStatusText(statusText());
    return label;
}

QWidget* MyAppSate::progressIndicatorBar(const QWidget* context) {
    auto* bar = new QProgressBar;
    bar->setObjectName(QStringLiteral("statusBar"));
    bar->setRange(0, kBarSteps);
    bar->setTextVisible(false);
    bar->setValue(barValue(_status.progress));
    bar->setFixedWidth(barWidth(context));
    return bar;
}

bool MyAppSate::pressCounts() {
    // The system's double-click interval: a second click of a double-click, or a press aimed
    // at the button that was there a moment ago, lands inside it.
    const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    if (m_pressGuard.isValid() && m_pressGuard.elapsed() < interval) {
        return false;
    }
    m_pressGuard.start();
    return true;
}

QWidget* MyAppSate::createMainButton() {
    qCDebug(lcMain).noquote() << QStringLiteral("Download button, _isInstalling = ") +
                                     (_isInstalling ? QStringLiteral("true")
                                                    : QStringLiteral("false"));
    const QString role = _isInstalling ? kBusy : _isInstalled ? kUninstall : kInstall;
    if (role != m_buttonRole) {
        m_buttonRole = role;
        m_pressGuard.start();
    }
    auto* button = new MainButton;
    button->setObjectName(QStringLiteral("mainButton"));
    button->setMinimumSize(kButtonMinWidth, kButtonMinHeight);
    // Outside a dialog a push button ignores Enter unless it is auto-default.
    button->setAutoDefault(true);
    // The accent button of the program's own palette, whatever the system's colours.
    QPalette palette = button->palette();
    palette.setColor(QPalette::Button, kAccentButtonColor);
    palette.setColor(QPalette::ButtonText, kOnAccentColor);
    button->setPalette(palette);
    // Screen readers name the button by what a press does, spinner or not.
    button->setAccessibleName(role);
    if (_isInstalling) {
        auto* layout = new QHBoxLayout(button);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* spinner = new Spinner(kOnAccentColor, kButtonSpinnerSize);
        spinner->setObjectName(QStringLiteral("buttonSpinner"));
        layout->addWidget(spinner, 0, Qt::AlignCenter);
    } else {
        button->setText(role);
    }
    // The handler is fixed at build time; every flag change rebuilds the button.
    if (_isInstalled) {
        QObject::connect(button, &QPushButton::clicked, this, [this] {
            if (pressCounts()) {
                uninstallPlugin();
            }
        });
    } else {
        QObject::connect(button, &QPushButton::clicked, this, [this] {
            if (pressCounts()) {
                installPlugin();
            }
        });
    }
    return button;
}
