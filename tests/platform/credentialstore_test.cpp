// Proxy credentials in the system's own store, not a fake: on Linux the tests' Secret Service
// (gnome-keyring on a private bus), on Windows the Credential Manager (under Wine too), each
// checked there with the system's own tools as well.
#include "platform/credentialstore.h"
#include "platform/stop.h"
#include "support/awaittask.h"
#include "support/httpserver.h"
#include "support/secretservice.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#if defined(Q_OS_WIN)
#include <windows.h>
// After windows.h, which it needs.
#include <wincred.h>
#endif

namespace {

using credentialstore::forgetProxyCredential;
using credentialstore::proxyKey;
using credentialstore::readProxyCredential;
using credentialstore::Remembered;
using credentialstore::rememberProxyCredential;
using proxyauth::Credential;
using proxyauth::ProxyAddress;
using testing_support::runTask;

// What the store remembers for the proxy, or none; the test fails when the store cannot be read.
std::optional<Remembered> readBack(const ProxyAddress& proxy) {
    const credentialstore::ReadOutcome outcome = runTask(readProxyCredential(proxy));
    EXPECT_EQ(outcome.problem, QString());
    return outcome.remembered;
}

// What the system's own store holds under the key, read without QtKeychain; none when nothing.
std::optional<QByteArray> inSystemStore(const QString& key) {
#if defined(Q_OS_WIN)
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(reinterpret_cast<const wchar_t*>(key.utf16()), CRED_TYPE_GENERIC, 0,
                   &credential)) {
        return std::nullopt;
    }
    const QByteArray blob(reinterpret_cast<const char*>(credential->CredentialBlob),
                          qsizetype(credential->CredentialBlobSize));
    CredFree(credential);
    return blob;
#elif defined(Q_OS_LINUX)
    const std::optional<QString> text = testing_support::lookUpStoredSecret(key);
    return text ? std::optional<QByteArray>(text->toUtf8()) : std::nullopt;
#else
    Q_UNUSED(key);
    return std::nullopt;
#endif
}

// A proxy of this test program's own: programs running beside it use other entries.
ProxyAddress testProxy() {
    return {QStringLiteral("proxy.velmar.invalid"),
            quint16(1024 + QCoreApplication::applicationPid() % 60000)};
}

class CredentialStore : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(Q_OS_MACOS)
        GTEST_SKIP() << "the Keychain would ask the person at the screen for access";
#endif
        SKIP_WITHOUT_CREDENTIAL_STORE();
        ASSERT_EQ(runTask(forgetProxyCredential(proxy)), QString());
    }
    void TearDown() override {
        if (!IsSkipped()) {
            EXPECT_EQ(runTask(forgetProxyCredential(proxy)), QString());
        }
    }
    const ProxyAddress proxy = testProxy();
};

// Stored, read back as it was (a domain user, a password beyond ASCII), replaced, forgotten; the
// entry is the system store's own, under the key that names the program and the proxy.
TEST_F(CredentialStore, RemembersReadsBackReplacesAndForgets) {
    EXPECT_EQ(readBack(proxy), std::nullopt);

    const Remembered first{
        {QStringLiteral("CORP\\alice"), QStringLiteral("p\u00E4ss w\u00F6rd \u2713")},
        QStringLiteral("Digest"),
        QStringLiteral("Corp \u201Cproxy\u201D")};
    ASSERT_EQ(runTask(rememberProxyCredential(proxy, first)), QString());
    EXPECT_EQ(readBack(proxy), first);
    const QString key = proxyKey(proxy);
    EXPECT_EQ(key, QStringLiteral("Velmar Assistant proxy ") + proxy.text());
#if defined(Q_OS_WIN) || defined(Q_OS_LINUX)
    const std::optional<QByteArray> stored = inSystemStore(key);
    ASSERT_TRUE(stored.has_value()) << "not in the system's store under " << key.toStdString();
    EXPECT_TRUE(stored->contains(first.credential.password.toUtf8()));
#endif

    // NTLM names no realm: none is kept.
    const Remembered second{
        {QStringLiteral("bob"), QStringLiteral("another one")}, QStringLiteral("NTLM"), QString()};
    ASSERT_EQ(runTask(rememberProxyCredential(proxy, second)), QString());
    EXPECT_EQ(readBack(proxy), second);

    EXPECT_EQ(runTask(forgetProxyCredential(proxy)), QString());
    EXPECT_EQ(readBack(proxy), std::nullopt);
    EXPECT_EQ(inSystemStore(key), std::nullopt);
    // Forgetting what is not there is no failure.
    EXPECT_EQ(runTask(forgetProxyCredential(proxy)), QString());
}

