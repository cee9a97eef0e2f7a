#pragma once

#include "platform/hostsystem.h"

#include <QString>

#include <optional>

// Who the program runs as, as far as the plug-in's owner matters: the plug-in belongs to a
// person's profile. Windows' SYSTEM and service accounts, macOS' root and system accounts and
// Linux's root have profiles that no person uses, so commands refuse them.
struct Account {
    // Whose rules apply: the system the program was built for (acting as another system in
    // developer mode changes folders, not who may run it).
    HostOs os = HostOs::Other;
    QString windowsSid;         // the process token's user, e.g. "S-1-5-21-…-1001"
    std::optional<quint64> uid; // POSIX systems
};

// The running process's account.
Account currentAccount();

// Why the plug-in must not be installed, removed or looked up as this account, with how to run
// it as the person instead; empty when it may. Windows allows only people's accounts: local and
// domain users (S-1-5-21-…) and Entra ID users (S-1-12-1-…), elevated or not. macOS refuses uid
// 0 and the system accounts below 501; other systems refuse root.
QString refusedAccount(const Account& account);

// macOS and Linux: why HOME cannot be the person's home, or empty when it can. It must be set,
// be a folder that exists, and belong to `uid`: `sudo -u person` without -H keeps the caller's
// HOME, and a HOME that does not exist would be made and filled for nobody. Nothing is created.
QString refusedHome(const std::optional<QString>& home, quint64 uid);
