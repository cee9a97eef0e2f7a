// Packages made by the ZIP writers that plug-in makers use, at test time and by the real tools,
// each installed through the extraction and compared with its source byte for byte. A writer
// that is not installed makes its row skip and say so. The rows' writers are listed again in
// tools/make_writer_packages.py, which packs for builds that cannot run them.
#include "platform/hostsystem.h"
#include "plugin/pluginregistry.h"
#include "support/awaittask.h"
#include "support/fakehost.h"
#include "support/filetree.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

const Plugin kPlugin(QStringLiteral("23.0.0"), QStringLiteral("Velmar"),
                     QStringLiteral("com.velmar.panel"), QStringLiteral("1.4.2"));
const QString kWriters = QStringLiteral(VELMAR_SOURCE_DIR "/tests/extract/writers");
constexpr int kWriterTimeoutMs = 120000;

// Pinned, so every run packs with the same code; CommonJS, which `require` loads on Node 14+.
const QString kArchiverVersion = QStringLiteral("7.0.1");
QString archiverFolder() {
    return QStringLiteral(VELMAR_BINARY_DIR "/tests/node-writers");
}

bool writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly) &&
           file.write(content) == content.size();
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

using testing_support::fileTree;

// The sample plug-in, plus what trips writers and readers up: nested and empty folders, an empty
// file, names beyond ASCII and 5 MB that do not compress (the deflaters store or expand them).
bool makeSourceTree(const QString& root) {
    const QString sample = QStringLiteral(VELMAR_SOURCE_DIR "/examples/sample-plugin");
    const QStringList sampleFiles = fileTree(sample);
    if (sampleFiles.isEmpty()) {
        return false;
    }
    for (const QString& entry : sampleFiles) {
        if (!entry.endsWith(QLatin1Char('/')) &&
            !writeFile(root + QLatin1Char('/') + entry,
                       readFile(sample + QLatin1Char('/') + entry))) {
            return false;
        }
    }
    // SHA-256 of a counter, which tools/make_writer_packages.py writes too, byte for byte.
    QByteArray noise;
    noise.reserve(5 * 1024 * 1024);
    for (quint64 i = 0; noise.size() < 5 * 1024 * 1024; ++i) {
        QByteArray block("velmar noise ");
        for (int byte = 0; byte < 8; ++byte) {
            block.append(char((i >> (8 * byte)) & 0xff));
        }
        noise += QCryptographicHash::hash(block, QCryptographicHash::Sha256);
    }
    return writeFile(root + QStringLiteral("/nested/deeper/deepest/note.txt"), "deep down\n") &&
           writeFile(root + QStringLiteral("/empty.txt"), {}) &&
           QDir().mkpath(root + QStringLiteral("/empty folder")) &&
           writeFile(root + QStringLiteral("/Gr\u00f6\u00dfe/\u65e5\u672c\u8a9e \u00fc.txt"),
                     QStringLiteral("\u00e4\u00f6\u00fc \u65e5\u672c\n").toUtf8()) &&
           writeFile(root + QStringLiteral("/caf\u00e9.json"), "{\"a\":1}\n") &&
           writeFile(root + QStringLiteral("/assets/noise.bin"), noise);
}

