// A newer release for a registered plug-in: Update, in place. And the registry mends that keep
// one entry per id when PS.json changes between start-up and a press.
#include "installfixture.h"

#include <QAccessible>

namespace installtest {
namespace {

inline QByteArray mineAt(const char* version) {
    return QByteArray(R"({"hostMinVersion":"22.0.0","name":"Velmar",)"
                      R"("path":"$localPlugins/External/com.velmar.ps_)") +
           version + R"(","pluginId":"com.velmar.ps","status":"enabled","type":"uxp",)" +
           R"("versionString":")" + version + "\"}";
}
const QByteArray kMine110 = mineAt("1.1.0");
// A member of the host's own beside "plugins": every write keeps it where it was.
const QByteArray kHostMember = R"(,"hostState":{"lastScan":"2026-12-01"})";

QByteArray registryWithHostMember(const QList<QByteArray>& entries) {
    QByteArray text = registryOf(entries);
    text.chop(1);
    return text + kHostMember + "}";
}

const QString kUpdated = QStringLiteral("Updated to 1.2.0");
const QString kOffer = QStringLiteral("Version 1.1.0 is installed. Version 1.2.0 is available.");

class UpdateTest : public InstallTest {
protected:
    void start() {
        launch();
        updates = std::make_unique<QSignalSpy>(state(), &MyAppSate::updateFinished);
    }
    QPushButton* updateButton() const { return find<QPushButton>("updateButton"); }
    QLabel* updateLine() const { return find<QLabel>("updateLine"); }
    QString oldFolder() const { return uxpPath() + "/Plugins/External/com.velmar.ps_1.1.0"; }
    void pressUpdate() {
        settle();
        ASSERT_TRUE(updateButton()) << "no Update button on screen";
        QTest::mouseClick(updateButton(), Qt::LeftButton);
    }
    bool spins(QPushButton* b) const {
        return b && b->findChild<Spinner*>(QStringLiteral("buttonSpinner")) && b->text().isEmpty();
    }
    QRect rectOf(const QWidget* w) const { return QRect(w->mapTo(app.get(), QPoint()), w->size()); }
    QString decision() const {
        const QStringList lines = log.messages(QStringLiteral("main"), QtInfoMsg)
                                      .filter(QStringLiteral("Registered version "));
        return lines.size() == 1 ? lines.first() : lines.join(QStringLiteral(" | "));
    }
    // The screen of an installed plug-in without an offer, exactly as before updates existed.
    void expectPlainInstalledScreen() {
        EXPECT_EQ(hintText(), kHintInstalled);
        EXPECT_FALSE(updateLine());
        EXPECT_FALSE(updateButton());
        EXPECT_EQ(buttonText(), "Uninstall");
        ASSERT_TRUE(button());
        EXPECT_TRUE(button()->isEnabled());
        auto* hint = find<QLabel>("hint");
        auto* status = find<QWidget>("statusArea");
        ASSERT_TRUE(hint && status);
        EXPECT_EQ(rectOf(status).top() - rectOf(hint).bottom() - 1, 148);
    }

    std::unique_ptr<QSignalSpy> updates;
};

// ---- what start-up offers -----------------------------------------------------------------------

struct OfferCase {
    const char* name;
    const char* registered; // the entry's versionString; the manifest says 1.2.0
    bool offered;
    const char* decided; // the end of the log line
    friend void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.name; }
};

class UpdateOffer : public UpdateTest, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(UpdateOffer, OnlyANewerReleaseIsOffered) {
    const OfferCase& c = GetParam();
    ASSERT_TRUE(writeRegistry(registryOf({kOther, mineAt(c.registered)})));
    serveManifest();
    start();
    ASSERT_TRUE(state()->_isInstalled);

    EXPECT_EQ(decision(),
              QStringLiteral("Registered version %1, manifest version 1.2.0: %2")
                  .arg(QString::fromLatin1(c.registered), QString::fromLatin1(c.decided)));
    if (!c.offered) {
        expectPlainInstalledScreen();
        return;
    }
    EXPECT_EQ(hintText(), kHintInstalled);
    ASSERT_TRUE(updateLine() && updateButton() && button());
    EXPECT_EQ(updateLine()->text(),
              QStringLiteral("Version %1 is installed. Version 1.2.0 is available.")
                  .arg(QString::fromLatin1(c.registered)));
    EXPECT_EQ(updateButton()->text(), "Update");
    EXPECT_EQ(buttonText(), "Uninstall");
    EXPECT_TRUE(button()->isEnabled());
    EXPECT_LT(rectOf(updateButton()).bottom(), rectOf(button()).top()) << "above the main button";
    EXPECT_TRUE(app->rect().contains(rectOf(button())));

