#include "networkfixture.h"

#include "core/manifest.h"

#include <QSignalSpy>
#include <QTcpServer>

namespace networktest {
namespace {

using testing_support::drainEvents;
using testing_support::waitUntil;

const QString kManifestPath = QStringLiteral("/apps/psx/77ee3966_PS.json");

const QByteArray kManifest =
    R"({"hostMinVersion":"23.0.0","name":"Velmar","pluginId":"com.velmar.ps",)"
    R"("versionString":"1.2.0","url":"https://cdn.example.com/velmar.ccx"})";

class StartupTest : public NetworkTest {
protected:
    StartupTest()
        : manifestUrl("VELMAR_MANIFEST_URL", server.url(kManifestPath).toEncoded()) {}

    // Starts up and waits for the chain's end; the loading flag is checked at once.
    bool startUp() {
        QSignalSpy finished(&state, &MyAppSate::startupFinished);
        state.initState();
        EXPECT_TRUE(state._isLoading) << "the first frame must show the spinner";
        EXPECT_TRUE(waitUntil([&] { return finished.count() == 1; }));
        drainEvents();
        return finished.count() == 1 && finished.at(0).at(0).toBool();
    }

    // The spinner stays and one error status says that the release information could not be
    // loaded and why: `shown`, or else the error's own text.
    void expectFailedStartUp(const QString& errorFragment, const QString& shown = {}) {
        EXPECT_TRUE(state._isLoading) << "the spinner stays";
        const QStringList errors = log.messages(QStringLiteral("main"), QtCriticalMsg);
        ASSERT_EQ(errors.size(), 2) << errors.join('\n').toStdString();
        EXPECT_TRUE(errors[0].contains(errorFragment)) << errors[0].toStdString();
        EXPECT_EQ(errors[1], QStringLiteral("installer initialization failed"));
        EXPECT_EQ(delivered, QList<qint64>{-1}) << "one status without a percentage";
        EXPECT_EQ(messages,
                  QStringList{QStringLiteral("The plug-in's release information could not be "
                                             "loaded: ") +
                              (shown.isEmpty() ? errors[0] : shown)});
        EXPECT_TRUE(state._statusIsError);
    }

    void saveRegistryWith(const Plugin& entry) {
        PluginRegistry registry;
        registry.addPlugin(entry);
        ASSERT_TRUE(awaitTask(registry.saveRegistry()).value);
    }

