#include "platform/hostsystem.h"
#include "plugin/pluginregistry.h"
#include "support/awaittask.h"
#include "support/fakehost.h"
#include "support/zipwriter.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#if defined(Q_OS_LINUX)
#include <sys/resource.h>
#endif

namespace {

#if defined(Q_OS_LINUX)
qint64 peakResidentBytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_maxrss) * 1024;
}
#endif

// A deflated entry far larger than the process: it must stream to disk in bounded memory, on a
// worker thread, while the UI thread goes on handling events.
TEST(LargePackageTest, StreamsOnAWorkerWithBoundedMemory) {
#if !defined(Q_OS_LINUX)
    GTEST_SKIP() << "peak memory is read with getrusage";
#else
    constexpr qint64 kSize = 200LL * 1024 * 1024;
    QTemporaryDir temp;
    const QString home = temp.filePath(QStringLiteral("home"));
    ScopedHostSystem host(testing_support::macHostWithHome([home] { return home; }));
    const QString package = temp.filePath(QStringLiteral("velmar.ccx"));
    ZipWriter zip;
    zip.add({.name = "zeros.bin",
             .producer = ZipWriter::repeated('\0', kSize),
             .method = ZipWriter::Deflated});
    ASSERT_TRUE(zip.save(package));
    ASSERT_LT(QFileInfo(package).size(), kSize / 100);

    const Plugin plugin(QStringLiteral("23.0.0"), QStringLiteral("Velmar"),
                        QStringLiteral("com.velmar.panel"), QStringLiteral("1.4.2"));
    const QString target =
        PluginRegistry::getPluginsPath() + QStringLiteral("/com.velmar.panel_1.4.2");
    const QString output = target + QStringLiteral("/zeros.bin");

    // Ticks that arrive once the extraction has started and before its file is in place.
    int ticksWhileExtracting = 0;
    QTimer ticker;
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (QFileInfo::exists(target) && !QFileInfo::exists(output)) {
            ++ticksWhileExtracting;
        }
    });
    ticker.start();

    const qint64 peakBefore = peakResidentBytes();
    testing_support::runTask(PluginRegistry().extractPluginPackage(package, plugin));
    const qint64 peakGrowth = peakResidentBytes() - peakBefore;
    ticker.stop();

    EXPECT_EQ(QFileInfo(output).size(), kSize);
#if defined(__SANITIZE_ADDRESS__)
    // Shadow memory and the small quarantine (asan_options.cpp); still far below the entry.
    constexpr qint64 kPeakBound = 96LL * 1024 * 1024;
#else
    constexpr qint64 kPeakBound = 48LL * 1024 * 1024;
#endif
    EXPECT_LT(peakGrowth, kPeakBound);
    EXPECT_GE(ticksWhileExtracting, 10);
#endif
}

} // namespace
