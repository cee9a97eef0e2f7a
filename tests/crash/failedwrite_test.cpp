#include "registrycontents.h"
#include "support/fakehost.h"

#include "platform/errors.h"
#include "platform/hostsystem.h"
#include "support/httpserver.h"
#include "support/inodeflag.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using testing_support::awaitTask;
using testing_support::FileLock;
using testing_support::InodeFlag;

struct LockCase {
    const char* name;
    bool onFolder; // the lock goes on the registry folder, else on PS.json
    FileLock lock;
};

void PrintTo(const LockCase& c, std::ostream* os) {
    *os << c.name;
}

// PS.json cannot be replaced: the save fails with an error that names the file, and the old
// registry stays whole and readable. (A folder that refuses new files is a registry test.)
class UnreplaceableRegistry : public ::testing::TestWithParam<LockCase> {
protected:
    QTemporaryDir home;
    ScopedHostSystem host{testing_support::macHostWithHome([this] { return home.path(); })};
    QString infoFolder() const {
        return home.path() + "/Library/Application Support/Adobe/UXP/PluginsInfo/v1";
    }
    QString psJson() const { return infoFolder() + "/PS.json"; }
};

TEST_P(UnreplaceableRegistry, SaveFailsAndTheOldFileStaysWhole) {
    ASSERT_TRUE(awaitTask(crashtest::smallRegistry().saveRegistry()).value);
    const QByteArray before = crashtest::smallRegistry().encode();

    InodeFlag lock(GetParam().onFolder ? infoFolder() : psJson(), GetParam().lock);
    if (!lock.isSet()) {
        GTEST_SKIP() << lock.failure();
    }
    const auto outcome = awaitTask(crashtest::largeRegistry().saveRegistry());

    const auto error = outcome.errorAs<FileSystemError>();
    ASSERT_TRUE(error) << (outcome.value ? "the save succeeded" : "another error");
    // "Could not write <path>: <the system's reason>"
    const QString prefix = QStringLiteral("Could not write ") + psJson() + QStringLiteral(": ");
    EXPECT_TRUE(error->message().startsWith(prefix)) << error->message().toStdString();
    EXPECT_GT(error->message().size(), prefix.size() + 5) << error->message().toStdString();
    QFile file(psJson());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before);
    const auto reloaded = awaitTask(PluginRegistry::loadRegistry());
    ASSERT_TRUE(reloaded.value);
    EXPECT_EQ(*reloaded.value, crashtest::smallRegistry());
    if (!GetParam().onFolder) {
        // Where the folder lets it, the failed save takes its temporary file away. (An
        // append-only folder keeps it: nothing may be deleted there.)
        EXPECT_EQ(QDir(infoFolder()).entryList(QDir::Files | QDir::Hidden),
                  QStringList{QStringLiteral("PS.json")});
    }
}

INSTANTIATE_TEST_SUITE_P(Locks, UnreplaceableRegistry,
                         ::testing::Values(LockCase{"ImmutableFile", false, FileLock::Immutable},
                                           LockCase{"AppendOnlyFile", false, FileLock::AppendOnly},
                                           LockCase{"AppendOnlyFolder", true,
                                                    FileLock::AppendOnly}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

} // namespace