    HttpServer server;
    ScopedEnv manifestUrl;
};

// ---- what the manifest may hold -------------------------------------------------------------

struct ManifestCase {
    const char* name;
    int status;
    QByteArray contentType;
    QByteArray body;
    const char* errorFragment; // null: start-up succeeds
    const char* expectedName;
    const char* shown = nullptr; // on failure, when the screen shows other than the error's text
    friend void PrintTo(const ManifestCase& c, std::ostream* out) { *out << c.name; }
};

class StartupManifest : public StartupTest, public ::testing::WithParamInterface<ManifestCase> {};

TEST_P(StartupManifest, AcceptsOnlyObjectsWithTheFiveStrings) {
    const ManifestCase& c = GetParam();
    HttpReply reply = HttpReply::withStatus(c.status, c.body);
    if (!c.contentType.isEmpty()) {
        reply.header("Content-Type", c.contentType);
    }
    server.route(kManifestPath, reply);

    const bool ok = startUp();

    EXPECT_EQ(server.requestCount(kManifestPath), 1);
    if (c.errorFragment) {
        EXPECT_FALSE(ok);
        expectFailedStartUp(QString::fromUtf8(c.errorFragment), QString::fromUtf8(c.shown));
        return;
    }
    ASSERT_TRUE(ok);
    EXPECT_FALSE(state._isLoading);
    EXPECT_FALSE(state._isInstalled);
    ASSERT_TRUE(state.plugin);
    EXPECT_EQ(state.plugin->name(), QString::fromUtf8(c.expectedName));
    EXPECT_EQ(state.plugin->hostMinVersion(), QStringLiteral("23.0.0"));
    EXPECT_EQ(state.plugin->pluginId(), QStringLiteral("com.velmar.ps"));
    EXPECT_EQ(state.plugin->versionString(), QStringLiteral("1.2.0"));
    EXPECT_EQ(state.plugin->path(), QStringLiteral("$localPlugins/External/com.velmar.ps_1.2.0"));
    EXPECT_EQ(state.plugin->status(), QStringLiteral("enabled"));
    EXPECT_EQ(state.plugin->type(), QStringLiteral("uxp"));
    EXPECT_EQ(state.packageUrl, QStringLiteral("https://cdn.example.com/velmar.ccx"));
    EXPECT_TRUE(log.messages(QStringLiteral("main"), QtCriticalMsg).isEmpty());
}

#define MEMBERS_BUT_URL                                                                            \
    R"("hostMinVersion":"23.0.0","name":"Velmar","pluginId":"com.velmar.ps","versionString":"1.2.0")"
#define URL_MEMBER R"("url":"https://cdn.example.com/velmar.ccx")"
#define WITH_NAME(name)                                                                            \
    R"({"hostMinVersion":"23.0.0","name":")" name R"(","pluginId":"com.velmar.ps",)"               \
    R"("versionString":"1.2.0",)" URL_MEMBER "}"

INSTANTIATE_TEST_SUITE_P(
    Table, StartupManifest,
    ::testing::Values(
        ManifestCase{"Plain", 200, "application/json", kManifest, nullptr, "Velmar"},
        ManifestCase{"ExtraMembersIgnored", 200, "application/json",
                     "{" MEMBERS_BUT_URL "," URL_MEMBER
                     R"(,"path":"/elsewhere","status":"disabled",)"
                     R"("extra":[1,{"a":null}]})",
                     nullptr, "Velmar"},
        ManifestCase{"NotFoundStatusWithValidManifest", 404, "application/json", kManifest, nullptr,
                     "Velmar"},
        ManifestCase{"Latin1NameWithoutCharset", 200, "application/json",
                     WITH_NAME("Caf\xe9 Cr\xe8me"), nullptr, "Café Crème"},
        ManifestCase{"Utf8NameWithoutCharset", 200, "application/json",
                     WITH_NAME("Caf\xc3\xa9 R\xc3\xb6hre \xe2\x9c\x93"), nullptr,
                     "Caf\xc3\xa9 R\xc3\xb6hre \xe2\x9c\x93"},
        ManifestCase{"Utf8NameAsPlusJsonWithoutCharset", 200, "application/manifest+json",
                     WITH_NAME("Caf\xc3\xa9"), nullptr, "Caf\xc3\xa9"},
        ManifestCase{"Utf8CharsetAnyCase", 200, "application/json; CharSet=\"Utf-8\"",
                     WITH_NAME("Caf\xc3\xa9"), nullptr, "Café"},
        ManifestCase{"InvalidUtf8", 200, "application/json; charset=utf-8", WITH_NAME("Caf\xe9"),
                     "UTF-8", nullptr},
        ManifestCase{"VersionIsANumber", 200, "application/json",
                     R"({"hostMinVersion":"23.0.0","name":"Velmar","pluginId":"com.velmar.ps",)"
                     R"("versionString":1.2,)" URL_MEMBER "}",
                     "versionString", nullptr},
        ManifestCase{"NameIsNull", 200, "application/json",
                     R"({"hostMinVersion":"23.0.0","name":null,"pluginId":"com.velmar.ps",)"
                     R"("versionString":"1.2.0",)" URL_MEMBER "}",
                     "name", nullptr},
        ManifestCase{"UrlMissing", 200, "application/json", "{" MEMBERS_BUT_URL "}", "url",
                     nullptr},
        ManifestCase{"TopLevelArray", 200, "application/json", "[" + kManifest + "]",
                     "not a JSON object", nullptr},
        ManifestCase{"HtmlErrorPage", 404, "text/html",
                     "<html><body><h1>Not Found</h1></body></html>", "not valid JSON", nullptr,
                     "Not Found"},
        ManifestCase{"ServiceUnavailable", 503, "text/plain", "later", "not valid JSON", nullptr,
                     "Service Unavailable"},
        ManifestCase{"EmptyBody", 200, "application/json", "", "not valid JSON", nullptr},
        // A bad digest is refused by the install, not by start-up (which would leave a spinner).
        ManifestCase{"Sha256Malformed", 200, "application/json",
                     "{" MEMBERS_BUT_URL "," URL_MEMBER R"(,"sha256":"abc123"})", nullptr,
                     "Velmar"},
        ManifestCase{"Sha256NotAString", 200, "application/json",
                     "{" MEMBERS_BUT_URL "," URL_MEMBER R"(,"sha256":42})", nullptr, "Velmar"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(StartupTest, LogsTheReleaseButNotThePackageAddressesSecrets) {
    server.route(kManifestPath,
                 HttpReply::ok("{" MEMBERS_BUT_URL R"(,"url":"https://u:pw@cdn.example.com/v.ccx)"
                               R"(?token=s3cret#frag"})",
                               "application/json"));
    ASSERT_TRUE(startUp());
    const QString all = log.messages(QStringLiteral("main")).join('\n');
    EXPECT_TRUE(all.contains(QStringLiteral("Release com.velmar.ps 1.2.0 (Velmar, for Photoshop "
                                            "23.0.0 or later); package "
                                            "https://cdn.example.com/v.ccx; SHA-256 none; "
                                            "unsigned")))
        << all.toStdString();
    EXPECT_FALSE(all.contains(QStringLiteral("s3cret")) || all.contains(QStringLiteral("pw")) ||
                 all.contains(QStringLiteral("frag")))
        << all.toStdString();
}

TEST_F(StartupTest, KeepsTheManifestSha256InLowerCase) {
    const QByteArray digest(64, 'A');
    server.route(kManifestPath, HttpReply::ok("{" MEMBERS_BUT_URL "," URL_MEMBER R"(,"sha256":")" +
                                              digest + "\"}"));
    ASSERT_TRUE(startUp());
    EXPECT_EQ(state.packageSha256, QString(64, QLatin1Char('a')));
}

TEST_F(StartupTest, WithoutSha256NothingIsChecked) {
    server.route(kManifestPath, HttpReply::ok(kManifest));
    ASSERT_TRUE(startUp());
    EXPECT_TRUE(state.packageSha256.isEmpty());
}

// ---- installed check -----------------------------------------------------------------------

TEST_F(StartupTest, SameIdWithAnOlderVersionCountsAsInstalled) {
    saveRegistryWith(Plugin(QStringLiteral("22.0.0"), QStringLiteral("Velmar"),
                            QStringLiteral("com.velmar.ps"), QStringLiteral("1.0.0")));
    server.route(kManifestPath, HttpReply::ok(kManifest));

    ASSERT_TRUE(startUp());
    EXPECT_TRUE(state._isInstalled);
    ASSERT_EQ(state.pluginRegistry.plugins().size(), 1);
}

TEST_F(StartupTest, OtherPluginsDoNotCount) {
    saveRegistryWith(Plugin(QStringLiteral("23.0.0"), QStringLiteral("Other"),
                            QStringLiteral("com.other.ps"), QStringLiteral("1.2.0")));
    server.route(kManifestPath, HttpReply::ok(kManifest));

    ASSERT_TRUE(startUp());
    EXPECT_FALSE(state._isInstalled);
}

// ---- transport -----------------------------------------------------------------------------

TEST_F(StartupTest, ManifestOverHttpsWithTheTrustedTestCertificate) {
    if (const std::optional<QString> problem = HttpServer::tlsServingProblem()) {
        GTEST_SKIP() << problem->toStdString();
    }
    HttpServer tls(HttpServer::Mode::Tls);
    tls.route(kManifestPath, HttpReply::ok(kManifest, "application/json"));
    ScopedEnv url("VELMAR_MANIFEST_URL", tls.url(kManifestPath).toEncoded());

    ASSERT_TRUE(startUp());
    EXPECT_EQ(tls.requestCount(kManifestPath), 1);
}

TEST_F(StartupTest, FollowsRedirectsToTheManifest) {
    server.route(QStringLiteral("/moved"),
                 HttpReply::redirect(server.url(kManifestPath).toString(), 301));
    server.route(kManifestPath, HttpReply::ok(kManifest));
    ScopedEnv url("VELMAR_MANIFEST_URL", server.url(QStringLiteral("/moved")).toEncoded());

    ASSERT_TRUE(startUp());
    EXPECT_EQ(state.plugin->name(), QStringLiteral("Velmar"));
}

TEST_F(StartupTest, UnreachableManifestKeepsTheSpinner) {
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const QString url =
        QStringLiteral("http://127.0.0.1:%1%2").arg(probe.serverPort()).arg(kManifestPath);
    probe.close();
    ScopedEnv override("VELMAR_MANIFEST_URL", url.toUtf8());

    EXPECT_FALSE(startUp());
    expectFailedStartUp(url);
    EXPECT_FALSE(state.plugin);
}

TEST_F(StartupTest, RegistryFailureStopsBeforeTheRequest) {
    ScopedHostSystem other(HostSystem{HostOs::Other, [](const QString&) { return std::nullopt; }});
    server.route(kManifestPath, HttpReply::ok(kManifest));

    EXPECT_FALSE(startUp());
    EXPECT_TRUE(state._isLoading);
    EXPECT_EQ(log.messages(QStringLiteral("main"), QtCriticalMsg).value(1),
              QStringLiteral("installer initialization failed"));
    EXPECT_EQ(server.requests().size(), 0);
    EXPECT_EQ(messages,
              QStringList{QStringLiteral("Photoshop's list of installed plug-ins could "
                                         "not be read: This platform is not supported.")});
}

TEST(ManifestEndpoint, BuiltInAddressOrTheDeveloperOverride) {
    {
        ScopedEnv none("VELMAR_MANIFEST_URL", "");
        EXPECT_EQ(manifestUrl(), QUrl(QStringLiteral("https://" VELMAR_MANIFEST_HOST
                                                     "/apps/psx/77ee3966_PS.json")));
    }
    ScopedEnv local("VELMAR_MANIFEST_URL", "http://127.0.0.1:9/m.json");
    EXPECT_EQ(manifestUrl(), QUrl(QStringLiteral("http://127.0.0.1:9/m.json")));
}

} // namespace
} // namespace networktest
