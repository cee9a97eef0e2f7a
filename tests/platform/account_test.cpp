// Who may install the plug-in: a person, not a system's or a service's account.
#include "platform/account.h"

#include <gtest/gtest.h>

namespace {

struct AccountCase {
    const char* name;
    Account account;
    bool refused;
    const char* says; // part of the refusal
    friend void PrintTo(const AccountCase& c, std::ostream* os) { *os << c.name; }
};

class AccountRule : public ::testing::TestWithParam<AccountCase> {};

TEST_P(AccountRule, AllowsOnlyPeoplesAccounts) {
    const AccountCase& c = GetParam();
    const QString refusal = refusedAccount(c.account);
    EXPECT_EQ(!refusal.isEmpty(), c.refused) << refusal.toStdString();
    EXPECT_TRUE(refusal.contains(QString::fromLatin1(c.says))) << refusal.toStdString();
}

Account windows(const char* sid) {
    return {HostOs::Windows, QString::fromLatin1(sid), {}};
}
Account mac(quint64 uid) {
    return {HostOs::MacOS, {}, uid};
}

INSTANTIATE_TEST_SUITE_P(
    Table, AccountRule,
    ::testing::Values(
        // Windows: people's accounts only.
        AccountCase{"WindowsPerson", windows("S-1-5-21-1004336348-1177238915-682003330-1001"),
                    false, ""},
        // An elevated administrator's token still names the person.
        AccountCase{"WindowsElevatedAdministrator",
                    windows("S-1-5-21-1004336348-1177238915-682003330-500"), false, ""},
        AccountCase{"WindowsEntraIdPerson",
                    windows("S-1-12-1-1234567890-1234567890-1234567890-1234567890"), false, ""},
        AccountCase{"WindowsPersonLowerCase", windows("s-1-5-21-1-2-3-1001"), false, ""},
        AccountCase{"WindowsSystem", windows("S-1-5-18"), true, "install behaviour \"User\""},
        AccountCase{"WindowsSystemLowerCase", windows("s-1-5-18"), true, "SYSTEM"},
        AccountCase{"WindowsLocalService", windows("S-1-5-19"), true, "LocalService"},
        AccountCase{"WindowsNetworkService", windows("S-1-5-20"), true, "NetworkService"},
        AccountCase{"WindowsServiceAccount",
                    windows("S-1-5-80-3139157870-2983391045-3678747466-658725712-1809340420"), true,
                    "service's account"},
        AccountCase{"WindowsVirtualAccount",
                    windows("S-1-5-82-3006700770-424185619-1745488364-794895919-4004696415"), true,
                    "not a person's"},
        // Looks like a person's domain but is not: the prefix must match whole.
        AccountCase{"WindowsLookalike", windows("S-1-5-210-1-2-3-1001"), true, "not a person's"},
        AccountCase{"WindowsUnreadable", windows(""), true, "could not be read"},
        // macOS: root and the system's own accounts below 501.
        AccountCase{"MacRoot", mac(0), true, "launchctl asuser"},
        AccountCase{"MacSetupAssistant", mac(248), true, "system account of macOS (uid 248)"},
        AccountCase{"MacLastSystemUid", mac(500), true, "sudo -H -u"},
        AccountCase{"MacFirstPerson", mac(501), false, ""},
        AccountCase{"MacUnknownUid", {HostOs::MacOS, {}, std::nullopt}, false, ""},
        // Elsewhere (Linux, where developers run it): root only.
        AccountCase{"OtherRoot", {HostOs::Other, {}, 0}, true, "sudo -H -u"},
        AccountCase{"OtherSystemUser", {HostOs::Other, {}, 999}, false, ""}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

} // namespace