// An entry answers the scheme it was given for and no other, and for Basic and Digest only the
// realm it was given for; one that names no scheme (an earlier build's) answers none.
TEST_F(CredentialStore, AnEntryAnswersOnlyTheSchemeItWasGivenFor) {
    const auto challenge = [this](const char* scheme, const char* realm) {
        return proxyauth::Challenge{proxy, QString::fromLatin1(scheme), QString::fromLatin1(realm),
                                    false, false};
    };
    const Remembered digest{{QStringLiteral("alice"), QStringLiteral("secret")},
                            QStringLiteral("Digest"),
                            QStringLiteral("corp")};
    EXPECT_TRUE(digest.fits(challenge("Digest", "corp")));
    EXPECT_FALSE(digest.fits(challenge("Basic", "corp")));
    EXPECT_FALSE(digest.fits(challenge("Digest", "elsewhere")));
    EXPECT_FALSE(digest.fits(challenge("NTLM", "")));
    const Remembered ntlm{digest.credential, QStringLiteral("NTLM"), QString()};
    EXPECT_TRUE(ntlm.fits(challenge("NTLM", "")));
    EXPECT_FALSE(ntlm.fits(challenge("Basic", "")));

    ASSERT_EQ(runTask(rememberProxyCredential(proxy, {digest.credential, QString(), QString()})),
              QString());
    EXPECT_EQ(readBack(proxy), std::nullopt) << "an entry that names no scheme was used";
}

// Each proxy (host and port) has its own entry: what one proxy was given, another never is.
TEST_F(CredentialStore, EachProxyHasItsOwnEntry) {
    const ProxyAddress otherPort{proxy.host, quint16(proxy.port + 1)};
    const ProxyAddress otherHost{QStringLiteral("other.velmar.invalid"), proxy.port};
    runTask(forgetProxyCredential(otherPort));
    runTask(forgetProxyCredential(otherHost));
    ASSERT_EQ(
        runTask(rememberProxyCredential(proxy, {{QStringLiteral("alice"), QStringLiteral("secret")},
                                                QStringLiteral("Basic"),
                                                QStringLiteral("corp")})),
        QString());
    EXPECT_EQ(readBack(otherPort), std::nullopt);
    EXPECT_EQ(readBack(otherHost), std::nullopt);
}

// A store that does not answer (the Keychain waiting for the person to unlock it or to allow
// the program): a read gives up at the time limit, or when the run is stopped, says why, and
// counts as unreadable. Here a session bus that takes connections and never speaks.
struct SilentStoreCase {
    const char* name;
    std::optional<std::chrono::milliseconds> limit;
    bool stopped;
    QString problem;
    friend void PrintTo(const SilentStoreCase& c, std::ostream* os) { *os << c.name; }
};

class SilentStore : public ::testing::TestWithParam<SilentStoreCase> {
protected:
    void TearDown() override {
        credentialstore::setReadTimeLimit(std::nullopt);
        stop::resetForTests();
    }
};

TEST_P(SilentStore, AReadGivesUpAtTheLimitOrTheStop) {
#if !defined(Q_OS_LINUX)
    GTEST_SKIP() << "a silent Secret Service is a Linux session bus";
#else
    QTemporaryDir folder(QStringLiteral("/tmp/velmar-silent-bus-XXXXXX"));
    ASSERT_TRUE(folder.isValid());
    QLocalServer bus;
    ASSERT_TRUE(bus.listen(folder.path() + QStringLiteral("/bus")));
    QList<QLocalSocket*> held;
    QObject::connect(&bus, &QLocalServer::newConnection, [&] {
        while (QLocalSocket* socket = bus.nextPendingConnection()) {
            held.append(socket);
        }
    });
    const testing_support::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS",
                                             "unix:path=" +
                                                 (folder.path() + QStringLiteral("/bus")).toUtf8());
    credentialstore::setReadTimeLimit(GetParam().limit);
    if (GetParam().stopped) {
        QTimer::singleShot(300, [] { stop::request(QStringLiteral("The command was stopped.")); });
    }
    QElapsedTimer clock;
    clock.start();
    const credentialstore::ReadOutcome outcome =
        runTask(credentialstore::readProxyCredential(testProxy()), 20000);
    EXPECT_EQ(outcome.remembered, std::nullopt);
    EXPECT_EQ(outcome.problem, GetParam().problem);
    EXPECT_LT(clock.elapsed(), 5000);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Waits, SilentStore,
    ::testing::Values(SilentStoreCase{"TimeLimit", std::chrono::milliseconds(300), false,
                                      QStringLiteral("no answer within 300 ms")},
                      SilentStoreCase{"Stop", std::nullopt, true,
                                      QStringLiteral("The command was stopped.")}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

} // namespace
