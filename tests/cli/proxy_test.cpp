// The command line behind a company proxy that asks who the user is: it never asks, uses what
// the credential store remembers or what the proxy setting carries, and otherwise fails saying
// what to do. Through the real program, with no display.
#include "clirun.h"
#include "install/installfixture.h"
#include "platform/credentialstore.h"
#include "support/awaittask.h"
#include "support/httpserver.h"
#include "support/proxyserver.h"
#include "support/secretservice.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTemporaryDir>

#if !defined(Q_OS_WIN)
#include <unistd.h>
#endif

namespace clitest {
namespace {

using installtest::kManifestPath;
using installtest::kPackagePath;
using installtest::readFile;
using installtest::registryOf;
using testing_support::HttpReply;
using testing_support::HttpServer;
using testing_support::ProxyServer;
using testing_support::runTask;

const QString kOriginHost = QStringLiteral("other.velmar.invalid");
const QByteArray kUser = "alice";
const QByteArray kPassword = "s3cret-Pr0xy";
const QByteArray kWrongPassword = "not-the-password";
const QString kTls = QStringLiteral(VELMAR_SOURCE_DIR "/tests/fixtures/tls/");

enum class Remembered {
    Nothing,
    Right,
    Wrong,
    // The right ones, remembered for Digest at the same address: never sent over Basic.
    RightForDigest,
    // The right ones in an entry that names no scheme (what an earlier build wrote).
    RightWithoutScheme,
};
enum class Setting { Plain, WithCredentials, WithWrongCredentials };
enum class Store { Reachable, Unreachable };

struct ProxyCase {
    const char* name;
    QStringList arguments;
    Remembered remembered;
    Setting setting;
    Store store;
    int code;
    QString out;          // %1: the proxy's host:port
    QString errFragment;  // %1: the proxy's host:port
    bool installs;        // PS.json afterwards holds the plug-in
    bool rememberedAfter; // the store still holds an entry for the proxy
    // 407s: one for each try's first CONNECT, which never carries credentials, and one for each
    // credential refused. More would be tries with nothing new to give.
    int challenges;
    // 407s to credentials the proxy did not accept.
    int refusals;
    // The proxy asked the program, not only Qt: what the proxy setting carries Qt gives itself.
    bool programAsked;
    friend void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }
};

// The text with the proxy's host:port in place of %1, when it holds one.
QString withProxy(const QString& text, const QString& proxy) {
    return text.contains(QLatin1String("%1")) ? text.arg(proxy) : text;
}

// The program acting as macOS behind the tests' proxy, the release on a server behind it.
class BehindProxy : public ::testing::Test {
protected:
    void SetUp() override {
#if !defined(Q_OS_LINUX)
        GTEST_SKIP() << testing_support::kProxySettingsNotOurs;
#else
        if (::getuid() == 0) {
            GTEST_SKIP() << "runs as root, as whom the program rightly refuses every command "
                            "(scripts/test runs the tests as an unprivileged user)";
        }
#endif
        if (const auto problem = HttpServer::tlsServingProblem()) {
            GTEST_SKIP() << problem->toStdString();
        }
        SKIP_WITHOUT_CREDENTIAL_STORE();
        auto* tls = origin.findChild<QSslServer*>();
        ASSERT_NE(tls, nullptr);
        QSslConfiguration configuration = tls->sslConfiguration();
        configuration.setLocalCertificate(
            QSslCertificate(readFile(kTls + "otherhost-cert.pem"), QSsl::Pem));
        configuration.setPrivateKey(
            QSslKey(readFile(kTls + "otherhost-key.pem"), QSsl::Ec, QSsl::Pem));
        tls->setSslConfiguration(configuration);
        proxy.tunnelHost(kOriginHost);
        const QUrl packageUrl(QStringLiteral("https://%1:%2%3")
                                  .arg(kOriginHost)
                                  .arg(origin.port())
                                  .arg(kPackagePath));
        origin.route(kManifestPath,
                     HttpReply::ok(
                         R"({"hostMinVersion":"23.0.0","name":"Velmar",)"
                         R"("pluginId":"com.velmar.ps","versionString":"1.2.0",)"
                         R"("url":")" +
                             packageUrl.toEncoded() + R"(","sha256":")" +
                             QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex() +
                             "\"}",
                         "application/json"));
        origin.route(kPackagePath, HttpReply::ok(package));
        ASSERT_TRUE(clitest::placeRegistry(home.path(), atStart));
    }
    void TearDown() override {
        if (!IsSkipped()) {
            runTask(credentialstore::forgetProxyCredential(address()));
        }
    }

    proxyauth::ProxyAddress address() const {
        return {QStringLiteral("127.0.0.1"), proxy.port()};
    }
    QString psJsonPath() const {
        return home.path() + "/Library/Application Support/Adobe/UXP/PluginsInfo/v1/PS.json";
    }
    QString logFile() const {
        return home.path() + "/Library/Logs/Velmar Assistant/Velmar Assistant.log";
    }

