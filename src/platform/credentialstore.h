#pragma once

#include "platform/proxyauth.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

// Proxy credentials that the user asked us to remember, in the system's credential store through
// QtKeychain: Windows' Credential Manager, the macOS Keychain, the Secret Service on Linux.
// Never in a file, a setting or the log of ours. A store that cannot be reached is logged and
// counts as one that remembers nothing.
namespace credentialstore {

// The service our entries are filed under.
inline const QString kService = QStringLiteral("Velmar Assistant");

// The key of a proxy's entry, which names the program as well: Windows' Credential Manager
// shows an entry by its key alone ("Velmar Assistant proxy proxy.example.com:3128").
QString proxyKey(const proxyauth::ProxyAddress& proxy);

// The store's name as the user knows it on this system.
QString storeName();

// The credential remembered for the proxy; none when there is none or the store cannot be read.
QCoro::Task<std::optional<proxyauth::Credential>>
readProxyCredential(proxyauth::ProxyAddress proxy);

// Remembers the credential for the proxy, in place of any earlier one. Empty when done, else
// the store's reason, for the user.
QCoro::Task<QString> rememberProxyCredential(proxyauth::ProxyAddress proxy,
                                             proxyauth::Credential credential);

// Forgets what is remembered for the proxy. Empty when done or when nothing was remembered,
// else the store's reason.
QCoro::Task<QString> forgetProxyCredential(proxyauth::ProxyAddress proxy);

} // namespace credentialstore