// Installs archiver into a folder of the build, once for all test processes (they may run side
// by side). Returns why it cannot be had, or nothing when it is there. A failed install is
// remembered for a few minutes, so the other rows skip at once instead of each waiting on npm
// past CTest's time-out.
std::optional<QString> ensureArchiver() {
    const QString folder = archiverFolder();
    const QString installed = folder + QStringLiteral("/node_modules/archiver/package.json");
    const QString failed = folder + QStringLiteral("/install-failed.txt");
    const QByteArray marker = QStringLiteral("\"version\": \"%1\"").arg(kArchiverVersion).toUtf8();
    const auto recentFailure = [&]() -> std::optional<QString> {
        const QFileInfo info(failed);
        if (info.exists() && info.lastModified().secsTo(QDateTime::currentDateTime()) < 5 * 60) {
            return QString::fromUtf8(readFile(failed));
        }
        return std::nullopt;
    };
    if (readFile(installed).contains(marker)) {
        return std::nullopt;
    }
    if (const auto why = recentFailure()) {
        return why;
    }
    const QString npm = QStandardPaths::findExecutable(QStringLiteral("npm"));
    if (npm.isEmpty()) {
        return QStringLiteral("npm is not installed, so Node's archiver cannot be had");
    }
    if (!QDir().mkpath(folder)) {
        return QStringLiteral("cannot create %1").arg(folder);
    }
    // Inside the folder, which the test's user owns even when the build folder is not theirs.
    const QString lockPath = folder + QStringLiteral("/install.lock");
    QLockFile lock(lockPath);
    lock.setStaleLockTime(10 * 60 * 1000); // longer than any install, shorter than forever
    if (!lock.tryLock(3 * 60 * 1000)) {
        return lock.error() == QLockFile::LockFailedError
                   ? QStringLiteral("another test process holds %1").arg(lockPath)
                   : QStringLiteral("cannot make the lock %1").arg(lockPath);
    }
    if (readFile(installed).contains(marker)) {
        return std::nullopt;
    }
    if (const auto why = recentFailure()) {
        return why;
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(npm,
                  {QStringLiteral("install"), QStringLiteral("--prefix"), folder,
                   QStringLiteral("--no-save"), QStringLiteral("--no-package-lock"),
                   QStringLiteral("--no-audit"), QStringLiteral("--no-fund"),
                   QStringLiteral("--fetch-retries=1"), QStringLiteral("--fetch-timeout=60000"),
                   QStringLiteral("archiver@") + kArchiverVersion});
    const bool finished = process.waitForFinished(2 * 60 * 1000);
    if (!finished || process.exitCode() != 0 || !readFile(installed).contains(marker)) {
        process.kill();
        process.waitForFinished();
        // npm's own error lines ("npm error" from npm 10 on, "npm ERR!" before), not its trace.
        QStringList errors;
        for (const QString& line : QString::fromUtf8(process.readAll()).split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("npm error")) ||
                line.startsWith(QLatin1String("npm ERR!"))) {
                errors << line;
            }
        }
        const QString why =
            QStringLiteral("npm could not install archiver %1 from the registry: %2")
                .arg(kArchiverVersion, finished ? errors.mid(0, 3).join(QStringLiteral(" / "))
                                                : QStringLiteral("no answer in 2 minutes"));
        QFile note(failed);
        if (note.open(QIODevice::WriteOnly)) {
            note.write(why.toUtf8());
        }
        return why;
    }
    QFile::remove(failed);
    return std::nullopt;
}

struct WriterCase {
    const char* label;
    QStringList programs;  // the first found on PATH runs
    QString missing;       // how to get it, for the skip message
    QStringList arguments; // "{out}" is the package's path
    bool toPipe = false;   // the package is what the program writes to a pipe on standard output
    bool needsArchiver = false;
};
void PrintTo(const WriterCase& c, std::ostream* os) {
    *os << c.label;
}

const QStringList kInfoZip{QStringLiteral("zip")};
const QString kInfoZipMissing = QStringLiteral("Info-ZIP's zip is not installed (Debian: zip)");
const QStringList kSevenZip{QStringLiteral("7zz"), QStringLiteral("7z")};
const QStringList kBsdtar{QStringLiteral("bsdtar")};
const QStringList kPython{QStringLiteral("python3")};
const QStringList kNode{QStringLiteral("node")};

QStringList python(QStringList arguments) {
    return QStringList{kWriters + QStringLiteral("/pyzip.py")} + arguments;
}
QStringList archiver(QStringList arguments) {
    return QStringList{kWriters + QStringLiteral("/archiver.js")} + arguments;
}

class WriterTest : public ::testing::TestWithParam<WriterCase> {
protected:
    QString home() const { return temp.filePath(QStringLiteral("home")); }
    QString source() const { return temp.filePath(QStringLiteral("source")); }
    QString package() const { return temp.filePath(QStringLiteral("velmar.ccx")); }
    QString target() const {
        return PluginRegistry::getPluginsPath() + QStringLiteral("/com.velmar.panel_1.4.2");
    }

    // Packs the source folder from inside it, as makers do; returns what went wrong, if anything.
    std::optional<QString> pack(const QString& program, const WriterCase& c) const {
        QStringList arguments = c.arguments;
        arguments.replaceInStrings(QStringLiteral("{out}"), package());
        QProcess process;
        process.setWorkingDirectory(source());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        environment.insert(QStringLiteral("NODE_PATH"),
                           archiverFolder() + QStringLiteral("/node_modules"));
        process.setProcessEnvironment(environment);
        if (!c.toPipe) {
            process.setProcessChannelMode(QProcess::MergedChannels);
        }
        process.start(program, arguments);
        const bool finished = process.waitForFinished(kWriterTimeoutMs);
        const QByteArray output = process.readAllStandardOutput();
        if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            process.kill();
            return QStringLiteral("%1 %2 failed: %3%4")
                .arg(program, arguments.join(QLatin1Char(' ')), process.errorString(),
                     QString::fromUtf8(
                         (c.toPipe ? process.readAllStandardError() : output).right(600)));
        }
        if (c.toPipe && !writeFile(package(), output)) {
            return QStringLiteral("cannot write %1").arg(package());
        }
        return std::nullopt;
    }

    QTemporaryDir temp;
    ScopedHostSystem host{testing_support::macHostWithHome([this] { return home(); })};
};

