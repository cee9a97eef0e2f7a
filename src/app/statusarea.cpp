#include "app/statusarea.h"

#include "app/appearance.h"
#include "core/myappsate.h"
#include "platform/logfile.h"
#include "platform/logging.h"

#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPushButton>
#include <QStyleHints>
#include <QUrl>

#include <QPainter>
#include <QProgressBar>
#include <QResizeEvent>
#include <QSpacerItem>
#include <QStyle>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace {
constexpr double kBarWidthFactor = 0.7;
constexpr int kStatusGap = 8;
constexpr int kStatusSideMargin = 16;
constexpr int kStatusMaxLines = 8;
constexpr int kLinkGap = 4;

// A plain link: the program's own text, drawn as a link, reachable with Tab and pressed with
// Space like any button. One press per intent, as the main button: a press within the system's
// double-click interval of the last one that counted, or of the link's appearing (the status
// area grows, so the link may come to lie where a click at the button above was aimed), is the
// same intent. Held Space repeats nothing: Qt's buttons already ignore its repeats.
class LogLink : public QPushButton {
public:
    LogLink()
        : QPushButton(kOpenLogFolder) {
        connect(this, &QPushButton::clicked, this, [this] {
            if (pressCounts()) {
                openLogFolder();
            }
        });
    }

protected:
    void showEvent(QShowEvent* event) override {
        QPushButton::showEvent(event);
        m_guard.start();
    }

private:
    bool pressCounts() {
        const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
        if (m_guard.isValid() && m_guard.elapsed() < interval) {
            return false;
        }
        m_guard.start();
        return true;
    }

    QElapsedTimer m_guard;
};

QPushButton* makeLogLink() {
    auto* link = new LogLink;
    link->setObjectName(QStringLiteral("logLink"));
    link->setAccessibleName(kOpenLogFolder);
    link->setFlat(true);
    link->setFocusPolicy(Qt::StrongFocus);
    link->setCursor(Qt::PointingHandCursor);
    QFont font = link->font();
    font.setUnderline(true);
    link->setFont(font);
    QPalette palette = link->palette();
    palette.setColor(QPalette::ButtonText, kLinkColor);
    link->setPalette(palette);
    return link;
}

struct FittedText {
    QString shown;  // lines separated by \n, the last one elided when the text goes on
    QString spoken; // what screen readers read: the whole text, or its shown part and an ellipsis
};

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

} // namespace

StatusFeed::StatusFeed(StatusStream& stream, QObject* parent)
    : QObject(parent)
    , m_stream(stream) {}

void StatusFeed::subscribe() {
    if (m_subscribed) {
        return;
    }
    m_subscribed = m_stream.listen([this](const InstalltionStatus&) {
        m_delivered = true;
        emit delivered();
    });
}

int statusBarValue(qint64 progress) {
    const double fraction = std::clamp(static_cast<double>(progress) / 100.0, 0.0, 1.0);
    return static_cast<int>(fraction * kStatusBarSteps + 0.5);
}

int statusBarWidth(const QWidget* drawingArea) {
    return qRound(kBarWidthFactor * (drawingArea ? drawingArea->width() : 0));
}

StatusLabel::StatusLabel() {
    setObjectName(QStringLiteral("statusLabel"));
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    setFixedSize(0, 0);
}

void StatusLabel::setStatusText(const QString& text) {
    if (text == QLabel::text()) {
        return;
    }
    // A fixed size makes this a text change and a repaint; only a new line count relays out.
    setText(text);
    refit();
}

void StatusLabel::setAvailableWidth(int width) {
    if (width == m_width) {
        return;
    }
    m_width = width;
    refit();
}

void StatusLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), Qt::AlignHCenter | Qt::AlignTop, palette(),
                          isEnabled(), m_shown, foregroundRole());
}

void StatusLabel::setVisible(bool visible) {
    QLabel::setVisible(visible);
    if (visible && m_fitPending) {
        refit();
    }
}

