#include "registrycontents.h"
#include "support/process.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <random>
#include <thread>

#ifndef VELMAR_REGISTRY_WRITER
#error "VELMAR_REGISTRY_WRITER must name the registry writer executable"
#endif

namespace {

// About 10 s in a debug build on an idle machine. Every wait below ends on the event it waits
// for, so a loaded machine takes longer but makes every kill.
constexpr int kKills = 200;

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A process that saves the registry in a loop is killed at random moments, over and over: SIGKILL
// through QProcess::kill on Linux and macOS, TerminateProcess on Windows; neither lets it clean up.
// After every kill PS.json is one of the two registries whole, never a mix or a prefix.
TEST(RegistryKill, SigkillDuringSavesLeavesOneWholeRegistry) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString infoFolder =
        home.path() + "/Library/Application Support/Adobe/UXP/PluginsInfo/v1";
    const QString psJson = infoFolder + "/PS.json";
    const QByteArray small = crashtest::smallRegistry().encode();
    const QByteArray large = crashtest::largeRegistry().encode();
    ASSERT_TRUE(QDir().mkpath(infoFolder));
    {
        QFile seed(psJson);
        ASSERT_TRUE(seed.open(QIODevice::WriteOnly));
        ASSERT_EQ(seed.write(small), small.size());
    }

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    // Up to about two save cycles after the first save, so kills land in every phase.
    std::uniform_int_distribution<int> delayUs(0, 25000);

    int made = 0;
    int survived = 0;
    int keptPrevious = 0; // the save under way had not replaced the file yet
    int gotNew = 0;       // it had, but the writer had not reported it
    long saves = 0;
    while (made < kKills) {
        QProcess writer;
        writer.setProcessEnvironment(environment);
        ASSERT_TRUE(testing_support::startProcess(writer, QStringLiteral(VELMAR_REGISTRY_WRITER)))
            << "the writer was refused twice: " << writer.errorString().toStdString();
        // The first line means one save has finished: the writer is in its loop. Only its end
        // stops the wait without one.
        ASSERT_TRUE(writer.waitForReadyRead(-1))
            << "writer stopped: " << writer.readAllStandardError().toStdString();
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        writer.kill();
        ASSERT_TRUE(writer.waitForFinished(-1));
        ASSERT_EQ(writer.exitStatus(), QProcess::CrashExit)
            << "writer ended by itself: " << writer.readAllStandardError().toStdString();
        ++made;

        const QByteArray reported = writer.readAllStandardOutput();
        saves += reported.count('\n');
        const QByteArray lastSaved = reported.trimmed().right(1) == "L" ? large : small;
        const QByteArray onDisk = readFile(psJson);
        if (onDisk == small || onDisk == large) {
            ++survived;
            ++(onDisk == lastSaved ? keptPrevious : gotNew);
            EXPECT_NO_THROW(PluginRegistry::decode(onDisk));
        } else {
            ADD_FAILURE() << "kill " << made << " left " << onDisk.size()
                          << " bytes that are neither registry (seed " << seed << ")";
        }
    }

    QStringList strays =
        QDir(infoFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    const bool hasRegistry = strays.removeOne(QStringLiteral("PS.json"));
    const int strayCount = static_cast<int>(strays.size());
    std::cout << "kills survived: " << survived << " of " << made << " kills made (" << saves
              << " saves completed, " << keptPrevious << " kept the previous registry, " << gotNew
              << " had the new one; " << strayCount << " stray temporary files; seed " << seed
              << ")" << std::endl;
    RecordProperty("kills_made", made);
    RecordProperty("kills_survived", survived);
    RecordProperty("stray_temporary_files", strayCount);

    EXPECT_EQ(survived, made);
    EXPECT_TRUE(hasRegistry);
    // Whatever a kill leaves is one of QSaveFile's own temporary files beside PS.json, never
    // anything else.
    for (const QString& stray : std::as_const(strays)) {
        EXPECT_TRUE(stray.startsWith(QStringLiteral("PS.json."))) << stray.toStdString();
    }
#ifdef Q_OS_LINUX
    // On Linux QSaveFile writes into an unnamed file; a kill can only leave a named one between
    // its link and the rename.
    EXPECT_LE(strayCount, made / 10) << strays.join(' ').toStdString();
#else
    // Elsewhere its temporary file has a name from the start, so a kill during any write leaves
    // one: at most one per kill.
    EXPECT_LE(strayCount, made) << strays.join(' ').toStdString();
#endif
}

} // namespace