    // Read out as shown.
    for (QWidget* w :
         {static_cast<QWidget*>(updateLine()), static_cast<QWidget*>(updateButton())}) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
        ASSERT_TRUE(face);
        EXPECT_EQ(face->text(QAccessible::Name),
                  w == updateButton() ? QStringLiteral("Update") : updateLine()->text());
        EXPECT_EQ(face->role(),
                  w == updateButton() ? QAccessible::Button : QAccessible::StaticText);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateOffer,
    ::testing::Values(
        OfferCase{"Older", "1.1.0", true, "the release is newer, Update is offered"},
        OfferCase{"OlderWithFewerParts", "1.1", true, "the release is newer, Update is offered"},
        OfferCase{"Same", "1.2.0", false, "the same release: nothing to update"},
        OfferCase{"SameWithFewerParts", "1.2", false, "the same release: nothing to update"},
        OfferCase{"NewerByNumberNotByText", "1.10.0", false,
                  "the registered release is newer: no downgrade is offered"},
        OfferCase{"Newer", "2.0.0", false,
                  "the registered release is newer: no downgrade is offered"},
        OfferCase{"Incomparable", "1.1.0-beta", false,
                  "the versions cannot be compared: no update is offered"},
        OfferCase{"Empty", "", false, "the versions cannot be compared: no update is offered"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// ---- a whole update -----------------------------------------------------------------------------

TEST_F(UpdateTest, ReplacesTheEntryInPlaceAndKeepsTheOlderFolder) {
    ASSERT_TRUE(writeRegistry(registryWithHostMember({kOther, kMine110, kAddedByHost})));
    ASSERT_TRUE(writeFile(oldFolder() + "/manifest.json", "the older release"));
    serveManifest(packageSha256());
    server.route(kPackagePath, pacedPackage());
    start();
    ASSERT_EQ(updateLine() ? updateLine()->text() : QString(), kOffer);
    // What the status says when the unpacking and the registration look up the host folders:
    // the stream delivers the one record in a later turn, so on a loaded machine it may deliver
    // it only after it has moved on.
    QList<Shown> atLookups;
    onHomeLookup = [&] { atLookups.append({state()->_status.message, state()->_status.progress}); };

    pressUpdate();
    EXPECT_TRUE(state()->isUpdating()) << "set in the turn of the press";
    // Busy while it runs: the Update button spins, Uninstall waits, a second press does nothing.
    ASSERT_TRUE(waitUntil([&] { return shown.size() >= 2; }));
    settle();
    EXPECT_TRUE(spins(updateButton()));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(updateButton())->text(QAccessible::Name),
              "Updating");
    ASSERT_TRUE(button());
    EXPECT_FALSE(button()->isEnabled());
    EXPECT_EQ(buttonText(), "Uninstall");
    // And looks it: drawn muted, not in the accent of the Update button above it.
    const QPoint inside(12, button()->height() / 2);
    const QColor waiting = button()->grab().toImage().pixelColor(inside);
    EXPECT_NE(waiting, updateButton()->grab().toImage().pixelColor(inside))
        << waiting.name().toStdString();
    pressUpdate();
    ASSERT_TRUE(finished(*updates));
    onHomeLookup = nullptr;

    EXPECT_EQ(updates->count(), 1);
    EXPECT_EQ(server.requestCount(kPackagePath), 1);
    EXPECT_EQ(shown.first(), (Shown{kDownloading, 0}));
    EXPECT_TRUE(shown.contains(Shown{kDownloading, firstHalfPercent()}));
    EXPECT_TRUE(atLookups.contains(Shown{kInstalling, -1})) << "shown while it unpacks";
    EXPECT_EQ(shown.last(), (Shown{kUpdated, -1}));

    EXPECT_EQ(readFile(psJsonPath()), registryWithHostMember({kOther, kMine, kAddedByHost}));
    for (const auto& [name, content] : packageFiles()) {
        EXPECT_EQ(readFile(pluginFolder() + '/' + name), content) << name.toStdString();
    }
    EXPECT_EQ(readFile(oldFolder() + "/manifest.json"), "the older release");
    EXPECT_FALSE(QFileInfo::exists(packageFile()));

    EXPECT_EQ(labelText(), kUpdated);
    EXPECT_FALSE(state()->isUpdating());
    expectPlainInstalledScreen();
    const QStringList info = mainLog(QtInfoMsg);
    EXPECT_TRUE(info.contains("Update from 1.1.0 to 1.2.0 started"));
    EXPECT_TRUE(info.contains("Updated from 1.1.0 to 1.2.0"));
    // Unpacked by nobody this program knows of: it stays, and the log says why.
    EXPECT_TRUE(
        info.contains(QStringLiteral("The folder of 1.1.0 stays (%1): there is no record of "
                                     "what was unpacked there")
                          .arg(oldFolder())))
        << info.join('\n').toStdString();
    EXPECT_TRUE(mainLog(QtCriticalMsg).isEmpty())
        << mainLog(QtCriticalMsg).join('\n').toStdString();
}

struct FailureCase {
    const char* name;
    std::function<void(UpdateTest&, HttpServer&)> arrange; // serves the manifest and the package
    const char* shownFragment;
    QByteArray after; // PS.json after the failure: what it held before the press
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class UpdateFailure : public UpdateTest, public ::testing::WithParamInterface<FailureCase> {
public:
    using InstallTest::package;
    using InstallTest::packageSha256;
    using InstallTest::psJsonPath;
    using InstallTest::serveManifest;
};

TEST_P(UpdateFailure, LeavesTheOlderEntryRegisteredAndSaysWhy) {
    const FailureCase& c = GetParam();
    ASSERT_TRUE(writeRegistry(registryOf({kMine110, kOther})));
    c.arrange(*this, server);
    start();

    pressUpdate();
    EXPECT_FALSE(finished(*updates));

    EXPECT_EQ(readFile(psJsonPath()), c.after);
    EXPECT_TRUE(labelText().contains(QString::fromUtf8(c.shownFragment)))
        << labelText().toStdString();
    EXPECT_EQ(shown.last().progress, -1);
    auto* link = find<QPushButton>("logLink");
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->isVisible()) << "the log folder is offered";
    EXPECT_EQ(mainLog(QtCriticalMsg).size(), 1);
    EXPECT_TRUE(mainLog(QtInfoMsg).contains("The update failed; PS.json was not changed"));

    // The older release still works: the offer stands again, Uninstall too.
    EXPECT_TRUE(state()->_isInstalled);
    EXPECT_FALSE(state()->isUpdating());
    ASSERT_TRUE(updateButton() && updateLine());
    EXPECT_FALSE(spins(updateButton()));
    EXPECT_EQ(updateLine()->text(), kOffer);
    ASSERT_TRUE(button());
    EXPECT_TRUE(button()->isEnabled());
    EXPECT_EQ(buttonText(), "Uninstall");
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateFailure,
    ::testing::Values(FailureCase{"PackageNotFound",
                                  [](UpdateTest& fixture, HttpServer& routes) {
                                      static_cast<UpdateFailure&>(fixture).serveManifest();
                                      routes.route(kPackagePath,
                                                   HttpReply::withStatus(404, "<html>gone</html>"));
                                  },
                                  "Not Found", registryOf({kMine110, kOther})},
                      FailureCase{"CorruptPackage",
                                  [](UpdateTest& fixture, HttpServer& routes) {
                                      auto& f = static_cast<UpdateFailure&>(fixture);
                                      f.serveManifest(f.packageSha256());
                                      QByteArray bytes = f.package;
                                      bytes[bytes.size() / 2] =
                                          static_cast<char>(bytes[bytes.size() / 2] ^ 1);
                                      routes.route(kPackagePath, HttpReply::ok(bytes));
                                  },
                                  "corrupt or has been tampered with",
                                  registryOf({kMine110, kOther})}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// ---- decided against PS.json as it is at the moment of the change ------------------------------

// Ours at `version`, as the user left it: disabled, with a member the host wrote into it.
QByteArray mineDisabledAt(const char* version, const char* hostMinVersion = "22.0.0") {
    return QByteArray(R"({"hostMinVersion":")") + hostMinVersion +
           R"(","name":"Velmar","path":"$localPlugins/External/com.velmar.ps_)" + version +
           R"(","pluginId":"com.velmar.ps","status":"disabled","type":"uxp","versionString":")" +
           version + R"(","hostData":{"loadedAt":"2026-12-01"}})";
}

enum class Offer { Install, Uninstall, UpdateAndUninstall };

struct MeanwhileCase {
    const char* name;
    bool update; // presses Update (else Install)
    QByteArray atStart;
    QByteArray meanwhile; // written while the package downloads; empty: PS.json stays
    const char* status;   // the last status shown
    QByteArray after;     // PS.json afterwards
    Offer offer;          // what the screen offers afterwards
    friend void PrintTo(const MeanwhileCase& c, std::ostream* os) { *os << c.name; }
};

class ChangeAgainstPsJsonNow : public UpdateTest,
                               public ::testing::WithParamInterface<MeanwhileCase> {};

TEST_P(ChangeAgainstPsJsonNow, DecidesAndThenShowsWhatPsJsonHolds) {
    const MeanwhileCase& c = GetParam();
    ASSERT_TRUE(writeRegistry(c.atStart));
    serveManifest();
    HttpReply reply = HttpReply::ok(package);
    if (!c.meanwhile.isEmpty()) {
        reply.body.prepend(BodyStep::waitUntil([&] { return writeRegistry(c.meanwhile); }));
    }
    server.route(kPackagePath, reply);
    start();
    QSignalSpy& ends = c.update ? *updates : *installs;
    if (c.update) {
        pressUpdate();
    } else {
        ASSERT_EQ(buttonText(), "Install");
        press();
    }
    ASSERT_TRUE(waitUntil([&] { return ends.count() == 1; }, kChainMs)) << "the change never ended";
    settle();

    EXPECT_EQ(readFile(psJsonPath()), c.after);
    EXPECT_EQ(labelText(), QString::fromUtf8(c.status));
    EXPECT_EQ(state()->_operation, MyAppSate::Operation::None) << "the change is over";
    switch (c.offer) {
    case Offer::Install:
        EXPECT_EQ(hintText(), kHintNotInstalled);
        EXPECT_EQ(buttonText(), "Install");
        EXPECT_FALSE(updateButton());
        break;
    case Offer::Uninstall:
        expectPlainInstalledScreen();
        break;
    case Offer::UpdateAndUninstall:
        ASSERT_TRUE(updateButton());
        EXPECT_EQ(buttonText(), "Uninstall");
        break;
    }
    // Nothing offers the same download again.
    EXPECT_EQ(server.requestCount(kPackagePath), 1);
}

const char* const kRefused9 =
    "Version 9.0.0 of the plug-in was registered meanwhile, so 1.2.0 was not registered in its "
    "place.";

INSTANTIATE_TEST_SUITE_P(
    Table, ChangeAgainstPsJsonNow,
    ::testing::Values(
        MeanwhileCase{"InstallOverNewerRegisteredMeanwhile", false, registryOf({kOther}),
                      registryOf({kOther, mineAt("9.0.0")}), kRefused9,
                      registryOf({kOther, mineAt("9.0.0")}), Offer::Uninstall},
        MeanwhileCase{"InstallOverIncomparableRegisteredMeanwhile", false, registryOf({kOther}),
                      registryOf({mineAt("1.3.0-beta"), kOther}),
                      "Version 1.3.0-beta of the plug-in was registered meanwhile, so 1.2.0 was "
                      "not registered in its place.",
                      registryOf({mineAt("1.3.0-beta"), kOther}), Offer::Uninstall},
        MeanwhileCase{"InstallOverDuplicateWhoseSecondIsNewer", false, registryOf({kOther}),
                      registryOf({kMine110, kOther, mineAt("9.0.0")}), kRefused9,
                      registryOf({kMine110, kOther, mineAt("9.0.0")}), Offer::Uninstall},
        MeanwhileCase{"InstallOverOlderDisabledRegisteredMeanwhile", false, registryOf({kOther}),
                      registryOf({mineDisabledAt("1.1.0"), kOther}), "Install successfully",
                      registryOf({mineDisabledAt("1.2.0", "23.0.0"), kOther}), Offer::Uninstall},
        MeanwhileCase{"UpdateOverNewerRegisteredMeanwhile", true, registryOf({kMine110, kOther}),
                      registryOf({mineAt("9.0.0"), kOther}), kRefused9,
                      registryOf({mineAt("9.0.0"), kOther}), Offer::Uninstall},
        MeanwhileCase{"UpdateOverIncomparableRegisteredMeanwhile", true,
                      registryOf({kMine110, kOther}), registryOf({mineAt("1.3.0-beta"), kOther}),
                      "Version 1.3.0-beta of the plug-in was registered meanwhile, so 1.2.0 was "
                      "not registered in its place.",
                      registryOf({mineAt("1.3.0-beta"), kOther}), Offer::Uninstall},
        MeanwhileCase{"UpdateAfterTheEntryWasRemovedMeanwhile", true,
                      registryOf({kMine110, kOther}), registryOf({kOther}),
                      "The plug-in was uninstalled meanwhile, so 1.2.0 was not registered.",
                      registryOf({kOther}), Offer::Install},
        MeanwhileCase{"UpdateOverDuplicateWhoseSecondIsNewer", true, registryOf({kMine110, kOther}),
                      registryOf({kMine110, kOther, mineAt("9.0.0")}), kRefused9,
                      registryOf({kMine110, kOther, mineAt("9.0.0")}), Offer::Uninstall},
        MeanwhileCase{"UpdateKeepsStatusAndHostMembers",
                      true,
                      registryOf({mineDisabledAt("1.1.0"), kOther}),
                      {},
                      "Updated to 1.2.0",
                      registryOf({mineDisabledAt("1.2.0", "23.0.0"), kOther}),
                      Offer::Uninstall}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// Start-up's offer, too, comes from the newest of several entries.
TEST_F(UpdateTest, DuplicatesOfferNothingWhenAnyEntryIsNotOlder) {
    for (const QByteArray& second : {mineAt("9.0.0"), mineAt("1.3.0-beta")}) {
        ASSERT_TRUE(writeRegistry(registryOf({kMine110, kOther, second})));
        serveManifest();
        start();
        expectPlainInstalledScreen();
        app.reset();
    }
    ASSERT_TRUE(writeRegistry(registryOf({mineAt("1.0.0"), kOther, kMine110})));
    start();
    ASSERT_TRUE(updateLine());
    EXPECT_EQ(updateLine()->text(), kOffer) << "the newest of the older entries is named";
}

// One change at a time: a press for another change while one runs is not taken.
struct OverlapCase {
    const char* name;
    bool updateFirst;
    QByteArray after;
    friend void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.name; }
};

class OneChangeAtATime : public UpdateTest, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(OneChangeAtATime, TheSecondIsNotTaken) {
    const OverlapCase& c = GetParam();
    ASSERT_TRUE(writeRegistry(registryOf({kMine110, kOther})));
    serveManifest();
    server.route(kPackagePath, HttpReply::ok(package));
    start();
    ASSERT_TRUE(updateButton());
    // Both in the same turn: neither button has been rebuilt in between.
    if (c.updateFirst) {
        state()->updatePlugin();
        state()->uninstallPlugin();
    } else {
        state()->uninstallPlugin();
        state()->updatePlugin();
    }
    QSignalSpy& first = c.updateFirst ? *updates : *uninstalls;
    QSignalSpy& second = c.updateFirst ? *uninstalls : *updates;
    // The first may be over already (an uninstall can end within the call); if not, it is the
    // one that runs.
    if (first.count() == 0) {
        EXPECT_EQ(state()->_operation,
                  c.updateFirst ? MyAppSate::Operation::Update : MyAppSate::Operation::Uninstall);
    }
    ASSERT_TRUE(finished(first));
    // A second chain, had it started, ends well within this (a loopback download of a few KiB).
    EXPECT_FALSE(waitUntil([&] { return second.count() > 0; }, 1500));
    EXPECT_EQ(readFile(psJsonPath()), c.after);
    EXPECT_EQ(server.requestCount(kPackagePath), c.updateFirst ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OneChangeAtATime,
    ::testing::Values(OverlapCase{"UninstallDuringUpdate", true, registryOf({kMine, kOther})},
                      OverlapCase{"UpdateDuringUninstall", false, registryOf({kOther})}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// ---- one entry per id, whatever PS.json became after start-up ---------------------------------

TEST_F(UpdateTest, InstallReplacesAnEntryRegisteredMeanwhileInsteadOfAddingASecond) {
    ASSERT_TRUE(writeRegistry(registryOf({kOther})));
    serveManifest();
    server.route(kPackagePath, HttpReply::ok(package));
    start();
    ASSERT_EQ(buttonText(), "Install");
    // Another installer registers the plug-in, twice, while our window is open.
    ASSERT_TRUE(writeRegistry(registryOf({kMineOlder, kOther, kMine110})));

    press();
    ASSERT_TRUE(finished(*installs));
    EXPECT_EQ(readFile(psJsonPath()), registryOf({kMine, kOther}));
    EXPECT_EQ(buttonText(), "Uninstall");
    EXPECT_FALSE(updateButton());
}

TEST_F(UpdateTest, UninstallRemovesEveryEntryWithTheIdIncludingOnesWrittenMeanwhile) {
    ASSERT_TRUE(writeRegistry(registryOf({kMine})));
    serveManifest();
    start();
    ASSERT_EQ(buttonText(), "Uninstall");
    ASSERT_TRUE(writeRegistry(registryOf({kMineOlder, kOther, kMine})));

    press();
    ASSERT_TRUE(finished(*uninstalls));
    EXPECT_EQ(readFile(psJsonPath()), registryOf({kOther}));
    EXPECT_EQ(labelText(), kUninstalled);

    // Nothing of it is left for the next run to find.
    app.reset();
    launch();
    EXPECT_FALSE(state()->_isInstalled);
    EXPECT_EQ(buttonText(), "Install");
}

} // namespace
} // namespace installtest