    QProcessEnvironment environment(Setting setting, Store store) const {
        QProcessEnvironment env = baseEnvironment();
        env.insert("HOME", home.path());
        env.insert("TMPDIR", tmp.path());
        env.insert("VELMAR_HOST_OS", "macos");
        env.insert("VELMAR_MANIFEST_URL", QStringLiteral("https://%1:%2%3")
                                              .arg(kOriginHost)
                                              .arg(origin.port())
                                              .arg(kManifestPath));
        env.insert("VELMAR_CA_FILE", kTls + "otherhost-cert.pem");
        env.insert("VELMAR_PLUGIN_ID", "com.velmar.ps");
        env.insert("VELMAR_RETRY_BASE_MS", "20");
        const auto withCredentials = [&](const QByteArray& password) {
            return QStringLiteral("http://%1:%2@127.0.0.1:%3")
                .arg(QString::fromUtf8(kUser), QString::fromUtf8(password))
                .arg(proxy.port());
        };
        env.insert("https_proxy", setting == Setting::WithCredentials ? withCredentials(kPassword)
                                  : setting == Setting::WithWrongCredentials
                                      ? withCredentials(kWrongPassword)
                                      : QString::fromUtf8(proxy.address()));
        env.insert("DBUS_SESSION_BUS_ADDRESS",
                   store == Store::Reachable
                       ? testing_support::SecretService::busAddress()
                       : testing_support::SecretService::unreachableBusAddress());
        return env;
    }

    ProxyServer proxy{ProxyServer::Scheme::Basic, kUser, kPassword};
    HttpServer origin{HttpServer::Mode::Tls};
    QTemporaryDir home;
    QTemporaryDir tmp;
    const QByteArray package = installtest::buildPackage();
    const QByteArray atStart = registryOf({installtest::kOther});
};

class ProxyCommand : public BehindProxy, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(ProxyCommand, ExitCodeMessageAndStore) {
    const ProxyCase& c = GetParam();
    if (c.remembered != Remembered::Nothing) {
        const QByteArray password = c.remembered == Remembered::Wrong ? kWrongPassword : kPassword;
        const QString scheme = c.remembered == Remembered::RightForDigest ? QStringLiteral("Digest")
                               : c.remembered == Remembered::RightWithoutScheme
                                   ? QString()
                                   : QStringLiteral("Basic");
        ASSERT_EQ(runTask(credentialstore::rememberProxyCredential(
                      address(), {{QString::fromUtf8(kUser), QString::fromUtf8(password)},
                                  scheme,
                                  QStringLiteral("Velmar test proxy")})),
                  QString());
    }
    const QString proxyText = address().text();

    const Ran ran = runProgram(environment(c.setting, c.store), c.arguments);

    EXPECT_EQ(ran.code, c.code) << ran.err.toStdString();
    EXPECT_EQ(ran.out, withProxy(c.out, proxyText)) << ran.err.toStdString();
    EXPECT_TRUE(ran.err.contains(withProxy(c.errFragment, proxyText))) << ran.err.toStdString();
    EXPECT_EQ(readFile(psJsonPath()),
              c.installs ? registryOf({installtest::kOther, installtest::kMine}) : atStart);
    const std::optional<QString> stored =
        testing_support::lookUpStoredSecret(credentialstore::proxyKey(address()));
    EXPECT_EQ(stored.has_value(), c.rememberedAfter);
    EXPECT_EQ(proxy.challenges(), c.challenges);
    EXPECT_EQ(proxy.refusals(), c.refusals);
    // Only a credential remembered for Basic, or one in the setting, ever reaches the proxy.
    if (c.setting == Setting::Plain && c.remembered != Remembered::Right &&
        c.remembered != Remembered::Wrong) {
        EXPECT_TRUE(proxy.authorizations().isEmpty())
            << "the proxy received " << proxy.authorizations().join(' ').toStdString();
    }
    // The log names the proxy and the scheme; no password is in it, nor in what was printed.
    const QString log = QString::fromUtf8(readFile(logFile()));
    EXPECT_EQ(
        log.contains(QStringLiteral("The proxy %1 asks for Basic credentials").arg(proxyText)),
        c.programAsked)
        << log.toStdString();
    for (const QByteArray& secret : {kPassword, kWrongPassword}) {
        EXPECT_FALSE(log.contains(QString::fromUtf8(secret))) << log.toStdString();
        EXPECT_FALSE(ran.err.contains(QString::fromUtf8(secret)));
        EXPECT_FALSE(ran.out.contains(QString::fromUtf8(secret)));
    }
    if (c.store == Store::Unreachable) {
        EXPECT_TRUE(log.contains(
            QStringLiteral("Could not read the Secret Service for the proxy %1").arg(proxyText)))
            << log.toStdString();
    }
}

const QString kAsks = QStringLiteral("Failed: The proxy %1 asks for a user name and password; "
                                     "open the program once and let it remember them.");

