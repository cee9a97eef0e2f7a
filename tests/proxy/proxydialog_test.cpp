// The proxy's question itself: the proxy's words shown as its words, on one line, cleared of
// what could make them read otherwise; the warning that Basic's password travels unencrypted;
// and OK that takes no empty user name.
#include "app/proxydialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

proxyauth::Challenge challengeFor(const QString& scheme, const QString& realm) {
    return {{QStringLiteral("proxy.example.com"), 3128},
            scheme,
            realm,
            false,
            scheme == QLatin1String("Basic")};
}

// The texts of the dialog's labels, in order.
QStringList labelTexts(const QDialog& dialog) {
    QStringList texts;
    for (const QLabel* label : dialog.findChildren<QLabel*>()) {
        texts.append(label->text());
    }
    return texts;
}

struct RealmCase {
    const char* name;
    QString realm;
    // The realm's line as shown, or empty for none.
    QString shown;
    friend void PrintTo(const RealmCase& c, std::ostream* os) { *os << c.name; }
};

class ProxyRealm : public ::testing::TestWithParam<RealmCase> {};

TEST_P(ProxyRealm, IsShownAsTheProxysWordsOnOneCleanLine) {
    const ProxyDialog dialog(challengeFor(QStringLiteral("Digest"), GetParam().realm), QString(),
                             nullptr);
    const QStringList texts = labelTexts(dialog);
    // The proxy is named as the one asking, whatever it says.
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_EQ(
        texts.first(),
        QStringLiteral("The proxy proxy.example.com:3128 asks for a user name and password."));
    const auto* realm = dialog.findChild<QLabel*>(QStringLiteral("proxyRealm"));
    if (GetParam().shown.isEmpty()) {
        EXPECT_EQ(realm, nullptr) << realm->text().toStdString();
        return;
    }
    ASSERT_NE(realm, nullptr);
    EXPECT_EQ(realm->text(),
              QStringLiteral("In the proxy's words: \u201C%1\u201D").arg(GetParam().shown));
    EXPECT_EQ(realm->textFormat(), Qt::PlainText);
    EXPECT_FALSE(realm->wordWrap());
}

INSTANTIATE_TEST_SUITE_P(
    Realms, ProxyRealm,
    ::testing::Values(
        RealmCase{"Plain", QStringLiteral("Corp proxy"), QStringLiteral("Corp proxy")},
        // Line breaks, tabs and other controls: one line, one space between the words.
        RealmCase{"Controls", QStringLiteral("Enter your\r\nWindows password\t\a now"),
                  QStringLiteral("Enter your Windows password now")},
        // An override that shows "password" backwards, isolates and marks: gone, the letters
        // stay in the order they came.
        RealmCase{"Bidirectional",
                  QStringLiteral("Corp \u202Edrowssap\u202C \u2066x\u2069\u200F\u200By\u061C"),
                  QStringLiteral("Corp drowssap xy")},
        // Cut to a line, marked as cut.
        RealmCase{"Long", QString(200, QLatin1Char('W')),
                  QString(59, QLatin1Char('W')) + QChar(0x2026)},
        // Nothing left to show: no line at all.
        RealmCase{"OnlyFormatting", QStringLiteral("\u202E\u200B\r\n"), QString()},
        // Markup stays text.
        RealmCase{"Markup", QStringLiteral("<b>Sign in</b>"), QStringLiteral("<b>Sign in</b>")}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// Basic (and SOCKS5) hand the proxy the password itself: the dialog says it travels unencrypted;
// Digest does not.
TEST(ProxyDialogWarning, SaysThatBasicsPasswordTravelsUnencrypted) {
    const QString warning =
        QStringLiteral("The password travels unencrypted: anyone on the network between this "
                       "computer and the proxy can read it.");
    const ProxyDialog basic(challengeFor(QStringLiteral("Basic"), QStringLiteral("corp")),
                            QString(), nullptr);
    EXPECT_TRUE(labelTexts(basic).contains(warning));
    const ProxyDialog digest(challengeFor(QStringLiteral("Digest"), QStringLiteral("corp")),
                             QString(), nullptr);
    EXPECT_FALSE(labelTexts(digest).contains(warning));
}

// Qt takes an empty user name for no answer at all: OK stays off until one is typed, goes off
// again when it is cleared, and Return does not get past it; asked again, the name is there and
// OK is on.
TEST(ProxyDialogOk, TakesNoEmptyUserName) {
    ProxyDialog dialog(challengeFor(QStringLiteral("Basic"), QStringLiteral("corp")), QString(),
                       nullptr);
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    auto* user = dialog.findChild<QLineEdit*>(QStringLiteral("proxyUser"));
    auto* password = dialog.findChild<QLineEdit*>(QStringLiteral("proxyPassword"));
    ASSERT_NE(ok, nullptr);
    ASSERT_NE(user, nullptr);
    ASSERT_NE(password, nullptr);
    EXPECT_FALSE(ok->isEnabled());

    QTest::keyClicks(password, QStringLiteral("secret"));
    QTest::keyClick(password, Qt::Key_Return);
    EXPECT_EQ(accepted.count(), 0) << "accepted with no user name";

    QTest::keyClicks(user, QStringLiteral("alice"));
    EXPECT_TRUE(ok->isEnabled());
    user->clear();
    EXPECT_FALSE(ok->isEnabled());

    const ProxyDialog again(challengeFor(QStringLiteral("Basic"), QStringLiteral("corp")),
                            QStringLiteral("alice"), nullptr);
    const auto* againButtons = again.findChild<QDialogButtonBox*>();
    ASSERT_NE(againButtons, nullptr);
    EXPECT_TRUE(againButtons->button(QDialogButtonBox::Ok)->isEnabled());
}

} // namespace
