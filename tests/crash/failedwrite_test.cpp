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

#include <linux/fs.h>
#include <unistd.h>

namespace {

using testing_support::awaitTask;
using testing_support::InodeFlag;

struct LockCase {
    const char* name;
    bool onFolder; // the flag goes on the registry folder, else on PS.json
    int flag;
};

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
    if (::geteuid() != 0) {
        GTEST_SKIP() << "inode flags need root";
    }
    ASSERT_TRUE(awaitTask(crashtest::smallRegistry().saveRegistry()).value);
    const QByteArray before = crashtest::smallRegistry().encode();

    InodeFlag lock(GetParam().onFolder ? infoFolder() : psJson(), GetParam().flag);
    if (!lock.isSet()) {
        GTEST_SKIP() << "this file system has no inode flags";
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
                         ::testing::Values(LockCase{"ImmutableFile", false, FS_IMMUTABLE_FL},
                                           LockCase{"AppendOnlyFile", false, FS_APPEND_FL},
                                           LockCase{"AppendOnlyFolder", true, FS_APPEND_FL}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
