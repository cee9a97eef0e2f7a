// The host owns PS.json and may change it while the program is open: install and uninstall must
// apply their one change to what is on disk, and say so when they cannot.

#include "installfixture.h"

#include "platform/errors.h"
#include "plugin/pluginregistry.h"
#include "support/inodeflag.h"

namespace installtest {
namespace {

enum class Action { Install, Uninstall };

// ---- changes made by the host meanwhile survive
// ---------------------------------------------------

struct HostEditCase {
    const char* name;
    Action action;
    QList<QByteArray> atStart;
    QList<QByteArray> editedByHost;
    QList<QByteArray> expected;
    friend void PrintTo(const HostEditCase& c, std::ostream* os) { *os << c.name; }
};

class HostEdit : public InstallTest, public ::testing::WithParamInterface<HostEditCase> {};

TEST_P(HostEdit, SurvivesTheProgramsOneChange) {
    const HostEditCase& c = GetParam();
    ASSERT_TRUE(writeFile(psJsonPath(), registryOf(c.atStart)));
    serveManifest();
    // The install's edit lands while the package is being fetched, long after start-up read
    // the file.
    server.route(kPackagePath, [this, &c](const HttpRequest&) {
        EXPECT_TRUE(writeFile(psJsonPath(), registryOf(c.editedByHost)));
        return pacedPackage();
    });
    launch();
    if (c.action == Action::Uninstall) {
        ASSERT_TRUE(writeFile(psJsonPath(), registryOf(c.editedByHost)));
    }

    press();
    ASSERT_TRUE(finished(c.action == Action::Install ? *installs : *uninstalls));

    EXPECT_EQ(readFile(psJsonPath()), registryOf(c.expected));
    EXPECT_EQ(buttonText(), c.action == Action::Install ? "Uninstall" : "Install");
}

INSTANTIATE_TEST_SUITE_P(Table, HostEdit,
                         ::testing::Values(HostEditCase{"Install",
                                                        Action::Install,
                                                        {kOther},
                                                        {kOtherDisabled, kAddedByHost},
                                                        {kOtherDisabled, kAddedByHost, kMine}},
                                           HostEditCase{"Uninstall",
                                                        Action::Uninstall,
                                                        {kOther, kMine},
                                                        {kOtherDisabled, kMine, kAddedByHost},
                                                        {kOtherDisabled, kAddedByHost}}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// ---- a registry that cannot be read again
// -----------------------------------------------------------

struct RereadCase {
    const char* name;
    Action action;
    QList<QByteArray> atStart;
    friend void PrintTo(const RereadCase& c, std::ostream* os) { *os << c.name; }
};

class RegistryUnreadable : public InstallTest, public ::testing::WithParamInterface<RereadCase> {};

TEST_P(RegistryUnreadable, FailsTheStepWithItsErrorAndLeavesTheFile) {
    const RereadCase& c = GetParam();
    ASSERT_TRUE(writeFile(psJsonPath(), registryOf(c.atStart)));
    serveManifest();
    server.route(kPackagePath, pacedPackage());
    launch();
    ASSERT_FALSE(state()->_isLoading);

    // The host leaves a half-written file behind.
    const QByteArray broken = registryOf(c.atStart).chopped(9);
    ASSERT_TRUE(writeFile(psJsonPath(), broken));
    const auto reread = awaitTask(PluginRegistry::loadRegistry());
    const auto readError = reread.errorAs<AppError>();
    ASSERT_TRUE(readError) << "the broken file must not load";
    const QString message = readError->message();

    press();
    EXPECT_FALSE(finished(c.action == Action::Install ? *installs : *uninstalls));

    EXPECT_EQ(shown.last(), (Shown{message, -1}));
    EXPECT_EQ(labelText(), message);
    EXPECT_EQ(readFile(psJsonPath()), broken) << "left byte for byte";
    EXPECT_TRUE(mainLog(QtCriticalMsg).contains("Error caught: " + message));
    if (c.action == Action::Install) {
        EXPECT_TRUE(state()->isInstalling());
        EXPECT_FALSE(state()->_isInstalled);
        EXPECT_TRUE(buttonSpins());
        EXPECT_TRUE(QFileInfo::exists(packageFile())) << "kept after a failed install";
    } else {
        EXPECT_TRUE(state()->_isInstalled);
        EXPECT_EQ(buttonText(), "Uninstall");
        EXPECT_EQ(hintText(), kHintInstalled);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RegistryUnreadable,
                         ::testing::Values(RereadCase{"Install", Action::Install, {kOther}},
                                           RereadCase{
                                               "Uninstall", Action::Uninstall, {kOther, kMine}}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// ---- an uninstall whose write fails
// -------------------------------------------------------------------

TEST_F(InstallTest, UninstallWhoseWriteFailsSaysSoAndKeepsUninstall) {
    ASSERT_TRUE(writeRegistry(registryOf({kOther, kMine})));
    serveManifest();
    launch();
    ASSERT_TRUE(state()->_isInstalled);

    testing_support::LockedFolder lock(infoPath());
    if (!lock.effective()) {
        GTEST_SKIP() << "cannot make a folder refuse writes on this file system";
    }
    press();
    EXPECT_FALSE(finished(*uninstalls));

    ASSERT_FALSE(shown.isEmpty());
    EXPECT_EQ(shown.last().progress, -1);
    EXPECT_TRUE(shown.last().message.startsWith("Could not write " + psJsonPath()))
        << shown.last().message.toStdString();
    EXPECT_EQ(labelText(), shown.last().message) << "no percentage";
    EXPECT_FALSE(shown.contains(Shown{kUninstalled, -1}));
    EXPECT_TRUE(state()->_isInstalled);
    EXPECT_EQ(buttonText(), "Uninstall");
    EXPECT_EQ(hintText(), kHintInstalled);
    EXPECT_EQ(readFile(psJsonPath()), registryOf({kOther, kMine}));

    // Once the folder takes writes again, the same button finishes the job.
    lock.unlock();
    press();
    ASSERT_TRUE(finished(*uninstalls, 2));
    EXPECT_EQ(readFile(psJsonPath()), registryOf({kOther}));
    EXPECT_EQ(labelText(), kUninstalled);
    EXPECT_EQ(buttonText(), "Install");
}

} // namespace
} // namespace installtest
