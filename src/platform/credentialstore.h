#pragma once

#include "platform/proxyauth.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

// Proxy credentials that the user asked us to remember, in the system's credential store through
// QtKeychain: Windows' Credential Manager, the macOS Keychain, the Secret Service on Linux.
// Never in a file, a setting or the log of ours. Each proxy has one entry, which names the scheme
// (and the realm) the credential was given for: it is offered to that scheme only.
namespace credentialstore {

// The service our entries are filed under.
inline const QString kService = QStringLiteral("Velmar Assistant");

// The key of a proxy's entry, which names the program as well: Windows' Credential Manager
// shows an entry by its key alone ("Velmar Assistant proxy proxy.example.com:3128").
QString proxyKey(const proxyauth::ProxyAddress& proxy);

// The store's name as the user knows it on this system.
QString storeName();

// A remembered credential and what it was given for.
struct Remembered {
    proxyauth::Credential credential;
    QString scheme;
    QString realm; // for the schemes that name one
    // Whether the credential may answer the challenge: the same scheme, and the same realm where
    // the scheme names one.
    bool fits(const proxyauth::Challenge& challenge) const;
    friend bool operator==(const Remembered&, const Remembered&) = default;
};

struct ReadOutcome {
    // What the store remembers for the proxy; none when nothing, or an entry this program did
    // not write (also one of an earlier version, which named no scheme).
    std::optional<Remembered> remembered;
    // Why the store could not be read (a locked keychain, no session bus, no answer in time);
    // empty when it was read.
    QString problem;
};

// Reads what the store remembers for the proxy.
QCoro::Task<ReadOutcome> readProxyCredential(proxyauth::ProxyAddress proxy);

// Remembers the credential for the proxy, in place of any earlier one. Empty when done, else
// the store's reason, for the user.
QCoro::Task<QString> rememberProxyCredential(proxyauth::ProxyAddress proxy, Remembered remembered);

// Forgets what is remembered for the proxy. Empty when done or when nothing was remembered,
// else the store's reason.
QCoro::Task<QString> forgetProxyCredential(proxyauth::ProxyAddress proxy);

// Bounds how long a read waits for the store: the macOS Keychain may wait for the user to
// unlock it or to allow the program, which nobody does for a command run by a management tool.
// A read that overstays it counts as unreadable ("no answer within 5 s"). None (the
// default) waits as long as the store takes. A stop of the run (platform/stop.h) ends the wait
// as well. Process-wide.
void setReadTimeLimit(std::optional<std::chrono::milliseconds> limit);

namespace detail {
// Awaited where a QTimer's own timeout cannot be: QCoro binds that signal's private argument to
// null, which the undefined-behaviour sanitizer reports.
class Wake : public QObject {
    Q_OBJECT
signals:
    void woken();
};
} // namespace detail

} // namespace credentialstore
