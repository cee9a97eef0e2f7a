// What we unpacked is recorded per release: start-up sees a registered release whose files are
// gone and offers Repair, and an update removes the older release's folder only when it holds
// nothing but our own untouched files.
#include "installfixture.h"

#include "core/installcheck.h"
#include "core/releaserecord.h"
#include "support/filetree.h"
#include "support/links.h"

#include <QAccessible>
#include <QRegularExpression>

namespace installtest {
namespace {

const QString kDamaged =
    QStringLiteral("The plug-in's files are missing or damaged, so Photoshop cannot load it.");
const QString kPerson = QStringLiteral("notes.txt");
const QByteArray kPersonContent = "the person's own";

QByteArray mineAt(const char* version) {
    return QByteArray(R"({"hostMinVersion":"22.0.0","name":"Velmar",)"
                      R"("path":"$localPlugins/External/com.velmar.ps_)") +
           version + R"(","pluginId":"com.velmar.ps","status":"enabled","type":"uxp",)" +
           R"("versionString":")" + version + "\"}";
}

QByteArray sha256Of(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// The files of the sample package as the record keeps them.
QList<UnpackedFile> packageRecord() {
    QList<UnpackedFile> files;
    for (const auto& [name, content] : packageFiles()) {
        files.append({name, content.size(), sha256Of(content)});
    }
    return files;
}

class RecordTest : public InstallTest {
protected:
    void start() {
        launch();
        repairs = std::make_unique<QSignalSpy>(state(), &MyAppSate::repairFinished);
        updates = std::make_unique<QSignalSpy>(state(), &MyAppSate::updateFinished);
    }
    QString recordsFolder() const {
        return home.path() + "/Library/Application Support/Velmar Assistant/Releases";
    }
    QString recordFile(const QString& version) const {
        return recordsFolder() + "/com.velmar.ps_" + version + ".json";
    }
    QString folderOf(const QString& version) const {
        return uxpPath() + "/Plugins/External/com.velmar.ps_" + version;
    }
    // A release on disk as an install leaves it; with `record`, as this build's does.
    void seedRelease(const QString& version, bool record) {
        for (const auto& [name, content] : packageFiles()) {
            ASSERT_TRUE(writeFile(folderOf(version) + '/' + name, content));
        }
        if (record) {
            releaserecord::write(recordsFolder(),
                                 ReleaseRecord{"com.velmar.ps", version,
                                               "$localPlugins/External/com.velmar.ps_" + version,
                                               packageRecord()});
        }
    }
    // What --status reports of PS.json as it is now, without a window or the network.
    InstallationCheck statusCheck() const {
        return checkRegisteredInstallation(PluginRegistry::decode(readFile(psJsonPath())),
                                           QStringLiteral("com.velmar.ps"));
    }

    QLabel* damageLine() const { return find<QLabel>("damageLine"); }
    QPushButton* repairButton() const { return find<QPushButton>("repairButton"); }
    QString accessibleName(QWidget* w) const {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
        return face ? face->text(QAccessible::Name) : QStringLiteral("<none>");
    }
    void pressRepair() {
        settle();
        ASSERT_TRUE(repairButton()) << "no Repair button on screen";
        QTest::mouseClick(repairButton(), Qt::LeftButton);
    }
    bool spins(QPushButton* b) const {
        return b && b->findChild<Spinner*>(QStringLiteral("buttonSpinner")) && b->text().isEmpty();
    }
    // The installed screen as it was before damage was known: the hint, Uninstall, nothing else.
    void expectPlainInstalledScreen() {
        EXPECT_EQ(hintText(), kHintInstalled);
        EXPECT_FALSE(damageLine());
        EXPECT_FALSE(repairButton());
        EXPECT_FALSE(find<QPushButton>("updateButton"));
        EXPECT_EQ(buttonText(), "Uninstall");
    }
    QStringList warnings() const { return mainLog(QtWarningMsg); }
    // The lines that start so, the time a check took taken out.
    QString logged(const QString& start) const {
        QStringList all = mainLog(QtInfoMsg) + mainLog(QtWarningMsg);
        all = all.filter(start);
        for (QString& line : all) {
            line.remove(QRegularExpression(QStringLiteral(" \\(\\d+ ms\\)$")));
        }
        return all.join(QStringLiteral(" | "));
    }

    std::unique_ptr<QSignalSpy> repairs;
    std::unique_ptr<QSignalSpy> updates;
};

// ---- the record an install writes ---------------------------------------------------------------

TEST_F(RecordTest, AnInstallRecordsEachFileItUnpackedInTheProgramsOwnDataFolder) {
    ASSERT_TRUE(writeFile(psJsonPath(), registryOf({kOther})));
    serveManifest(packageSha256());
    server.route(kPackagePath, HttpReply::ok(package));
    start();
    press();
    ASSERT_TRUE(finished(*installs));

    QString problem;
    const std::optional<ReleaseRecord> record =
        releaserecord::read(recordsFolder(), "com.velmar.ps", "1.2.0", &problem);
    ASSERT_TRUE(record) << problem.toStdString();
    // As PS.json names it: the record holds when the profile moves.
    EXPECT_EQ(record->folder, "$localPlugins/External/" + kFolderName);
    EXPECT_EQ(record->files, packageRecord());
    // Nothing of ours among the host's files.
    EXPECT_EQ(testing_support::fileTree(uxpPath() + "/Plugins/External"),
              QStringList({kFolderName + "/", kFolderName + "/icons/",
                           kFolderName + "/icons/icon@2x.png", kFolderName + "/index.html",
                           kFolderName + "/main.js", kFolderName + "/manifest.json"}));
    EXPECT_EQ(logged("Recorded the "),
              QStringLiteral("Recorded the 4 files unpacked into %1 in %2")
                  .arg(pluginFolder(), QDir::toNativeSeparators(recordFile("1.2.0"))));
    // What the screen shows afterwards was checked against it.
    EXPECT_EQ(logged("Checked com.velmar.ps 1.2.0"),
              QStringLiteral("Checked com.velmar.ps 1.2.0 in %1 against the record of what was "
                             "unpacked there: the folder, manifest.json and the 4 recorded files "
                             "with their sizes are there")
                  .arg(pluginFolder()));
    expectPlainInstalledScreen();
}

// ---- damage ------------------------------------------------------------------------------------

struct DamageCase {
    const char* name;
    bool recorded;                              // unpacked by this build (else by someone else)
    std::function<void(const QString&)> damage; // done to the release's folder
    InstallationCheck::Verdict verdict;
    qsizetype missing;
    qsizetype changed;
    const char* found; // what the log's check line ends with (%1: the folder)
    friend void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }
};

