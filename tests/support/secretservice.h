#pragma once

#include <QString>

#include <optional>

namespace testing_support {

// The system's credential store as the tests use it. On Linux that is a Secret Service of the
// test program's own: a private D-Bus session bus with gnome-keyring-daemon on it, its keyring
// unlocked and kept in a temporary folder, started at the first need and stopped when the test
// program ends; never the developer's own keyring. Windows' Credential Manager and the macOS
// Keychain need nothing.
class SecretService {
public:
    enum class Keyring {
        Unlocked, // a login keyring, unlocked: entries are kept
        // No keyring that could be unlocked without a person: the service finds nothing and
        // keeps nothing, as on a system whose keyring stays locked.
        None,
    };
    // Starts the bus and the keyring if they are not running yet, and points this process at the
    // bus before anything connects to one. Nothing when the store is ready, else why it cannot
    // be had here. A test program has one Secret Service for its whole run: a test that asks for
    // the other kind skips there (ctest runs each test in a program of its own).
    static std::optional<QString> ensure(Keyring keyring = Keyring::Unlocked);
    // The bus's address, for programs the tests start (empty off Linux).
    static QString busAddress();
    // An address on which no bus listens: a store that cannot be reached.
    static QString unreachableBusAddress();
};

// What `secret-tool lookup` finds for the program's entry of a proxy: the entry's text as the
// store holds it, or none. Linux only; reads the store the program wrote, not through QtKeychain.
std::optional<QString> lookUpStoredSecret(const QString& key);

// Skips the test unless the credential store can be had.
#define SKIP_WITHOUT_CREDENTIAL_STORE()                                                            \
    if (const std::optional<QString> storeProblem = ::testing_support::SecretService::ensure()) {  \
        GTEST_SKIP() << storeProblem->toStdString();                                               \
    }

} // namespace testing_support
