#pragma once

#include "platform/hostsystem.h"

#include <QString>

#include <optional>

// Who the program runs as, as far as the plug-in's owner matters: the plug-in belongs to a
// person's profile, which Windows' SYSTEM account and macOS' root are not.
struct Account {
    HostOs os = HostOs::Other;
    QString windowsSid;         // the process token's user, e.g. "S-1-5-21-…-1001"
    std::optional<quint64> uid; // POSIX systems
};

// The running process's account, as the host system sees it.
Account currentAccount();

// Why the plug-in must not be installed, removed or looked up as this account, with how to run
// it as the person instead; empty when it may. An elevated administrator is a person and may.
QString refusedAccount(const Account& account);
