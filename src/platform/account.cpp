#include "platform/account.h"

#include <QFileInfo>

#if defined(Q_OS_WIN)
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>
#else
#include <unistd.h>
#endif

namespace {

// The first uid macOS gives a person; the ones below belong to the system (_mbsetupuser, the
// daemons' accounts).
constexpr quint64 kFirstMacPersonUid = 501;

const QString kRunAsPerson = QStringLiteral(
    "Run it as the person who uses Photoshop, with that person's home: sudo -H -u \"$user\" "
    "followed by this command (on macOS, from a script that runs as root: launchctl asuser "
    "\"$uid\" sudo -H -u \"$user\" followed by this command).");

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

bool startsWith(const QString& sid, const char* prefix) {
    return sid.startsWith(QLatin1String(prefix), Qt::CaseInsensitive);
}

// What a Windows account that is not a person's is, for the refusal.
QString windowsAccountName(const QString& sid) {
    if (sid.isEmpty()) {
        return QStringLiteral("an account whose identity could not be read");
    }
    if (sid.compare(QLatin1String("S-1-5-18"), Qt::CaseInsensitive) == 0) {
        return QStringLiteral("Windows' SYSTEM account (%1)").arg(sid);
    }
    if (sid.compare(QLatin1String("S-1-5-19"), Qt::CaseInsensitive) == 0) {
        return QStringLiteral("Windows' LocalService account (%1)").arg(sid);
    }
    if (sid.compare(QLatin1String("S-1-5-20"), Qt::CaseInsensitive) == 0) {
        return QStringLiteral("Windows' NetworkService account (%1)").arg(sid);
    }
    if (startsWith(sid, "S-1-5-80-")) {
        return QStringLiteral("a Windows service's account (%1)").arg(sid);
    }
    return QStringLiteral("a Windows account that is not a person's (%1)").arg(sid);
}

} // namespace

Account currentAccount() {
    Account account;
#if defined(Q_OS_WIN)
    account.os = HostOs::Windows;
    account.windowsSid = tokenUserSid();
#else
#if defined(Q_OS_MACOS)
    account.os = HostOs::MacOS;
#else
    account.os = HostOs::Other;
#endif
    account.uid = static_cast<quint64>(::getuid());
#endif
    return account;
}

QString refusedAccount(const Account& account) {
    switch (account.os) {
    case HostOs::Windows:
        // Local and domain users, and Entra ID users; elevated tokens name the same person.
        if (startsWith(account.windowsSid, "S-1-5-21-") ||
            startsWith(account.windowsSid, "S-1-12-1-")) {
            return {};
        }
        return QStringLiteral(
                   "This runs as %1, but the plug-in belongs to a person's profile: installed "
                   "here it would go to a profile that no person uses and Photoshop never reads. "
                   "Run it as the person who uses Photoshop (in Intune: install behaviour "
                   "\"User\").")
            .arg(windowsAccountName(account.windowsSid));
    case HostOs::MacOS:
        if (!account.uid) {
            return {};
        }
        if (*account.uid == 0U) {
            return QStringLiteral(
                       "This runs as root, but the plug-in belongs to a person's profile: files "
                       "root puts into a user's Library cannot be changed by that user. ") +
                   kRunAsPerson;
        }
        if (*account.uid < kFirstMacPersonUid) {
            return QStringLiteral("This runs as a system account of macOS (uid %1), whose home no "
                                  "person uses, so Photoshop would never load the plug-in. ")
                       .arg(*account.uid) +
                   kRunAsPerson;
        }
        return {};
    case HostOs::Other:
        if (account.uid == 0U) {
            return QStringLiteral("This runs as root, but the plug-in belongs to a person's "
                                  "profile. ") +
                   kRunAsPerson;
        }
        return {};
    }
    return {};
}

QString refusedHome(const std::optional<QString>& home, quint64 uid) {
    if (!home || home->isEmpty()) {
        return QStringLiteral("HOME is not set, so the person's home is not known; nothing was "
                              "changed. ") +
               kRunAsPerson;
    }
    const QFileInfo info(*home);
    if (!info.exists()) {
        return QStringLiteral("HOME (%1) does not exist, so it is nobody's home; nothing was "
                              "created there. ")
                   .arg(*home) +
               kRunAsPerson;
    }
    if (!info.isDir()) {
        return QStringLiteral("HOME (%1) is not a folder; nothing was changed. ").arg(*home) +
               kRunAsPerson;
    }
    if (static_cast<quint64>(info.ownerId()) != uid) {
        return QStringLiteral("HOME (%1) belongs to someone else (user id %2), as after sudo -u "
                              "without -H; nothing was changed there. ")
                   .arg(*home)
                   .arg(info.ownerId()) +
               kRunAsPerson;
    }
    return {};
}