class Damage : public RecordTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(Damage, IsShownCountedAndRepairedByteForByte) {
    const DamageCase& c = GetParam();
    ASSERT_TRUE(writeFile(psJsonPath(), registryOf({kOther, kMine})));
    seedRelease("1.2.0", c.recorded);
    ASSERT_TRUE(writeFile(pluginFolder() + '/' + kPerson, kPersonContent));
    c.damage(pluginFolder());
    const bool personsFileThere = QFileInfo::exists(pluginFolder() + '/' + kPerson);
    serveManifest(packageSha256());
    server.route(kPackagePath, HttpReply::ok(package));

    // --status: the same check, without a window or the network.
    const InstallationCheck status = statusCheck();
    EXPECT_EQ(status.verdict, c.verdict);
    EXPECT_EQ(status.missingFiles, c.missing);
    EXPECT_EQ(status.changedFiles, c.changed);
    EXPECT_EQ(status.recorded, c.recorded);
    EXPECT_EQ(status.version, "1.2.0");

    start();
    const QString checked = logged("Checked com.velmar.ps 1.2.0 in ");
    EXPECT_TRUE(checked.endsWith(QString::fromUtf8(c.found).arg(pluginFolder())))
        << checked.toStdString();
    EXPECT_EQ(hintText(), kHintInstalled);
    if (c.verdict != InstallationCheck::Verdict::Damaged) {
        expectPlainInstalledScreen();
        EXPECT_EQ(readFile(pluginFolder() + '/' + kPerson), kPersonContent);
        return;
    }