void StatusLabel::refit() {
    // Measuring text loads the system's fonts, milliseconds that the loading screen's first
    // frame would otherwise wait for: a label hidden on purpose is fitted when it is shown.
    if (isHidden() && testAttribute(Qt::WA_WState_ExplicitShowHide)) {
        m_fitPending = true;
        return;
    }
    m_fitPending = false;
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

StatusArea::StatusArea(const MyAppSate& state, const StatusFeed& feed, const QWidget* drawingArea,
                       StatusLabel* label, QProgressBar* bar)
    : m_state(state)
    , m_feed(feed)
    , m_drawingArea(drawingArea)
    , m_label(label)
    , m_note(new StatusLabel)
    , m_bar(bar)
    , m_logLink(makeLogLink()) {
    setObjectName(QStringLiteral("statusArea"));
    // Whatever the text, the area never asks the window for more width.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_lead = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    layout->addSpacerItem(m_lead);
    layout->addWidget(m_label, 0, Qt::AlignHCenter);
    // Looks and wraps like the status: one more line of it.
    m_note->setObjectName(QStringLiteral("restartNote"));
    layout->addWidget(m_note, 0, Qt::AlignHCenter);
    m_gap = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    layout->addSpacerItem(m_gap);
    layout->addWidget(m_bar, 0, Qt::AlignHCenter);
    m_linkGap = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    layout->addSpacerItem(m_linkGap);
    layout->addWidget(m_logLink, 0, Qt::AlignHCenter);
    m_label->hide();
    m_note->hide();
    m_bar->hide();
    m_logLink->hide();
    connect(&feed, &StatusFeed::delivered, this, &StatusArea::refresh);
    refresh();
}

void StatusArea::setLeadingGap(int pixels) {
    m_leadingGap = pixels;
    refresh();
}

void StatusArea::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    m_label->setAvailableWidth(width() - 2 * kStatusSideMargin);
    m_note->setAvailableWidth(width() - 2 * kStatusSideMargin);
}

void StatusArea::refresh() {
    if (!m_feed.hasDelivered()) {
        return;
    }
    if (m_label->isHidden()) {
        m_lead->changeSize(0, m_leadingGap, QSizePolicy::Minimum, QSizePolicy::Fixed);
        m_gap->changeSize(0, kStatusGap, QSizePolicy::Minimum, QSizePolicy::Fixed);
        layout()->invalidate();
        m_label->setAvailableWidth(width() - 2 * kStatusSideMargin);
        m_label->show();
    }
    m_label->setStatusText(m_state.statusText());
    if (m_state._restartNote.isEmpty()) {
        m_note->hide();
        m_note->setStatusText(QString());
    } else {
        // Visible first, as the bar: a hidden label tells screen readers nothing of its text.
        m_note->setAvailableWidth(width() - 2 * kStatusSideMargin);
        m_note->show();
        m_note->setStatusText(m_state._restartNote);
    }
    const qint64 progress = m_state._status.progress;
    if (progress >= 0) {
        const QWidget* area = m_drawingArea ? m_drawingArea.data() : window();
        m_bar->setFixedWidth(statusBarWidth(area));
        // Visible first: a hidden bar tells screen readers nothing about its value.
        m_bar->show();
        m_bar->setValue(statusBarValue(progress));
    } else {
        m_bar->hide();
    }
    const bool linked = m_state._statusIsError && logfile::currentFolder().has_value();
    if (linked == m_logLink->isHidden()) {
        m_linkGap->changeSize(0, linked ? kLinkGap : 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
        m_logLink->setVisible(linked);
        layout()->invalidate();
    }
}

bool openLogFolder() {
    const std::optional<QString> folder = logfile::currentFolder();
    if (!folder) {
        qCWarning(lcMain) << "There is no log folder to open";
        return false;
    }
    // Opening a folder that is not there shows the user an error of the system's instead.
    QDir().mkpath(*folder);
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(*folder))) {
        qCWarning(lcMain).noquote() << QStringLiteral("Could not open the log folder ") + *folder;
        return false;
    }
    qCInfo(lcMain).noquote() << QStringLiteral("Opened the log folder ") + *folder;
    return true;
}
