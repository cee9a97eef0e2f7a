// Who may install the plug-in: a person, not Windows' SYSTEM account or macOS' root.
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

TEST_P(AccountRule, RefusesOnlyTheSystemsOwnAccounts) {
    const AccountCase& c = GetParam();
    const QString refusal = refusedAccount(c.account);
    EXPECT_EQ(!refusal.isEmpty(), c.refused) << refusal.toStdString();
    EXPECT_TRUE(refusal.contains(QString::fromLatin1(c.says))) << refusal.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, AccountRule,
    ::testing::Values(
        AccountCase{"WindowsSystem",
                    {HostOs::Windows, QStringLiteral("S-1-5-18"), {}},
                    true,
                    "install behaviour \"User\""},
        AccountCase{"WindowsSystemLowerCase",
                    {HostOs::Windows, QStringLiteral("s-1-5-18"), {}},
                    true,
                    "SYSTEM"},
        AccountCase{
            "WindowsPerson",
            {HostOs::Windows, QStringLiteral("S-1-5-21-1004336348-1177238915-682003330-1001"), {}},
            false,
            ""},
        // An elevated administrator's token still names the person.
        AccountCase{
            "WindowsElevatedAdministrator",
            {HostOs::Windows, QStringLiteral("S-1-5-21-1004336348-1177238915-682003330-500"), {}},
            false,
            ""},
        // The well-known SID itself, not one that starts like it.
        AccountCase{"WindowsSystemPrefixIsNotSystem",
                    {HostOs::Windows, QStringLiteral("S-1-5-18-1"), {}},
                    false,
                    ""},
        AccountCase{"MacRoot", {HostOs::MacOS, {}, 0}, true, "launchctl asuser"},
        AccountCase{"MacPerson", {HostOs::MacOS, {}, 501}, false, ""},
        AccountCase{"MacUnknownUid", {HostOs::MacOS, {}, std::nullopt}, false, ""},
        AccountCase{"OtherSystemRoot", {HostOs::Other, {}, 0}, false, ""}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

} // namespace