// Columns: arguments, store, setting, store reachable, exit code, standard output, standard
// error, installed, remembered afterwards, 407s, refusals, whether the program was asked.
INSTANTIATE_TEST_SUITE_P(
    Table, ProxyCommand,
    ::testing::Values(
        // Nothing to give: one try, no second without credentials, and what to do.
        ProxyCase{"NothingRemembered",
                  {"--install"},
                  Remembered::Nothing,
                  Setting::Plain,
                  Store::Reachable,
                  1,
                  "",
                  kAsks,
                  false,
                  false,
                  1,
                  0,
                  true},
        // The manifest's try without, its try with the remembered credential, the package's.
        ProxyCase{"Remembered",
                  {"--install"},
                  Remembered::Right,
                  Setting::Plain,
                  Store::Reachable,
                  0,
                  "Installed 1.2.0\n",
                  "",
                  true,
                  true,
                  3,
                  0,
                  true},
        // Refused exactly: the command says so and leaves the store to the person.
        ProxyCase{"RememberedRefused",
                  {"--install"},
                  Remembered::Wrong,
                  Setting::Plain,
                  Store::Reachable,
                  1,
                  "",
                  "Failed: The proxy %1 did not accept the remembered user name and password; "
                  "open the program once and let it remember the right ones.",
                  false,
                  true,
                  3,
                  1,
                  true},
        // Given for Digest: the proxy's address asking for Basic gets nothing.
        ProxyCase{"RememberedForAnotherScheme",
                  {"--install"},
                  Remembered::RightForDigest,
                  Setting::Plain,
                  Store::Reachable,
                  1,
                  "",
                  "Failed: The proxy %1 asks for a user name and password for Basic, but the "
                  "remembered ones were given for Digest and are not sent another way without "
                  "asking; open the program once and let it remember them.",
                  false,
                  true,
                  1,
                  0,
                  true},
        ProxyCase{"RememberedWithoutScheme",
                  {"--install"},
                  Remembered::RightWithoutScheme,
                  Setting::Plain,
                  Store::Reachable,
                  1,
                  "",
                  kAsks,
                  false,
                  true,
                  1,
                  0,
                  true},
        // Qt gives what the setting carries without asking the program.
        ProxyCase{"InTheProxySetting",
                  {"--install"},
                  Remembered::Nothing,
                  Setting::WithCredentials,
                  Store::Reachable,
                  0,
                  "Installed 1.2.0\n",
                  "",
                  true,
                  false,
                  2,
                  0,
                  false},
        ProxyCase{"InTheProxySettingRefused",
                  {"--install"},
                  Remembered::Nothing,
                  Setting::WithWrongCredentials,
                  Store::Reachable,
                  1,
                  "",
                  "Failed: The proxy %1 did not accept the user name and password in the proxy "
                  "setting.",
                  false,
                  false,
                  2,
                  1,
                  true},
        // The store's own reason, not advice that cannot help.
        ProxyCase{"StoreUnreachable",
                  {"--install"},
                  Remembered::Nothing,
                  Setting::Plain,
                  Store::Unreachable,
                  1,
                  "",
                  "Failed: The proxy %1 asks for a user name and password, and the Secret Service "
                  "could not be read: ",
                  false,
                  false,
                  1,
                  0,
                  true},
        ProxyCase{"StatusSaysWhy",
                  {"--status"},
                  Remembered::Nothing,
                  Setting::Plain,
                  Store::Reachable,
                  11,
                  "registered: none\navailable: unknown (The proxy %1 asks for a user name and "
                  "password; open the program once and let it remember them.)\n",
                  "",
                  false,
                  false,
                  1,
                  0,
                  true}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// A proxy's question belongs to the step that met it: start-up meets the proxy, the uninstall
// goes on with the build's own id and fails for a reason of its own, and that reason is told,
// not the proxy's.
TEST_F(BehindProxy, AFailedStepIsToldItsOwnReasonNotAnEarlierProxys) {
#if defined(Q_OS_WIN)
    GTEST_SKIP() << "a folder's write permission is taken away differently on Windows";
#else
    ASSERT_EQ(runTask(credentialstore::rememberProxyCredential(
                  address(), {{QString::fromUtf8(kUser), QString::fromUtf8(kPassword)},
                              QStringLiteral("Basic"),
                              QStringLiteral("Velmar test proxy")})),
              QString());
    const QString folder = QFileInfo(psJsonPath()).absolutePath();
    const QByteArray older = registryOf({installtest::kOther, clitest::mineAt("1.1.0")});
    ASSERT_TRUE(clitest::placeRegistry(home.path(), older));
    // Every request meets the proxy and is answered; PS.json can be read, not replaced, so the
    // update's last step fails on its own.
    ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    const Ran ran = runProgram(environment(Setting::Plain, Store::Reachable), {"--install"});
    QFile::setPermissions(folder,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    EXPECT_EQ(ran.code, 1) << ran.err.toStdString();
    EXPECT_GE(proxy.challenges(), 1) << "the run did not meet the proxy";
    EXPECT_EQ(origin.requestCount(kPackagePath), 1) << "the download did not get through";
    EXPECT_TRUE(ran.err.contains(QStringLiteral("Failed: "))) << ran.err.toStdString();
    EXPECT_FALSE(ran.err.contains(QStringLiteral("proxy"))) << ran.err.toStdString();
    EXPECT_EQ(readFile(psJsonPath()), older);
#endif
}

} // namespace
} // namespace clitest