    // Repair in Update's place, above Uninstall; read out as shown.
    ASSERT_TRUE(damageLine() && repairButton());
    EXPECT_EQ(damageLine()->text(), kDamaged);
    EXPECT_EQ(accessibleName(damageLine()), kDamaged);
    EXPECT_EQ(repairButton()->text(), "Repair");
    EXPECT_EQ(accessibleName(repairButton()), "Repair");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(repairButton())->role(), QAccessible::Button);
    EXPECT_FALSE(find<QPushButton>("updateButton"));
    EXPECT_EQ(buttonText(), "Uninstall");
    EXPECT_LT(repairButton()->mapTo(app.get(), QPoint()).y(),
              button()->mapTo(app.get(), QPoint()).y());

    pressRepair();
    ASSERT_TRUE(finished(*repairs));
    EXPECT_EQ(labelText(), "Repaired 1.2.0");
    for (const auto& [name, content] : packageFiles()) {
        EXPECT_EQ(readFile(pluginFolder() + '/' + name), content) << name.toStdString();
    }
    if (personsFileThere) {
        EXPECT_EQ(readFile(pluginFolder() + '/' + kPerson), kPersonContent) << "the person's file";
    }
    EXPECT_EQ(readFile(psJsonPath()), registryOf({kOther, kMine})) << "the entry where it stood";
    EXPECT_EQ(server.requestCount(kPackagePath), 1);
    EXPECT_FALSE(QFileInfo::exists(packageFile()));
    expectPlainInstalledScreen();
    EXPECT_EQ(statusCheck().verdict, InstallationCheck::Verdict::Intact);
    EXPECT_TRUE(statusCheck().recorded) << "the repair records what it unpacked";
    EXPECT_TRUE(mainLog(QtCriticalMsg).isEmpty())
        << mainLog(QtCriticalMsg).join('\n').toStdString();
}

void removeFile(const QString& path) {
    ASSERT_TRUE(QFile::remove(path)) << path.toStdString();
}

const char* const kRecordedIntact = "against the record of what was unpacked there: the folder, "
                                    "manifest.json and the 4 recorded files with their sizes are "
                                    "there";
const char* const kUnrecordedIntact = "(no record of what was unpacked there: the folder and "
                                      "manifest.json only): the folder and manifest.json are "
                                      "there";

