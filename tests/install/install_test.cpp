#include "installfixture.h"

#include "platform/httperrors.h"
#include "support/inodeflag.h"

namespace installtest {
namespace {

// True when `shown` is what the status area sees for statuses published in the order of
// `published`: one delivery per status, in order, each showing the shared record as it was at
// the end of the turn that published it (so a later status of the same turn may show in place of
// an earlier one, never an earlier one in place of a later one).
::testing::AssertionResult showsInPublishedOrder(const QList<Shown>& shown,
                                                 const QList<Shown>& published) {
    if (shown.size() != published.size()) {
        return ::testing::AssertionFailure()
               << shown.size() << " deliveries for " << published.size()
               << " statuses: " << ::testing::PrintToString(shown);
    }
    qsizetype j = 0;
    for (qsizetype i = 0; i < shown.size(); ++i) {
        j = std::max(j, i);
        while (j < published.size() && !(published[j] == shown[i])) {
            ++j;
        }
        if (j == published.size()) {
            return ::testing::AssertionFailure()
                   << "delivery " << i << " is out of order: " << ::testing::PrintToString(shown);
        }
    }
    if (shown.last() != published.last()) {
        return ::testing::AssertionFailure()
               << "last delivery is " << ::testing::PrintToString(shown.last());
    }
    return ::testing::AssertionSuccess();
}

void expectUnpacked(const QString& folder) {
    for (const auto& [name, content] : packageFiles()) {
        EXPECT_EQ(readFile(folder + '/' + name), content) << name.toStdString();
    }
}

// ---- a whole install ---------------------------------------------------------------------------

TEST_F(InstallTest, InstallPublishesItsStatusesInOrderAndAppendsTheEntry) {
    ASSERT_TRUE(writeFile(psJsonPath(), registryOf({kOther})));
    serveManifest(packageSha256());
    server.route(kPackagePath, pacedPackage());
    launch();
    ASSERT_FALSE(state()->_isInstalled);
    ASSERT_EQ(buttonText(), "Install");

    // The status in force whenever the host folders are looked up during the install, and whether
    // the plug-in folder was there yet: the unpacking looks them up before it makes the folder,
    // the registration after.
    struct Lookup {
        Shown status;
        bool folderExists;
    };
    QList<Lookup> lookups;
    onHomeLookup = [&] {
        lookups.append({{state()->_status.message, state()->_status.progress},
                        QFileInfo::exists(pluginFolder())});
    };

    press();
    EXPECT_TRUE(state()->isInstalling()) << "set in the turn of the press";
    ASSERT_TRUE(finished(*installs));
    onHomeLookup = nullptr;

    const QList<Shown> published{{kDownloading, 0},
                                 {kDownloading, firstHalfPercent()},
                                 {kDownloading, 100},
                                 {kInstalling, -1},
                                 {kInstalled, -1}};
    // The halves are paced, so the first two are seen as published.
    ASSERT_GE(shown.size(), 2);
    EXPECT_EQ(shown[0], published[0]);
    EXPECT_EQ(shown[1], published[1]);
    EXPECT_TRUE(showsInPublishedOrder(shown, published));

    const Lookup* unpacking = nullptr;
    const Lookup* registering = nullptr;
    for (const Lookup& lookup : lookups) {
        (lookup.folderExists ? registering : unpacking) = &lookup;
    }
    ASSERT_TRUE(unpacking && registering) << lookups.size() << " lookups";
    EXPECT_EQ(unpacking->status, (Shown{kInstalling, -1})) << "shown before unpacking";
    EXPECT_EQ(registering->status, (Shown{kInstalling, -1})) << "success comes after the registry";

    EXPECT_FALSE(QFileInfo::exists(packageFile())) << "temporary package deleted";
    EXPECT_TRUE(mainLog(QtDebugMsg).contains("Deleting temporary file: " + packageFile()));
    EXPECT_EQ(readFile(psJsonPath()), registryOf({kOther, kMine}));
    expectUnpacked(pluginFolder());
    EXPECT_EQ(server.requestCount(kPackagePath), 1);

    EXPECT_FALSE(state()->isInstalling());
    EXPECT_TRUE(state()->_isInstalled);
    EXPECT_EQ(hintText(), kHintInstalled);
    EXPECT_EQ(buttonText(), "Uninstall");
    EXPECT_FALSE(buttonSpins());
    EXPECT_EQ(labelText(), kInstalled);
    EXPECT_TRUE(mainLog(QtCriticalMsg).isEmpty())
        << mainLog(QtCriticalMsg).join('\n').toStdString();
}

TEST_F(InstallTest, SecondPressWhileInstallingStartsAndPublishesNothing) {
    bool release = false;
    serveManifest();
    server.route(kPackagePath, pacedPackage([&] { return release; }));
    launch();

    press();
    // Half the package has arrived and its percentage is on screen; the rest is held back.
    ASSERT_TRUE(waitUntil([&] { return shown.size() >= 2; }));
    settle();
    ASSERT_TRUE(buttonSpins());
    const qsizetype deliveries = shown.size();
    const qsizetype requests = server.requests().size();
    const qsizetype logLines = log.entries().size();

    press();
    settle();

    EXPECT_EQ(shown.size(), deliveries) << "nothing published";
    EXPECT_EQ(log.entries().size(), logLines) << "nothing logged";
    EXPECT_EQ(server.requests().size(), requests) << "no second download";
    EXPECT_TRUE(state()->isInstalling());
    EXPECT_TRUE(buttonSpins());

    release = true;
    ASSERT_TRUE(finished(*installs));
    EXPECT_EQ(installs->count(), 1);
    EXPECT_EQ(server.requestCount(kPackagePath), 1);
    EXPECT_EQ(readFile(psJsonPath()), registryOf({kMine}));
}

TEST_F(InstallTest, PackageAlreadyGoneAtTheEndIsNotAnError) {
    serveManifest();
    server.route(kPackagePath, pacedPackage());
    launch();
    // The registration looks the host folders up once the unpacked files are complete: the
    // package is taken away right there, after unpacking and before the last step.
    const QString lastFile = pluginFolder() + '/' + packageFiles().last().first;
    int takenAway = 0;
    onHomeLookup = [&] {
        if (QFileInfo::exists(lastFile) && QFile::exists(packageFile()) &&
            QFile::remove(packageFile())) {
            ++takenAway;
        }
    };

    press();
    ASSERT_TRUE(finished(*installs));
    onHomeLookup = nullptr;

    EXPECT_EQ(takenAway, 1);
    EXPECT_FALSE(QFileInfo::exists(packageFile()));
    EXPECT_EQ(shown.last(), (Shown{kInstalled, -1}));
    EXPECT_EQ(labelText(), kInstalled);
    EXPECT_TRUE(mainLog(QtDebugMsg).filter("Deleting temporary file: ").isEmpty());
    EXPECT_TRUE(mainLog(QtCriticalMsg).isEmpty())
        << mainLog(QtCriticalMsg).join('\n').toStdString();
    EXPECT_TRUE(state()->_isInstalled);
    EXPECT_EQ(buttonText(), "Uninstall");
    EXPECT_EQ(readFile(psJsonPath()), registryOf({kMine}));
}

// An antivirus scanner holding the package, say: the plug-in is installed and registered all the
// same, so that is what the screen says; the file goes with the next download.
TEST_F(InstallTest, PackageThatCannotBeDeletedAtTheEndIsNotAnError) {
    serveManifest();
    server.route(kPackagePath, pacedPackage());
    launch();
    const QString lastFile = pluginFolder() + '/' + packageFiles().last().first;
    std::unique_ptr<testing_support::LockedFolder> lock;
    onHomeLookup = [&] {
        if (!lock && QFileInfo::exists(lastFile)) {
            lock = std::make_unique<testing_support::LockedFolder>(tmp.path());
        }
    };

    press();
    const bool installed = finished(*installs);
    onHomeLookup = nullptr;
    ASSERT_TRUE(lock) << "the registration never looked the host folders up";
    const bool locked = lock->effective();
    lock.reset();
    if (!locked) {
        GTEST_SKIP() << "cannot make a folder refuse deletions on this file system";
    }

    EXPECT_TRUE(installed);
    EXPECT_EQ(shown.last(), (Shown{kInstalled, -1}));
    EXPECT_EQ(labelText(), kInstalled);
    EXPECT_TRUE(state()->_isInstalled);
    EXPECT_EQ(buttonText(), "Uninstall");
    EXPECT_EQ(readFile(psJsonPath()), registryOf({kMine}));
    EXPECT_TRUE(QFileInfo::exists(packageFile())) << "the package stays for the next download";
    const QStringList errors = mainLog(QtCriticalMsg);
    ASSERT_EQ(errors.size(), 1) << errors.join('\n').toStdString();
    EXPECT_TRUE(errors[0].startsWith("Cannot delete " + packageFile())) << errors[0].toStdString();
}

// ---- failed installs ----------------------------------------------------------------------------

struct StatusCase {
    const char* name;
    int status;
    QByteArray reason;
    friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
};

class InstallHttpStatus : public InstallTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(InstallHttpStatus, ShowsTheReasonPhraseAloneAndKeepsTheSpinner) {
    const StatusCase& c = GetParam();
    ASSERT_TRUE(writeFile(psJsonPath(), registryOf({kOther})));
    serveManifest();
    HttpReply reply = HttpReply::withStatus(c.status, "<html>error page</html>");
    reply.reason = c.reason;
    server.route(kPackagePath, reply);
    launch();

