#include "platform/account.h"

#if defined(Q_OS_WIN)
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>
#else
#include <unistd.h>
#endif

namespace {
// The LocalSystem account's well-known SID.
const QString kSystemSid = QStringLiteral("S-1-5-18");

#if defined(Q_OS_WIN)
QString tokenUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    QString sid;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    QByteArray buffer(static_cast<qsizetype>(size), '\0');
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.constData());
        LPWSTR text = nullptr;
        if (ConvertSidToStringSidW(user->User.Sid, &text)) {
            sid = QString::fromWCharArray(text);
            LocalFree(text);
        }
    }
    CloseHandle(token);
    return sid;
}
#endif
} // namespace

Account currentAccount() {
    Account account;
    account.os = hostSystem().os;
#if defined(Q_OS_WIN)
    account.windowsSid = tokenUserSid();
#else
    account.uid = static_cast<quint64>(::getuid());
#endif
    return account;
}

QString refusedAccount(const Account& account) {
    switch (account.os) {
    case HostOs::Windows:
        if (account.windowsSid.compare(kSystemSid, Qt::CaseInsensitive) == 0) {
            return QStringLiteral(
                "This runs as Windows' SYSTEM account, but the plug-in belongs to a person's "
                "profile: installed here it would go to SYSTEM's own profile, which Photoshop "
                "never reads. Run it as the person who uses Photoshop (in Intune: install "
                "behaviour \"User\").");
        }
        return {};
    case HostOs::MacOS:
        if (account.uid == 0U) {
            return QStringLiteral(
                "This runs as root, but the plug-in belongs to a person's profile: files root "
                "puts into a user's Library cannot be changed by that user. Run it as the "
                "person who uses Photoshop (in Jamf: launchctl asuser \"$uid\" sudo -u \"$user\" "
                "followed by this command).");
        }
        return {};
    case HostOs::Other:
        break;
    }
    return {};
}