INSTANTIATE_TEST_SUITE_P(
    Table, Damage,
    ::testing::Values(
        DamageCase{"FolderMissing", true,
                   [](const QString& folder) { ASSERT_TRUE(QDir(folder).removeRecursively()); },
                   InstallationCheck::Verdict::Damaged, 4, 0,
                   "against the record of what was unpacked there: damaged: the folder %1 is "
                   "missing"},
        DamageCase{"ManifestMissing", true,
                   [](const QString& folder) { removeFile(folder + "/manifest.json"); },
                   InstallationCheck::Verdict::Damaged, 1, 0,
                   "damaged: 1 of 4 files is missing (manifest.json)"},
        DamageCase{"RecordedFileMissing", true,
                   [](const QString& folder) { removeFile(folder + "/icons/icon@2x.png"); },
                   InstallationCheck::Verdict::Damaged, 1, 0,
                   "damaged: 1 of 4 files is missing (icons/icon@2x.png)"},
        DamageCase{
            "RecordedFileOfAnotherSize", true,
            [](const QString& folder) { ASSERT_TRUE(writeFile(folder + "/main.js", "cut short")); },
            InstallationCheck::Verdict::Damaged, 0, 1, "damaged: 1 has another size (main.js)"},
        // Start-up compares sizes only; the content is compared when repairing.
        DamageCase{"RecordedFileChangedAtItsSize", true,
                   [](const QString& folder) {
                       ASSERT_TRUE(writeFile(folder + "/main.js", QByteArray(900, 'x')));
                   },
                   InstallationCheck::Verdict::Intact, 0, 0, kRecordedIntact},
        DamageCase{"AnExtraFileOfThePersons", true, [](const QString&) {},
                   InstallationCheck::Verdict::Intact, 0, 0, kRecordedIntact},
        DamageCase{"RegistrationWithoutARecord", false, [](const QString&) {},
                   InstallationCheck::Verdict::Intact, 0, 0, kUnrecordedIntact},
        DamageCase{"RegistrationWithoutARecordMissingItsManifest", false,
                   [](const QString& folder) { removeFile(folder + "/manifest.json"); },
                   InstallationCheck::Verdict::Damaged, 1, 0,
                   "damaged: manifest.json is missing from %1"},
        DamageCase{"RegistrationWithoutARecordMissingItsFolder", false,
                   [](const QString& folder) { ASSERT_TRUE(QDir(folder).removeRecursively()); },
                   InstallationCheck::Verdict::Damaged, 1, 0, "damaged: the folder %1 is missing"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// When the manifest offers a newer release, Repair installs that one, says so, and the damaged
// older folder goes as after any update.
TEST_F(RecordTest, RepairInstallsTheNewerReleaseAndSaysSo) {
    ASSERT_TRUE(writeFile(psJsonPath(), registryOf({mineAt("1.1.0"), kOther})));
    seedRelease("1.1.0", true);
    removeFile(folderOf("1.1.0") + "/main.js");
    serveManifest(packageSha256());
    server.route(kPackagePath, pacedPackage());
    start();
    ASSERT_TRUE(damageLine() && repairButton());
    EXPECT_EQ(damageLine()->text(), kDamaged + " Repair installs the available version 1.2.0.");

    pressRepair();
    EXPECT_TRUE(state()->isRepairing()) << "set in the turn of the press";
    // Busy while it runs: Repair spins and is read out as such, Uninstall waits.
    ASSERT_TRUE(waitUntil([&] { return shown.size() >= 2; }));
    settle();
    EXPECT_TRUE(spins(repairButton()));
    EXPECT_EQ(accessibleName(repairButton()), "Repairing");
    ASSERT_TRUE(button());
    EXPECT_FALSE(button()->isEnabled());
    ASSERT_TRUE(finished(*repairs));

    EXPECT_EQ(labelText(), "Repaired by installing 1.2.0");
    EXPECT_EQ(readFile(psJsonPath()), registryOf({kMine, kOther}));
    EXPECT_FALSE(QFileInfo::exists(folderOf("1.1.0")));
    EXPECT_FALSE(QFileInfo::exists(recordFile("1.1.0")));
    EXPECT_TRUE(QFileInfo::exists(recordFile("1.2.0")));
    EXPECT_EQ(logged("Removed the folder of 1.1.0"),
              QStringLiteral("Removed the folder of 1.1.0 (%1): it held nothing but files "
                             "unpacked there, unchanged")
                  .arg(folderOf("1.1.0")));
    EXPECT_EQ(logged("Before the repair"),
              QStringLiteral("Before the repair, %1 against its record: 1 of the 4 recorded files "
                             "missing (main.js), 0 changed, 0 other file(s), which stay")
                  .arg(folderOf("1.1.0")));
    expectPlainInstalledScreen();
}

// A newer release registered than the manifest offers: Repair would be a downgrade.
TEST_F(RecordTest, DamageWithoutTheRegisteredReleaseOffersNoRepairAndSaysWhatToDo) {
    ASSERT_TRUE(writeFile(psJsonPath(), registryOf({mineAt("2.0.0"), kOther})));
    serveManifest();
    start();
    ASSERT_TRUE(damageLine());
    EXPECT_EQ(damageLine()->text(),
              kDamaged + " Repair needs version 2.0.0, which is not offered: Uninstall, then "
                         "Install version 1.2.0.");
    EXPECT_FALSE(repairButton());
    EXPECT_FALSE(find<QPushButton>("updateButton"));
    EXPECT_EQ(buttonText(), "Uninstall");
    EXPECT_TRUE(button()->isEnabled());
    ASSERT_TRUE(
        app->rect().contains(QRect(button()->mapTo(app.get(), QPoint()), button()->size())));
}

struct RepairFailureCase {
    const char* name;
    std::function<void(RecordTest&, HttpServer&)> arrange;
    const char* shown;
    QByteArray after; // PS.json afterwards
    bool stillOffered;
    friend void PrintTo(const RepairFailureCase& c, std::ostream* os) { *os << c.name; }
};

class RepairFailure : public RecordTest, public ::testing::WithParamInterface<RepairFailureCase> {
public:
    using InstallTest::package;
    using InstallTest::psJsonPath;
    using InstallTest::serveManifest;
};

TEST_P(RepairFailure, SaysWhyAndLeavesPsJsonToTheMoment) {
    const RepairFailureCase& c = GetParam();
    ASSERT_TRUE(writeFile(psJsonPath(), registryOf({kOther, kMine})));
    seedRelease("1.2.0", true);
    removeFile(pluginFolder() + "/index.html");
    c.arrange(*this, server);
    start();
    pressRepair();
    EXPECT_FALSE(finished(*repairs));

    EXPECT_EQ(labelText(), QString::fromUtf8(c.shown));
    EXPECT_EQ(readFile(psJsonPath()), c.after);
    EXPECT_FALSE(state()->isRepairing());
    auto* link = find<QPushButton>("logLink");
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->isVisible()) << "the log folder is offered";
    if (c.stillOffered) {
        ASSERT_TRUE(repairButton() && damageLine());
        EXPECT_FALSE(spins(repairButton()));
        EXPECT_EQ(damageLine()->text(), kDamaged);
        EXPECT_EQ(buttonText(), "Uninstall");
        EXPECT_TRUE(button()->isEnabled());
    } else {
        EXPECT_FALSE(repairButton());
        EXPECT_EQ(buttonText(), "Install");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RepairFailure,
    ::testing::Values(RepairFailureCase{"PackageNotFound",
                                        [](RecordTest& fixture, HttpServer& routes) {
                                            static_cast<RepairFailure&>(fixture).serveManifest();
                                            routes.route(kPackagePath,
                                                         HttpReply::withStatus(404, "gone"));
                                        },
                                        "Not Found", registryOf({kOther, kMine}), true},
                      RepairFailureCase{
                          "UninstalledMeanwhile",
                          [](RecordTest& fixture, HttpServer& routes) {
                              auto& f = static_cast<RepairFailure&>(fixture);
                              f.serveManifest();
                              HttpReply reply = HttpReply::ok(f.package);
                              const QString psJson = f.psJsonPath();
                              reply.body.prepend(BodyStep::waitUntil(
                                  [psJson] { return writeFile(psJson, registryOf({kOther})); }));
                              routes.route(kPackagePath, reply);
                          },
                          "The plug-in was uninstalled meanwhile, so 1.2.0 was not registered.",
                          registryOf({kOther}), false}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// ---- clean-up after an update -------------------------------------------------------------------

struct CleanupCase {
    const char* name;
    bool recorded;
    std::function<std::string(const QString&)> touch; // done to 1.1.0's folder; a skip reason
    bool removed;
    const char* logged; // the line about 1.1.0's folder (%1: the folder)
    friend void PrintTo(const CleanupCase& c, std::ostream* os) { *os << c.name; }
};

class Cleanup : public RecordTest, public ::testing::WithParamInterface<CleanupCase> {};

TEST_P(Cleanup, RemovesTheOlderFolderOnlyWhenItHoldsNothingButItsOwnUntouchedFiles) {
    const CleanupCase& c = GetParam();
    ASSERT_TRUE(writeFile(psJsonPath(), registryOf({kOther, mineAt("1.1.0")})));
    seedRelease("1.1.0", c.recorded);
    if (const std::string skip = c.touch(folderOf("1.1.0")); !skip.empty()) {
        GTEST_SKIP() << skip;
    }
    const QStringList before = testing_support::fileTree(folderOf("1.1.0"));
    serveManifest(packageSha256());
    server.route(kPackagePath, HttpReply::ok(package));
    start();
    ASSERT_TRUE(find<QPushButton>("updateButton"));
    QTest::mouseClick(find<QPushButton>("updateButton"), Qt::LeftButton);
    ASSERT_TRUE(finished(*updates));

    EXPECT_EQ(readFile(psJsonPath()), registryOf({kOther, kMine}));
    EXPECT_EQ(QFileInfo::exists(folderOf("1.1.0")), !c.removed);
    if (!c.removed) {
        EXPECT_EQ(testing_support::fileTree(folderOf("1.1.0")), before) << "kept whole";
    }
    EXPECT_EQ(QFileInfo::exists(recordFile("1.1.0")), c.recorded && !c.removed)
        << "the record goes with its folder";
    EXPECT_EQ(logged("folder of 1.1.0"), QString::fromUtf8(c.logged).arg(folderOf("1.1.0")));
    // The new release is never touched.
    for (const auto& [name, content] : packageFiles()) {
        EXPECT_EQ(readFile(pluginFolder() + '/' + name), content) << name.toStdString();
    }
    EXPECT_TRUE(QFileInfo::exists(recordFile("1.2.0")));
}

std::string none(const QString&) {
    return {};
}

INSTANTIATE_TEST_SUITE_P(
    Table, Cleanup,
    ::testing::Values(
        CleanupCase{"Untouched", true, none, true,
                    "Removed the folder of 1.1.0 (%1): it held nothing but files unpacked there, "
                    "unchanged"},
        CleanupCase{"AFileOfThePersonsAdded", true,
                    [](const QString& folder) {
                        writeFile(folder + "/icons/mine.png", "the person's own");
                        return std::string();
                    },
                    false,
                    "The folder of 1.1.0 stays (%1): icons/mine.png is not one of the files "
                    "unpacked there"},
        CleanupCase{"ARecordedFileChangedAtItsSize", true,
                    [](const QString& folder) {
                        writeFile(folder + "/main.js", QByteArray(900, 'x'));
                        return std::string();
                    },
                    false,
                    "The folder of 1.1.0 stays (%1): main.js was changed since it was unpacked"},
        CleanupCase{"ALinkOfThePersons", true,
                    [](const QString& folder) {
                        return testing_support::makeSymlink(folder + "/icons", folder + "/shared");
                    },
                    false,
                    "The folder of 1.1.0 stays (%1): shared is not one of the files unpacked "
                    "there"},
        CleanupCase{"NoRecord", false, none, false,
                    "The folder of 1.1.0 stays (%1): there is no record of what was unpacked "
                    "there"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// ---- a record that is not one ------------------------------------------------------------------

// PS.json's ids are outside input: one with a separator never leads to a file outside the records'
// folder, even one that would describe it.
TEST_F(RecordTest, AnIdFromPsJsonWithASeparatorHasNoRecord) {
    const QByteArray entry =
        R"({"hostMinVersion":"22.0.0","name":"Elsewhere","path":"$localPlugins/External/)"
        R"(com.velmar.ps_1.1.0","pluginId":"../escape","status":"enabled","type":"uxp",)"
        R"("versionString":"1.1.0"})";
    ASSERT_TRUE(writeFile(psJsonPath(), registryOf({entry})));
    seedRelease("1.1.0", false);
    ASSERT_TRUE(writeFile(recordsFolder() + "/../escape_1.1.0.json",
                          R"({"format":1,"pluginId":"../escape","version":"1.1.0",)"
                          R"("folder":"$localPlugins/External/com.velmar.ps_1.1.0","files":[]})"));
    const InstallationCheck check = checkRegisteredInstallation(
        PluginRegistry::decode(readFile(psJsonPath())), QStringLiteral("../escape"));
    EXPECT_EQ(check.verdict, InstallationCheck::Verdict::Intact);
    EXPECT_FALSE(check.recorded);
}

struct BadRecordCase {
    const char* name;
    QByteArray json; // %FOLDER%: the release's folder
    const char* why;
    friend void PrintTo(const BadRecordCase& c, std::ostream* os) { *os << c.name; }
};

class BadRecord : public RecordTest, public ::testing::WithParamInterface<BadRecordCase> {};

// Counts as no record: the folder and manifest.json are checked, and nothing it lists is looked
// at or removed.
TEST_P(BadRecord, CountsAsNone) {
    const BadRecordCase& c = GetParam();
    ASSERT_TRUE(writeFile(psJsonPath(), registryOf({kOther, mineAt("1.1.0")})));
    seedRelease("1.1.0", false);
    QByteArray json = c.json;
    json.replace("%FOLDER%", folderOf("1.1.0").toUtf8());
    ASSERT_TRUE(writeFile(recordFile("1.1.0"), json));
    ASSERT_TRUE(writeFile(uxpPath() + "/Plugins/External/escape.txt", "not the plug-in's"));

    const InstallationCheck check = statusCheck();
    EXPECT_EQ(check.verdict, InstallationCheck::Verdict::Intact);
    EXPECT_FALSE(check.recorded);
    EXPECT_TRUE(check.details.contains(QString::fromUtf8(c.why))) << check.details.toStdString();

    // And an update leaves the folder it describes.
    serveManifest(packageSha256());
    server.route(kPackagePath, HttpReply::ok(package));
    start();
    ASSERT_TRUE(find<QPushButton>("updateButton"));
    QTest::mouseClick(find<QPushButton>("updateButton"), Qt::LeftButton);
    ASSERT_TRUE(finished(*updates));
    EXPECT_TRUE(QFileInfo::exists(folderOf("1.1.0") + "/manifest.json"));
    EXPECT_TRUE(QFileInfo::exists(uxpPath() + "/Plugins/External/escape.txt"));
    EXPECT_TRUE(logged("The folder of 1.1.0 stays").contains(QString::fromUtf8(c.why)))
        << logged("The folder of 1.1.0 stays").toStdString();
}

const QByteArray kSha = QByteArray(64, 'a');

INSTANTIATE_TEST_SUITE_P(
    Table, BadRecord,
    ::testing::Values(BadRecordCase{"NotJson", "{\"format\":1,", "not JSON"},
                      BadRecordCase{"AnotherRelease",
                                    R"({"format":1,"pluginId":"com.velmar.ps","version":"1.0.0",)"
                                    R"("folder":"%FOLDER%","files":[]})",
                                    "it describes com.velmar.ps 1.0.0"},
                      BadRecordCase{
                          "APathOutOfTheFolder",
                          R"({"format":1,"pluginId":"com.velmar.ps","version":"1.1.0",)"
                          R"("folder":"%FOLDER%","files":[{"path":"../escape.txt","size":1,)"
                          R"("sha256":")" +
                              kSha + R"("}]})",
                          "the file path ../escape.txt is not one below the folder"},
                      BadRecordCase{"AnAbsolutePath",
                                    R"({"format":1,"pluginId":"com.velmar.ps","version":"1.1.0",)"
                                    R"("folder":"%FOLDER%","files":[{"path":"/etc/hosts","size":1,)"
                                    R"("sha256":")" +
                                        kSha + R"("}]})",
                                    "the file path /etc/hosts is not one below the folder"},
                      BadRecordCase{"ANegativeSize",
                                    R"({"format":1,"pluginId":"com.velmar.ps","version":"1.1.0",)"
                                    R"("folder":"%FOLDER%","files":[{"path":"a","size":-1,)"
                                    R"("sha256":")" +
                                        kSha + R"("}]})",
                                    "a file's path, size or sha256 is malformed"},
                      BadRecordCase{"AnotherFormat",
                                    R"({"format":2,"pluginId":"com.velmar.ps","version":"1.1.0",)"
                                    R"("folder":"%FOLDER%","files":[]})",
                                    "not a record this program writes (format)"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

} // namespace
} // namespace installtest
