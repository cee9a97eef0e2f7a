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

enum class Remembered { Nothing, Right, Wrong };
enum class Setting { Plain, WithCredentials };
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
    // The proxy asked the program, not only Qt: what the proxy setting carries Qt gives itself.
    bool programAsked;
    friend void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }
};

// The text with the proxy's host:port in place of %1, when it holds one.
QString withProxy(const QString& text, const QString& proxy) {
    return text.contains(QLatin1String("%1")) ? text.arg(proxy) : text;
}

class ProxyCommand : public ::testing::TestWithParam<ProxyCase> {
protected:
    void SetUp() override {
#if !defined(Q_OS_LINUX)
        GTEST_SKIP() << "the system's proxy comes from https_proxy on Linux only; Windows and "
                        "macOS read their own settings";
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
        ASSERT_TRUE(installtest::writeFile(psJsonPath(), atStart));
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

    QProcessEnvironment environment(const ProxyCase& c) const {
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
        const QString withCredentials =
            QStringLiteral("http://%1:%2@127.0.0.1:%3")
                .arg(QString::fromUtf8(kUser), QString::fromUtf8(kPassword))
                .arg(proxy.port());
        env.insert("https_proxy", c.setting == Setting::WithCredentials
                                      ? withCredentials
                                      : QString::fromUtf8(proxy.address()));
        env.insert("DBUS_SESSION_BUS_ADDRESS",
                   c.store == Store::Reachable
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

TEST_P(ProxyCommand, ExitCodeMessageAndStore) {
    const ProxyCase& c = GetParam();
    if (c.remembered != Remembered::Nothing) {
        const QByteArray password = c.remembered == Remembered::Right ? kPassword : kWrongPassword;
        ASSERT_EQ(runTask(credentialstore::rememberProxyCredential(
                      address(), {QString::fromUtf8(kUser), QString::fromUtf8(password)})),
                  QString());
    }
    const QString proxyText = address().text();

    const Ran ran = runProgram(environment(c), c.arguments);

    EXPECT_EQ(ran.code, c.code) << ran.err.toStdString();
    EXPECT_EQ(ran.out, withProxy(c.out, proxyText)) << ran.err.toStdString();
    EXPECT_TRUE(ran.err.contains(withProxy(c.errFragment, proxyText))) << ran.err.toStdString();
    EXPECT_EQ(readFile(psJsonPath()),
              c.installs ? registryOf({installtest::kOther, installtest::kMine}) : atStart);
    const std::optional<QString> stored =
        testing_support::lookUpStoredSecret(credentialstore::proxyKey(address()));
    EXPECT_EQ(stored.has_value(), c.rememberedAfter);
    EXPECT_EQ(proxy.challenges(), c.challenges);
    EXPECT_EQ(proxy.refusals(), c.remembered == Remembered::Wrong ? 1 : 0);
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
// error, installed, remembered afterwards, 407s, whether the program was asked.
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
                  true},
        ProxyCase{"RememberedRefused",
                  {"--install"},
                  Remembered::Wrong,
                  Setting::Plain,
                  Store::Reachable,
                  1,
                  "",
                  "Failed: The proxy %1 did not accept the remembered user name and password, so "
                  "they were forgotten; open the program once and let it remember the right ones.",
                  false,
                  false,
                  3,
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
                  false},
        ProxyCase{"StoreUnreachable",
                  {"--install"},
                  Remembered::Nothing,
                  Setting::Plain,
                  Store::Unreachable,
                  1,
                  "",
                  kAsks,
                  false,
                  false,
                  1,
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
                  true}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

} // namespace
} // namespace clitest
