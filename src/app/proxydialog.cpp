#include "app/proxydialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

#include <algorithm>

namespace {

QLabel* plainLabel(const QString& text, const QString& name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    // Outside input never becomes markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

} // namespace

ProxyDialog::ProxyDialog(const proxyauth::Challenge& challenge, const QString& userName,
                         QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("proxyDialog"));
    setWindowTitle(QGuiApplication::applicationDisplayName());
    setWindowModality(Qt::WindowModal);

    const QString message = QStringLiteral("The proxy %1 asks for a user name and password.")
                                .arg(challenge.proxy.text());
    auto* layout = new QVBoxLayout(this);
    QLabel* messageLabel = plainLabel(message, QStringLiteral("proxyMessage"), this);
    // The sentence on one line with a usual proxy name, at any scale; a very long name wraps.
    const QFontMetrics metrics = messageLabel->fontMetrics();
    messageLabel->setMinimumWidth(
        std::min(metrics.horizontalAdvance(message) + 1, metrics.averageCharWidth() * 72));
    layout->addWidget(messageLabel);
    QString description = message;
    // The proxy's own words, marked as such: whoever answers for the proxy's address writes
    // them, so they are cut to a line and cleared of what could make them read otherwise.
    if (const QString realm = proxyauth::displayRealm(challenge.realm, 60); !realm.isEmpty()) {
        const QString said = QStringLiteral("In the proxy's words: \u201C%1\u201D").arg(realm);
        QLabel* realmLabel = plainLabel(said, QStringLiteral("proxyRealm"), this);
        realmLabel->setWordWrap(false);
        layout->addWidget(realmLabel);
        description += QLatin1Char(' ') + said;
    }
    if (challenge.unencrypted) {
        const QString warning =
            QStringLiteral("The password travels unencrypted: anyone on the network between this "
                           "computer and the proxy can read it.");
        layout->addWidget(plainLabel(warning, QStringLiteral("proxyUnencrypted"), this));
        description += QLatin1Char(' ') + warning;
    }
    if (challenge.refused) {
        const QString refusal =
            QStringLiteral("The proxy did not accept this user name and password.");
        layout->addWidget(plainLabel(refusal, QStringLiteral("proxyRefusal"), this));
        description += QLatin1Char(' ') + refusal;
    }
    setAccessibleDescription(description);

    auto* form = new QFormLayout;
    m_user = new QLineEdit(userName, this);
    m_user->setObjectName(QStringLiteral("proxyUser"));
    m_user->setAccessibleName(QStringLiteral("User name"));
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("proxyPassword"));
    m_password->setAccessibleName(QStringLiteral("Password"));
    m_password->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("&User name:"), m_user);
    form->addRow(QStringLiteral("&Password:"), m_password);
    layout->addLayout(form);

    m_remember = new QCheckBox(QStringLiteral("&Remember"), this);
    m_remember->setObjectName(QStringLiteral("proxyRemember"));
    layout->addWidget(m_remember);

    m_buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(m_buttons);
    QPushButton* ok = m_buttons->button(QDialogButtonBox::Ok);
    ok->setDefault(true);
    // Qt takes an empty user name for no answer at all.
    ok->setEnabled(!userName.isEmpty());
    connect(m_user, &QLineEdit::textChanged, ok,
            [ok](const QString& text) { ok->setEnabled(!text.isEmpty()); });
    connect(m_buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    layout->setSizeConstraint(QLayout::SetFixedSize);
    m_user->selectAll();
    m_user->setFocus(Qt::OtherFocusReason);
}

proxyauth::Credential ProxyDialog::credential() const {
    return {m_user->text(), m_password->text()};
}

bool ProxyDialog::remember() const {
    return m_remember->isChecked();
}

QCoro::Task<std::optional<ProxyAnswer>>
askForProxyCredential(QWidget* window, proxyauth::Challenge challenge, QString userName) {
    QPointer<ProxyDialog> dialog = new ProxyDialog(challenge, userName, window);
    // Awaiting starts before the dialog shows: its end is never missed. A dialog deleted with its
    // window ends nothing: the run is over.
    QCoro::Task<int> finished = qCoro(dialog.data(), &QDialog::finished);
    dialog->open();
    const int result = co_await finished;
    if (!dialog) {
        co_return std::nullopt;
    }
    // Read before it goes; the password lives no longer than the dialog does.
    std::optional<ProxyAnswer> answer;
    if (result == QDialog::Accepted) {
        answer = ProxyAnswer{dialog->credential(), dialog->remember()};
    }
    dialog->deleteLater();
    co_return answer;
}