TEST_P(WriterTest, InstallsEveryFileByteExact) {
    const WriterCase& c = GetParam();
    // Packages made beforehand where the writers cannot run (a Windows build under Wine), by
    // tools/make_writer_packages.py: <row>.ccx, or <row>.skip saying why there is none.
    const QString made = qEnvironmentVariable("VELMAR_WRITER_PACKAGES");
    ASSERT_TRUE(makeSourceTree(source()));
    if (!made.isEmpty()) {
        const QString prefix = made + QLatin1Char('/') + QLatin1String(c.label);
        if (QFile::exists(prefix + QStringLiteral(".skip"))) {
            GTEST_SKIP() << readFile(prefix + QStringLiteral(".skip")).toStdString();
        }
        ASSERT_TRUE(QFile::copy(prefix + QStringLiteral(".ccx"), package()))
            << "no package of this writer in " << made.toStdString();
    } else {
        QString program;
        for (const QString& name : c.programs) {
            if (program.isEmpty()) {
                program = QStandardPaths::findExecutable(name);
            }
        }
        if (program.isEmpty()) {
            GTEST_SKIP() << c.missing.toStdString();
        }
        if (c.needsArchiver) {
            if (const std::optional<QString> why = ensureArchiver()) {
                GTEST_SKIP() << why->toStdString();
            }
        }
        const std::optional<QString> failure = pack(program, c);
        ASSERT_FALSE(failure.has_value()) << failure->toStdString();
    }

    testing_support::runTask(PluginRegistry().extractPluginPackage(package(), kPlugin));

    // "./" names (bsdtar) unpack into the folder itself, so the trees compare as they stand.
    const QStringList expected = fileTree(source());
    EXPECT_EQ(fileTree(target()), expected);
    for (const QString& entry : expected) {
        if (entry.endsWith(QLatin1Char('/'))) {
            continue;
        }
        const QByteArray want = readFile(source() + QLatin1Char('/') + entry);
        const QByteArray got = readFile(target() + QLatin1Char('/') + entry);
        EXPECT_TRUE(got == want) << entry.toStdString() << ": " << got.size() << " bytes, "
                                 << want.size() << " expected";
    }
}

const QString kPythonMissing = QStringLiteral("python3 is not installed (Debian: python3)");
const QString kNodeMissing =
    QStringLiteral("Node.js is not installed, so Node's archiver cannot run (Debian: nodejs npm)");

INSTANTIATE_TEST_SUITE_P(
    Writers, WriterTest,
    ::testing::Values(
        WriterCase{"InfoZipToFile", kInfoZip, kInfoZipMissing, {"-qr", "{out}", "."}},
        // Through a pipe Info-ZIP cannot seek back: data descriptors and ZIP64 local fields.
        WriterCase{"InfoZipToPipe", kInfoZip, kInfoZipMissing, {"-qr", "-", "."}, true},
        WriterCase{"InfoZipForcedZip64", kInfoZip, kInfoZipMissing, {"-qr", "-fz", "{out}", "."}},
        WriterCase{"InfoZipStored", kInfoZip, kInfoZipMissing, {"-qr", "-0", "{out}", "."}},
        WriterCase{"SevenZip",
                   kSevenZip,
                   "7-Zip is not installed (Debian: 7zip for 7zz, or p7zip-full for 7z)",
                   {"a", "-tzip", "-bso0", "-bsp0", "{out}", "."}},
        WriterCase{"Bsdtar",
                   kBsdtar,
                   "bsdtar is not installed (Debian: libarchive-tools)",
                   {"--format", "zip", "-cf", "{out}", "."}},
        WriterCase{"PythonSeekable", kPython, kPythonMissing, python({"{out}"})},
        WriterCase{"PythonSeekableZip64", kPython, kPythonMissing, python({"{out}", "--zip64"})},
        WriterCase{"PythonStreamed", kPython, kPythonMissing, python({"-"}), true},
        WriterCase{"PythonStreamedZip64", kPython, kPythonMissing, python({"-", "--zip64"}), true},
        // Stored, streamed with data descriptors, ZIP64 local extra fields and nested folders:
        // the shape of KArchive's zip64_nested_stored_streamed.zip.
        WriterCase{"PythonStreamedZip64Stored", kPython, kPythonMissing,
                   python({"-", "--zip64", "--stored"}), true},
        WriterCase{"ArchiverDeflated", kNode, kNodeMissing, archiver({}), true, true},
        WriterCase{"ArchiverStored", kNode, kNodeMissing, archiver({"--stored"}), true, true},
        WriterCase{"ArchiverForcedZip64", kNode, kNodeMissing, archiver({"--zip64"}), true, true}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

} // namespace