    press();
    EXPECT_FALSE(finished(*installs));

    const QString phrase = QString::fromLatin1(c.reason);
    EXPECT_EQ(shown.last(), (Shown{phrase, -1}));
    EXPECT_EQ(labelText(), phrase) << "no percentage, no status code";
    EXPECT_EQ(mainLog(QtCriticalMsg), QStringList{"Error caught: " + phrase});
    EXPECT_TRUE(state()->isInstalling());
    EXPECT_FALSE(state()->_isInstalled);
    EXPECT_TRUE(buttonSpins());
    EXPECT_EQ(readFile(psJsonPath()), registryOf({kOther}));
    EXPECT_FALSE(QFileInfo::exists(pluginFolder()));
    EXPECT_FALSE(QFileInfo::exists(packageFile()));

    // For the rest of the run a press does nothing.
    const qsizetype deliveries = shown.size();
    press();
    settle();
    EXPECT_EQ(server.requestCount(kPackagePath), 1);
    EXPECT_EQ(shown.size(), deliveries);
    EXPECT_TRUE(buttonSpins());
}

INSTANTIATE_TEST_SUITE_P(
    Table, InstallHttpStatus,
    ::testing::Values(StatusCase{"NotFound", 404, "Not Found"},
                      StatusCase{"OwnPhrase", 503, "Down for maintenance until noon"},
                      StatusCase{"PartialContentIsNotOk", 206, "Partial Content"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(InstallTest, PackageThatDoesNotMatchTheManifestDigestIsRejected) {
    ASSERT_TRUE(writeFile(psJsonPath(), registryOf({kOther})));
    serveManifest(QByteArray(64, 'f'));
    server.route(kPackagePath, pacedPackage());
    launch();

    press();
    EXPECT_FALSE(finished(*installs));

    ASSERT_FALSE(shown.isEmpty());
    EXPECT_EQ(shown.last().progress, -1);
    EXPECT_TRUE(shown.last().message.contains("corrupt or has been tampered with"))
        << shown.last().message.toStdString();
    EXPECT_EQ(labelText(), shown.last().message);
    EXPECT_FALSE(shown.contains(Shown{kInstalling, -1})) << "nothing unpacked";
    EXPECT_FALSE(QFileInfo::exists(pluginFolder()));
    EXPECT_FALSE(QFileInfo::exists(packageFile())) << "the rejected download is not kept";
    EXPECT_EQ(readFile(psJsonPath()), registryOf({kOther}));
    EXPECT_TRUE(state()->isInstalling());
    EXPECT_FALSE(state()->_isInstalled);
}

// What the manifest's "sha256" holds, as the release tools write it. null and "" mean no
// digest; anything else that is not 64 hex digits cannot check the package, so the install
// refuses it before asking the package server for anything.
struct DigestValueCase {
    const char* name;
    QByteArray json; // the member's value as it stands in the manifest
    bool installs;
    friend void PrintTo(const DigestValueCase& c, std::ostream* os) { *os << c.name; }
};

class InstallDigestValue : public InstallTest,
                           public ::testing::WithParamInterface<DigestValueCase> {};

TEST_P(InstallDigestValue, NullOrEmptyIsNoDigestAnyOtherMalformedValueRefusesAtOnce) {
    const DigestValueCase& c = GetParam();
    ASSERT_TRUE(writeFile(psJsonPath(), registryOf({kOther})));
    server.route(kManifestPath,
                 HttpReply::ok(R"({"hostMinVersion":"23.0.0","name":"Velmar",)"
                               R"("pluginId":"com.velmar.ps","versionString":"1.2.0","url":")" +
                                   server.url(kPackagePath).toEncoded() + R"(","sha256":)" +
                                   c.json + "}",
                               "application/json"));
    server.route(kPackagePath, HttpReply::ok(package));
    launch();
    ASSERT_EQ(buttonText(), "Install") << "start-up succeeds whatever the digest";

    press();
    const bool installed = finished(*installs);

    if (c.installs) {
        EXPECT_TRUE(installed) << shown.last().message.toStdString();
        EXPECT_EQ(readFile(psJsonPath()), registryOf({kOther, kMine}));
        return;
    }
    EXPECT_FALSE(installed);
    EXPECT_EQ(server.requestCount(kPackagePath), 0) << "nothing is downloaded";
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_EQ(shown.last().progress, -1);
    EXPECT_TRUE(shown.last().message.contains(R"("sha256")")) << shown.last().message.toStdString();
    EXPECT_FALSE(shown.contains(Shown{kDownloading, 0}));
    EXPECT_EQ(labelText(), shown.last().message);
    EXPECT_FALSE(QFileInfo::exists(pluginFolder()));
    EXPECT_FALSE(QFileInfo::exists(packageFile()));
    EXPECT_EQ(readFile(psJsonPath()), registryOf({kOther}));
    EXPECT_TRUE(buttonSpins());
}

INSTANTIATE_TEST_SUITE_P(Table, InstallDigestValue,
                         ::testing::Values(DigestValueCase{"Null", "null", true},
                                           DigestValueCase{"EmptyText", R"("")", true},
                                           DigestValueCase{"TooShort", R"("abc123")", false},
                                           DigestValueCase{"NotHex",
                                                           '"' + QByteArray(64, 'g') + '"', false},
                                           DigestValueCase{"Number", "42", false}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// Qt 6.4 may report a chunked body that the server cut short as complete: whatever the download
// says, such a package must never be registered, with or without a digest in the manifest.
class InstallCutChunked : public InstallTest, public ::testing::WithParamInterface<bool> {};

TEST_P(InstallCutChunked, IsNeverRegistered) {
    ASSERT_TRUE(writeFile(psJsonPath(), registryOf({kOther})));
    serveManifest(GetParam() ? packageSha256() : QByteArray());
    HttpReply reply;
    reply.framing = HttpReply::Framing::Chunked;
    reply.body = {BodyStep::bytes(package.left(package.size() / 2)), BodyStep::drop()};
    server.route(kPackagePath, reply);
    launch();

    press();
    EXPECT_FALSE(finished(*installs));

    ASSERT_FALSE(shown.isEmpty());
    EXPECT_EQ(shown.last().progress, -1);
    EXPECT_NE(shown.last().message, kInstalled);
    EXPECT_EQ(readFile(psJsonPath()), registryOf({kOther}));
    EXPECT_FALSE(state()->_isInstalled);
    EXPECT_TRUE(state()->isInstalling());
}

INSTANTIATE_TEST_SUITE_P(Digest, InstallCutChunked, ::testing::Bool(), [](const auto& paramInfo) {
    return std::string(paramInfo.param ? "WithDigest" : "WithoutDigest");
});

// ---- uninstall
// ------------------------------------------------------------------------------------

TEST_F(InstallTest, UninstallKeepsTheFilesAndAnInstallInTheSameRunUnpacksAndAppendsAgain) {
    ASSERT_TRUE(writeFile(psJsonPath(), registryOf({kMine, kOther})));
    ASSERT_TRUE(writeFile(pluginFolder() + "/manifest.json", "stale"));
    ASSERT_TRUE(writeFile(pluginFolder() + "/notes.txt", "the user's own"));
    serveManifest();
    server.route(kPackagePath, pacedPackage());
    launch();
    ASSERT_TRUE(state()->_isInstalled);

    press();
    ASSERT_TRUE(finished(*uninstalls));
    EXPECT_EQ(readFile(psJsonPath()), registryOf({kOther}));
    EXPECT_EQ(readFile(pluginFolder() + "/manifest.json"), "stale") << "uninstall removes no file";
    EXPECT_EQ(readFile(pluginFolder() + "/notes.txt"), "the user's own");
    EXPECT_EQ(buttonText(), "Install");
    EXPECT_EQ(server.requestCount(kPackagePath), 0);

    shown.clear();
    press();
    ASSERT_TRUE(finished(*installs));
    EXPECT_EQ(server.requestCount(kPackagePath), 1);
    expectUnpacked(pluginFolder());
    EXPECT_EQ(readFile(pluginFolder() + "/notes.txt"), "the user's own");
    EXPECT_EQ(readFile(psJsonPath()), registryOf({kOther, kMine})) << "appended at the end";
    EXPECT_FALSE(QFileInfo::exists(packageFile()));
    EXPECT_EQ(shown.last(), (Shown{kInstalled, -1}));
    EXPECT_EQ(buttonText(), "Uninstall");
}

// ---- start-up and the first frame ---------------------------------------------------------------

// The loading spinner is drawn before start-up's first request: setting that request up (TLS, the
// trust store) holds the UI thread long enough to keep the window blank otherwise.
TEST_F(InstallTest, StartUpFetchesTheManifestOnlyOnceTheFirstFrameIsDrawn) {
    serveManifest();
    app = std::make_unique<MyApp>(MyApp::Start::RunStartup);
    app->resize(400, 600);
    EXPECT_TRUE(state()->_isLoading);
    // Well inside the moment a screen that never shows is given.
    waitUntil([] { return false; }, 250);
    EXPECT_EQ(server.requestCount(kManifestPath), 0) << "fetched before any frame was drawn";

    app->show();
    ASSERT_EVENTUALLY_TRUE(!state()->_isLoading, kChainMs);
    EXPECT_EQ(server.requestCount(kManifestPath), 1);
    EXPECT_EVENTUALLY_EQ(buttonText(), "Install", 5000);
}

TEST_F(InstallTest, StartUpOfAScreenThatIsNeverShownStillRuns) {
    serveManifest();
    app = std::make_unique<MyApp>(MyApp::Start::RunStartup);
    ASSERT_EVENTUALLY_TRUE(!state()->_isLoading, kChainMs);
    EXPECT_FALSE(app->isVisible());
    EXPECT_EQ(server.requestCount(kManifestPath), 1);
    EXPECT_TRUE(state()->plugin.has_value());
}

} // namespace
} // namespace installtest
