/*
 * Feeds damaged, lying and path-escaping packages to the plug-in extraction and checks three
 * things: the outcome, the exact tree left in the target folder, and that everything around that
 * folder is unchanged. Archives come from ZipWriter or, where headers must lie or overlap, from
 * byte-level builders that write local headers and a central directory themselves. A fixture acts
 * as macOS with HOME in a temporary folder, plants neighbours of the target and takes snapshots
 * that are compared before and after. Table cases run through one parameterised test that also
 * bounds file size and memory growth, while truncation and a Windows-only name have tests of their
 * own.
 */
#include "platform/hostsystem.h"
#include "platform/zip.h"
#include "plugin/extracterrors.h"
#include "plugin/pluginregistry.h"
#include "support/awaittask.h"
#include "support/fakehost.h"
#include "support/links.h"
#include "support/zipwriter.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <zlib.h>

#include <functional>

#if defined(Q_OS_UNIX)
#include <csignal>
#include <sys/resource.h>
#endif

namespace {

// The third and fourth arguments, joined by an underscore, form the folder name that target()
// spells out, so a change here has to be repeated there.
const Plugin kPlugin(QStringLiteral("23.0.0"), QStringLiteral("Velmar"),
                     QStringLiteral("com.velmar.panel"), QStringLiteral("1.4.2"));
// The raw strings join into one line of JSON that lists the sibling plug-in. The tests compare
// these bytes exactly, so even a rewrite with the same meaning but other spacing would count as a
// change.
const QByteArray kPsJson =
    R"({"plugins":[{"hostMinVersion":"22.0.0","name":"Other",)"
    R"("path":"$localPlugins\\External\\com.other_1.0","pluginId":)"
    R"("com.other","status":"enabled","type":"uxp","versionString":"1.0"}]})";

// The value is the high-water mark of the whole process and never goes down, so callers take it
// before and after a step and look at the growth.
qint64 peakResidentBytes() {
#if defined(Q_OS_LINUX)
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in KiB, hence the factor of 1024.
    return qint64(usage.ru_maxrss) * 1024;
#else
    // With a constant zero the growth is zero as well, so the memory bound holds trivially on
    // other systems.
    return 0;
#endif
}

// Caps every file the process writes while it lives, so a bomb that slips past the checks fails
// its first large write instead of filling the disk.
class FileSizeLimit {
public:
    // The signal has to be ignored before the limit is set, because the default action of SIGXFSZ
    // ends the process. Ignored, a write past the limit simply fails and the extraction can report
    // it. Only the soft limit is lowered: the hard one keeps its value, so the destructor can
    // raise the soft limit again without privileges.
    explicit FileSizeLimit(qint64 bytes) {
#if defined(Q_OS_UNIX)
        m_signal = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_previous);
        rlimit limit = m_previous;
        limit.rlim_cur = rlim_t(bytes);
        setrlimit(RLIMIT_FSIZE, &limit);
#else
        Q_UNUSED(bytes);
#endif
    }
    // Undone in reverse order: the limit goes back first, so no write can meet the low limit while
    // the signal has its deadly default action again.
    ~FileSizeLimit() {
#if defined(Q_OS_UNIX)
        setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_signal);
#endif
    }
    // A copy would restore the limit and the signal a second time when it is destroyed, possibly
    // in the middle of another guard's life.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
#if defined(Q_OS_UNIX)
    rlimit m_previous{};
    void (*m_signal)(int) = SIG_DFL;
#endif
};

// ---- Archives whose central directory the test writes itself ----------------------------------

void put16(QByteArray& out, quint16 value) {
    // ZIP fields are little-endian whatever the machine, so the bytes are split by hand: 0x5821
    // becomes 21 58.
    out.append(char(value & 0xFF)).append(char(value >> 8));
}
void put32(QByteArray& out, quint32 value) {
    // The low half goes first, which makes the signature 0x04034b50 come out as the bytes 50 4B 03
    // 04, the familiar "PK" start.
    put16(out, quint16(value & 0xFFFF));
    put16(out, quint16(value >> 16));
}
void put64(QByteArray& out, quint64 value) {
    put32(out, quint32(value & 0xFFFFFFFFu));
    put32(out, quint32(value >> 32));
}

// One entry's header fields. Sizes of 4 GiB and more are written as ZIP64.
struct Record {
    QByteArray name;
    quint16 method = ZipWriter::Stored;
    quint32 crc = 0;
    quint64 compressedSize = 0;
    quint64 size = 0;
    quint64 offset = 0;
};

// 0xFFFFFFFF itself counts as too large, because in a 32-bit size field that value means "look in
// the ZIP64 extra field". One large size moves both sizes there, and putCommon, putZip64Extra and
// both header writers rely on this same answer.
bool needsZip64(const Record& r) {
    return r.size >= 0xFFFFFFFFu || r.compressedSize >= 0xFFFFFFFFu;
}

// From the flags to the extra field length: the same in both headers.
void putCommon(QByteArray& out, const Record& r) {
    put16(out, 0); // flags
    put16(out, r.method);
    put16(out, 0);      // time
    put16(out, 0x5821); // date
    put32(out, r.crc);
    put32(out, needsZip64(r) ? 0xFFFFFFFFu : quint32(r.compressedSize));
    put32(out, needsZip64(r) ? 0xFFFFFFFFu : quint32(r.size));
    put16(out, quint16(r.name.size()));
    // The 20 bytes are what putZip64Extra appends: a tag and a length of two bytes each, then two
    // sizes of eight. The two must agree, or a reader would take the bytes after the name for
    // something else.
    put16(out, needsZip64(r) ? 20 : 0);
}
// ZIP64 fixes the order inside the field: the uncompressed size comes before the compressed one,
// the reverse of putCommon. The entry's offset is not included, since it stays in its 32-bit
// field.
void putZip64Extra(QByteArray& out, const Record& r) {
    if (needsZip64(r)) {
        put16(out, 0x0001);
        put16(out, 16);
        put64(out, r.size);
        put64(out, r.compressedSize);
    }
}

// Without ZIP64 the result is 30 fixed bytes plus the name, so "00002.bin" gives 39. CRC and sizes
// stand in the header itself, not in a descriptor after the data, so the record has to be complete
// before this is called.
QByteArray localHeader(const Record& r) {
    QByteArray out;
    put32(out, 0x04034b50);
    put16(out, needsZip64(r) ? 45 : 20);
    putCommon(out, r);
    out += r.name;
    putZip64Extra(out, r);
    return out;
}

// The central directory and end record for `records`, placed at `offset`.
QByteArray centralDirectory(const QList<Record>& records, qint64 offset) {
    // Offsets are narrowed to 32 bits and the entry count to 16, so callers must keep the local
    // headers and the directory below 4 GiB and pass at most 65535 records.
    QByteArray out;
    for (const Record& r : records) {
        put32(out, 0x02014b50);
        put16(out, 45);
        put16(out, needsZip64(r) ? 45 : 20);
        putCommon(out, r);
        put16(out, 0); // comment
        put16(out, 0); // disk
        put16(out, 0); // internal attributes
        put32(out, 0); // external attributes
        put32(out, quint32(r.offset));
        out += r.name;
        putZip64Extra(out, r);
    }
    // Taken before the end record is appended, because that record states the size of the
    // directory alone.
    const qsizetype size = out.size();
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, quint16(records.size()));
    put16(out, quint16(records.size()));
    put32(out, quint32(size));
    put32(out, quint32(offset));
    put16(out, 0);
    return out;
}

quint32 crcOf(const QByteArray& data) {
    return quint32(crc32(0, reinterpret_cast<const Bytef*>(data.constData()), uInt(data.size())));
}

// Raw deflate of `chunk` zero bytes, ended with a full flush: byte aligned and independent of
// what came before, so copies of it can be chained into one stream.
QByteArray deflatedZeros(qint64 chunk) {
    // Negative window bits select raw deflate without a zlib header or checksum, which is the form
    // ZIP entries hold.
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
    QByteArray input(chunk, '\0');
    // The bound plus some spare bytes leaves room for the flush marker, so a single deflate call
    // can take in the whole input. The check on avail_in below confirms that it did.
    QByteArray output(int(deflateBound(&stream, uLong(chunk))) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(input.data());
    stream.avail_in = uInt(input.size());
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = uInt(output.size());
    // The expected result is Z_OK and not Z_STREAM_END, because a flush leaves the stream open.
    // The caller has to append a final block after the last copy.
    EXPECT_EQ(deflate(&stream, Z_FULL_FLUSH), Z_OK);
    EXPECT_EQ(stream.avail_in, 0u);
    output.truncate(output.size() - qsizetype(stream.avail_out));
    deflateEnd(&stream);
    return output;
}

// The non-recursive bomb: `count` entries whose data all end in one shared deflate stream of
// `copies` x `chunk` zero bytes. Each entry's data begins with a stored block that quotes the
// next entry's local header, so every entry is a valid stream with a matching CRC and size.
// libzip's consistency check does not notice that the entries overlap.
QByteArray overlappingBomb(int count, qint64 chunk, int copies) {
    // For three entries of two 64 KiB chunks, with 39-byte headers, the last entry unpacks to
    // 131072 bytes, the middle one to 131111 and the first to 131150. Each one yields the next
    // entry's header followed by all that the next entry yields.
    const QByteArray block = deflatedZeros(chunk);
    QByteArray kernel = block.repeated(copies);
    kernel += QByteArray("\x03\x00", 2); // final empty block
    const quint64 kernelSize = quint64(chunk) * quint64(copies);
    quint32 kernelCrc = quint32(crc32(0, nullptr, 0));
    {
        const QByteArray zeros(chunk, '\0');
        const quint32 chunkCrc = crcOf(zeros);
        for (int i = 0; i < copies; ++i) {
            // Combining CRCs needs just the two values and the length of the second part. The CRC
            // of 1 GiB of zeros therefore costs one pass over a 16 MiB chunk and 64 cheap steps.
            kernelCrc = quint32(crc32_combine(kernelCrc, chunkCrc, z_off_t(chunk)));
        }
    }

    QList<Record> records(count);
    QList<QByteArray> headers(count);
    // Works from the last entry back, because an entry's CRC and sizes depend on the finished
    // header and the totals of the one after it.
    for (int i = count - 1; i >= 0; --i) {
        Record& r = records[i];
        // Five digits keep the names at one length and in numeric order when sorted, and they are
        // enough for the 65535 entries a directory can count.
        r.name = QByteArray::number(i).rightJustified(5, '0') + ".bin";
        r.method = ZipWriter::Deflated;
        if (i == count - 1) {
            r.crc = kernelCrc;
            r.size = kernelSize;
            r.compressedSize = quint64(kernel.size());
        } else {
            const Record& next = records[i + 1];
            const QByteArray& nextHeader = headers[i + 1];
            // The unpacked data is the quoted header followed by the next entry's data, so its CRC
            // is combined from theirs in that order.
            r.crc = quint32(crc32_combine(crcOf(nextHeader), next.crc, z_off_t(next.size)));
            r.size = quint64(nextHeader.size()) + next.size;
            // The 5 bytes are the head of the stored block: one for the block type, two for the
            // length and two for its complement.
            r.compressedSize = 5 + quint64(nextHeader.size()) + next.compressedSize;
        }
        headers[i] = localHeader(r);
    }
    QByteArray out;
    for (int i = 0; i < count; ++i) {
        // Entries overlap because each one's data runs on to the end of the kernel, through all
        // later headers. With 39-byte headers the offsets are 0, 44, 88 and so on, each step being
        // a header and the 5-byte block head.
        records[i].offset = quint64(out.size());
        out += headers[i];
        if (i + 1 < count) {
            const quint16 quoted = quint16(headers[i + 1].size());
            out += char(0); // stored block, not the last
            put16(out, quoted);
            // Deflate requires the one's complement of the length here, and an inflater rejects
            // the block when the two do not match.
            put16(out, quint16(~quoted));
        }
    }
    out += kernel;
    return out + centralDirectory(records, out.size());
}

// One entry holding `content` (stored) but declaring `declared` bytes, after a small first file.
QByteArray declaresHugeSize(quint64 declared) {
    // The local header and the directory make the same false claim, so comparing them reveals
    // nothing, and the CRC fits the four bytes really stored. For 1 << 50 the size no longer fits
    // 32 bits, which puts both sizes in the ZIP64 field.
    QByteArray out;
    QList<Record> records;
    for (const auto& [name, content, size] :
         {std::tuple{QByteArray("first.txt"), QByteArray("first"), quint64(5)},
          {QByteArray("huge.bin"), QByteArray("tiny"), declared}}) {
        // The offset is the length of the output so far, so the record has to be built before its
        // header is appended.
        Record r{.name = name,
                 .crc = crcOf(content),
                 .compressedSize = quint64(content.size()),
                 .size = size,
                 .offset = quint64(out.size())};
        out += localHeader(r) + content;
        records << r;
    }
    return out + centralDirectory(records, out.size());
}

// Two central-directory records that point at the same local header.
QByteArray sharedLocalHeader(const QByteArray& secondName) {
    // The second record is a copy with at most another name, and both keep offset 0. Given "a.txt"
    // the two records are identical. Given "b.txt" the directory says one name and the local
    // header another.
    const QByteArray content("shared content");
    Record first{.name = "a.txt",
                 .crc = crcOf(content),
                 .compressedSize = quint64(content.size()),
                 .size = quint64(content.size())};
    QByteArray out = localHeader(first) + content;
    Record second = first;
    second.name = secondName;
    return out + centralDirectory({first, second}, out.size());
}

// ---- The fixture
// ---------------------------------------------------------------------------------

// Runs as macOS with HOME in a temporary folder. Before each case it plants PS.json, a sibling
// plug-in folder and a folder beside HOME, and afterwards compares everything outside the target.
class HostileFixture : public ::testing::Test {
protected:
    // The registry paths follow the acting host, which is already in place here because it is a
    // member. Planting the sibling also creates the plug-ins folder, so extracting into the target
    // adds no new parent folder to the snapshots.
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        ASSERT_TRUE(QDir().mkpath(PluginRegistry::getPluginsInfoPath()));
        writeFile(PluginRegistry::getPluginsInfoPath() + QStringLiteral("/PS.json"), kPsJson);
        writeFile(sibling() + QStringLiteral("/keep.txt"), "sibling plug-in file");
        writeFile(temp.filePath(QStringLiteral("beside/secret.txt")), "beside home");
    }

    QString home() const { return temp.filePath(QStringLiteral("home")); }
    QString package() const { return temp.filePath(QStringLiteral("velmar.ccx")); }
    QString target() const {
        return PluginRegistry::getPluginsPath() + QStringLiteral("/com.velmar.panel_1.4.2");
    }
    QString sibling() const {
        return PluginRegistry::getPluginsPath() + QStringLiteral("/com.other_1.0");
    }
    QString psJson() const {
        return PluginRegistry::getPluginsInfoPath() + QStringLiteral("/PS.json");
    }

    // Creates missing parent folders and replaces an existing file, so a test can write its
    // package again and again.
    static void writeFile(const QString& path, const QByteArray& bytes) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        ASSERT_EQ(file.write(bytes), bytes.size());
    }
    static QByteArray read(const QString& path) {
        QFile file(path);
        // A marker instead of empty bytes, so that a file that is gone or cannot be opened does
        // not compare equal to an empty one.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // Every file, folder and link below `root` (links not followed), relative, with what it is.
    static QMap<QString, QByteArray> snapshot(const QString& root, const QString& skip = {}) {
        QMap<QString, QByteArray> result;
        // The System filter is what makes Qt list links whose target does not exist on Unix, and
        // the planted dangling link must show up in the tree.
        QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QFileInfo info = it.fileInfo();
            // The slash limits the match to the folder itself and what is below it: skipping
            // "x_1.4.2" must not hide a neighbour named "x_1.4.20".
            if (!skip.isEmpty() &&
                (info.filePath() == skip || info.filePath().startsWith(skip + QLatin1Char('/')))) {
                continue;
            }
            const QString relative = QDir(root).relativeFilePath(info.filePath());
            // Links are tested first, because isDir() follows them and would report a link to the
            // sibling as a plain folder.
            if (info.isSymLink()) {
                result[relative] = "link to " + info.symLinkTarget().toUtf8();
            } else if (info.isDir()) {
                result[relative] = "folder";
            } else {
                result[relative] =
                    QCryptographicHash::hash(read(info.filePath()), QCryptographicHash::Sha256)
                        .toHex();
            }
        }
        return result;
    }
    QMap<QString, QByteArray> outsideTarget() const {
        // The target may be created, filled or emptied freely, so it is left out.
        QMap<QString, QByteArray> result = snapshot(temp.path(), target());
        // The package goes too, because tests write it between the snapshots they compare.
        result.remove(QStringLiteral("velmar.ccx"));
        return result;
    }
    // The target's files and folders (folders with a trailing slash; links marked "@").
    QStringList targetTree() const {
        // The map sorts by path, so expected lists must be in that order as well, with the
        // suffixes not counted. A target that does not exist gives an empty list, the same as an
        // empty one.
        QStringList entries;
        const QMap<QString, QByteArray> all = snapshot(target());
        for (auto it = all.cbegin(); it != all.cend(); ++it) {
            entries << (it.value() == "folder"              ? it.key() + QLatin1Char('/')
                        : it.value().startsWith("link to ") ? it.key() + QLatin1Char('@')
                                                            : it.key());
        }
        return entries;
    }

    // Runs the extraction; returns the error text, or nothing when it succeeded.
    std::optional<QString> extract() const {
        // Other exception types pass through and fail the test, so an error counts as a clear
        // outcome only when it is an AppError with a message.
        try {
            testing_support::runTask(PluginRegistry().extractPluginPackage(package(), kPlugin));
            return std::nullopt;
        } catch (const AppError& error) {
            return error.message();
        }
    }

    // Must be declared before the host, whose callback reads it through home(). Members are
    // destroyed in reverse, so the acting host ends before the folder goes away.
    QTemporaryDir temp;
    ScopedHostSystem host{testing_support::macHostWithHome([this] { return home(); })};
};

// ---- The table
// -----------------------------------------------------------------------------------

struct Paths {
    QString target;
    QString sibling;
};

// The archive and the planting are functions, so a case's bytes are built when that case runs and
// not while the table is set up. The trailing fields have defaults, so an entry lists just as many
// as it needs.
struct HostileCase {
    const char* label;
    std::function<QByteArray()> archive;
    // A fragment of the error, or empty when the package must extract.
    QString error;
    // The target folder afterwards (folders end in "/", links in "@").
    QStringList tree;
    // Files of the target and their content, checked after the extraction.
    QMap<QString, QByteArray> contents = {};
    // Prepares the target folder before the extraction.
    std::function<void(const Paths&)> plant = {};
    // Why Windows' own file system cannot hold the name as the system acted here would.
    const char* notOnWindows = nullptr;
};
// GoogleTest finds this by its name and signature, and prints the label instead of the raw bytes
// of the struct.
void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.label;
}

class HostileTest : public HostileFixture, public ::testing::WithParamInterface<HostileCase> {};

// The order matters: write the package, plant, take the snapshots, extract, then compare. The
// outside checks run for failed extractions too, since an error message alone would not show that
// nothing had leaked.
TEST_P(HostileTest, ClearOutcomeNothingOutsideBoundedMemory) {
    const HostileCase& c = GetParam();
#ifdef Q_OS_WIN
    if (c.notOnWindows) {
        GTEST_SKIP() << c.notOnWindows;
    }
#endif
    {
        // The inner scope releases the archive's bytes, so they are not held in memory during the
        // extraction.
        const QByteArray bytes = c.archive();
        writeFile(package(), bytes);
    }
    if (c.plant) {
        // Cases without planting start with no target folder at all, which leaves creating it to
        // the extraction.
        ASSERT_TRUE(QDir().mkpath(target()));
        c.plant({target(), sibling()});
        // A skip raised inside link() returns from that helper alone, so the test has to notice it
        // here and stop.
        if (IsSkipped()) {
            return;
        }
    }
    const QMap<QString, QByteArray> before = outsideTarget();
    const QByteArray psJsonBefore = read(psJson());
    // Read last, after building the archive and hashing the surroundings, so their peak is part of
    // the baseline. The reading at the end also includes the checks' own work, such as loading the
    // 16 MiB file to hash it.
    const qint64 peakBefore = peakResidentBytes();

    std::optional<QString> error;
    {
        // Covers the extraction alone, so writing the package is not capped. The largest entry
        // that a case expects to unpack is 16 MiB, well under the limit.
        const FileSizeLimit limit(64LL * 1024 * 1024);
        error = extract();
    }

    if (c.error.isEmpty()) {
        EXPECT_FALSE(error.has_value()) << error.value_or(QString()).toStdString();
    } else {
        // Fatal, because the next line dereferences the error.
        ASSERT_TRUE(error.has_value()) << "extracted";
        EXPECT_TRUE(error->contains(c.error)) << error->toStdString();
    }
    RecordProperty("outcome", error.value_or(QStringLiteral("extracted")).toStdString());
    EXPECT_EQ(targetTree(), c.tree);
    for (auto it = c.contents.cbegin(); it != c.contents.cend(); ++it) {
        EXPECT_EQ(read(target() + QLatin1Char('/') + it.key()), it.value())
            << it.key().toStdString();
    }
    EXPECT_EQ(outsideTarget(), before);
    EXPECT_EQ(read(psJson()), psJsonBefore);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer pads allocations and holds on to freed memory for a while, so its builds
    // get twice the room.
    constexpr qint64 kPeakBound = 96LL * 1024 * 1024;
#else
    constexpr qint64 kPeakBound = 48LL * 1024 * 1024;
#endif
    EXPECT_LT(peakResidentBytes() - peakBefore, kPeakBound);
}

const QString kOutside = QStringLiteral("would be written outside the plugin folder");

// The bad name sits between two good ones: "first.txt" must remain and "z" must not appear, which
// shows that extraction stops at the bad entry and keeps what came before it. The name is captured
// by value because the archive is built long after this call returns.
HostileCase traversal(const char* label, const QByteArray& name) {
    return {
        label,
        [name] {
            return ZipWriter().file("first.txt", "1").file(name, "escaped").file("z", "3").bytes();
        },
        kOutside,
        {"first.txt"}};
}

// The last argument is the name as the message shows it, with the control character written as \x
// and two upper-case hex digits: a newline becomes \x0A.
HostileCase control(const char* label, const QByteArray& name, const QString& shown) {
    return {label,
            [name] { return ZipWriter().file("first.txt", "1").file(name, "x").bytes(); },
            QStringLiteral("Entry %1 has a control character in its name").arg(shown),
            {"first.txt"}};
}

void link(const QString& path, const QString& to) {
    // makeSymlink takes the link's target first, the reverse of this helper. A text that is not
    // empty is the reason why the system would not create the link, and it becomes the skip
    // message.
    const std::string refused = testing_support::makeSymlink(to, path);
    if (!refused.empty()) {
        GTEST_SKIP() << refused;
    }
}

// The callback runs on a complete, valid entry, so each case damages exactly the field it is
// about. "last.txt" follows the damaged entry and must be absent afterwards.
QByteArray deflatedEntry(const QByteArray& name, const QByteArray& content,
                         std::function<void(ZipWriter::Entry&)> spoil) {
    ZipWriter::Entry entry{.name = name, .content = content, .method = ZipWriter::Deflated};
    spoil(entry);
    ZipWriter zip;
    zip.file("first.txt", "1").add(entry).file("last.txt", "3");
    return zip.bytes();
}

// The tree tells when a case fails. An error with "first.txt" left behind was met while unpacking,
// and an error with an empty tree came before any file was written, even where a good entry
// precedes the bad one, as in the petabyte case.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileTest,
    ::testing::Values(
        traversal("DotDotSlash", "../x"), traversal("DotDotBackslash", "..\\x"),
        traversal("DotDotDeep", "a/../../x"), traversal("AbsoluteSlash", "/abs/x"),
        traversal("AbsoluteBackslash", "\\abs\\x"), traversal("DriveRelative", "C:x"),
        traversal("DriveAbsolute", "C:\\x"), traversal("UncShare", "//server/share/x"),
        traversal("UncShareBackslashes", "\\\\server\\share\\x"),
        // libzip turns a NUL inside a name into a space: the ".." segments remain.
        traversal("NulThenTraversal", QByteArray("ok.txt\0/../../x", 15)),
        HostileCase{"NulInName",
                    [] { return ZipWriter().file(QByteArray("nul\0.txt", 8), "n").bytes(); },
                    {},
                    {"nul .txt"},
                    {{"nul .txt", "n"}},
                    {},
                    "Windows reads \"nul .txt\" as its NUL device, so the name cannot be written "
                    "as macOS would"},
        control("Tab", "tab\tname", "tab\\x09name"),
        control("Newline", "dir/new\nline", "dir/new\\x0Aline"),
        control("CarriageReturn", "cr\r", "cr\\x0D"), control("Delete", "del\x7f", "del\\x7F"),
        control("C1ControlInUtf8", "next\xc2\x85line", "next\\x85line"),
        // Without the UTF-8 flag libzip reads C0 bytes as code page 437 glyphs: a harmless name.
        HostileCase{"ControlByteAsCp437",
                    [] { return ZipWriter().file("smile\x01.txt", "s").bytes(); },
                    {},
                    {QStringLiteral("smile\u263A.txt")}},
        // Flagged as UTF-8, a C0 byte makes libzip refuse the archive.
        HostileCase{"ControlByteFlaggedUtf8",
                    [] {
                        ZipWriter zip;
                        // Bit 11 of the flags, 0x0800, declares the name to be UTF-8.
                        zip.add({.name = "bell\x07", .content = "b", .extraFlags = 0x0800});
                        return zip.bytes();
                    },
                    "Invalid package",
                    {}},
        HostileCase{"SymlinkEntryThenFileThroughIt",
                    [] {
                        // The mode 0120777 marks the entry as a symbolic link whose content is its
                        // target. The expected tree has "link/" as a real folder, so the entry
                        // must neither become a link nor leave a file that blocks the folder.
                        return ZipWriter()
                            .unixEntry("link", 0120777, "../../../../beside")
                            .file("link/x", "inside")
                            .bytes();
                    },
                    {},
                    {"link/", "link/x"},
                    {{"link/x", "inside"}}},
        HostileCase{"PlantedLinkToSiblingThenFileThroughIt",
                    [] { return ZipWriter().file("first.txt", "1").file("link/x", "x").bytes(); },
                    "would be written through the link",
                    {"first.txt", "link@"},
                    {},
                    [](const Paths& p) { link(p.target + "/link", p.sibling); }},
        HostileCase{"PlantedLinkDeeperThenFolderEntry",
                    [] { return ZipWriter().folder("dir/link/sub/").bytes(); },
                    "would be written through the link",
                    {"dir/", "dir/link@"},
                    {},
                    [](const Paths& p) {
                        // The link sits in the middle of the entry's path, so looking at the first
                        // or the last segment alone would not find it.
                        QDir().mkpath(p.target + "/dir");
                        link(p.target + "/dir/link", p.sibling);
                    }},
        HostileCase{"PlantedDanglingLinkThenFile",
                    [] { return ZipWriter().file("gone/x", "x").bytes(); },
                    "would be written through the link",
                    {"gone@"},
                    {},
                    [](const Paths& p) { link(p.target + "/gone", p.sibling + "/missing"); }},
        // The file replaces the link itself; what it pointed to stays as it was.
        HostileCase{"PlantedLinkAsTheFileItself",
                    [] { return ZipWriter().file("keep.txt", "mine").bytes(); },
                    {},
                    {"keep.txt"},
                    {{"keep.txt", "mine"}},
                    [](const Paths& p) { link(p.target + "/keep.txt", p.sibling + "/keep.txt"); }},
        HostileCase{
            "PlantedLinkUnderThePartFileName",
            [] { return ZipWriter().file("a.txt", "mine").bytes(); },
            {},
            {"a.txt"},
            {{"a.txt", "mine"}},
            [](const Paths& p) { link(p.target + "/.velmar-0.part", p.sibling + "/keep.txt"); }},
        HostileCase{"FileThenFolderOfTheSameName",
                    [] { return ZipWriter().file("a", "file").file("a/b", "below").bytes(); },
                    "Cannot create folder",
                    {"a"},
                    {{"a", "file"}}},
        // The file takes a while to unpack: the entry below it must still wait for it.
        HostileCase{"LargeFileThenFolderOfTheSameName",
                    [] {
                        ZipWriter zip;
                        zip.add({.name = "a",
                                 .producer = ZipWriter::repeated('f', 16 * 1024 * 1024),
                                 .method = ZipWriter::Deflated});
                        // The third entry comes after the failing one and must not appear in the
                        // tree.
                        return zip.file("a/b", "below").file("c", "after").bytes();
                    },
                    "Cannot create folder",
                    {"a"}},
        HostileCase{"FolderThenFileOfTheSameName",
                    [] { return ZipWriter().file("a/b", "below").file("a", "file").bytes(); },
                    "a folder of that name exists",
                    {"a/", "a/b"},
                    {{"a/b", "below"}}},
        HostileCase{"TwoNamesOneLocalHeader",
                    [] { return sharedLocalHeader("b.txt"); },
                    "the local header of entry b.txt does not match the central directory",
                    {}},
        HostileCase{"SameNameTwiceOneLocalHeader",
                    [] { return sharedLocalHeader("a.txt"); },
                    {},
                    {"a.txt"},
                    {{"a.txt", "shared content"}}},
        // Three overlapping entries that fit on the disk come out exactly as declared.
        HostileCase{"OverlappingSharedStreamSmall",
                    [] { return overlappingBomb(3, 64 * 1024, 2); },
                    {},
                    {"00000.bin", "00001.bin", "00002.bin"},
                    {{"00002.bin", QByteArray(128 * 1024, '\0')}}},
        HostileCase{"OverlappingSharedStreamBeyondTheDisk",
                    [] {
                        // 1 GiB per entry, twice as many entries as the free space holds.
                        const qint64 free = QStorageInfo(QDir::tempPath()).bytesAvailable();
                        // With 100 GiB free this gives 202 entries, which together declare a
                        // little over 202 GiB. Rounding down to whole GiB cannot bring the total
                        // below the free space, and a full disk still gets two entries.
                        const qint64 count = 2 * (free >> 30) + 2;
                        // The end record counts entries in 16 bits. On a disk that needs more than
                        // that the declared total might fit, so the case fails openly instead of
                        // passing for the wrong reason.
                        if (count > 0xFFFF) {
                            ADD_FAILURE() << "the disk is too large for this case";
                        }
                        return overlappingBomb(int(std::min<qint64>(count, 0xFFFF)),
                                               16 * 1024 * 1024, 64);
                    },
                    "not enough disk space",
                    {}},
        HostileCase{"DeclaresAPetabyte",
                    [] { return declaresHugeSize(1ULL << 50); },
                    "not enough disk space",
                    {}},
        HostileCase{"InflatesPastDeclaredSize",
                    [] {
                        // The declared 1000 bytes get past the disk space check, so the excess has
                        // to be noticed while inflating. The expected tree also rules out a
                        // leftover part file.
                        ZipWriter zip;
                        zip.file("first.txt", "1")
                            .add({.name = "bomb.bin",
                                  .producer = ZipWriter::repeated(0, 64LL * 1024 * 1024),
                                  .method = ZipWriter::Deflated,
                                  .size = 1000});
                        return zip.bytes();
                    },
                    "Entry bomb.bin is corrupt: it holds more data than its declared size",
                    {"first.txt"}},
        HostileCase{"Encrypted",
                    [] {
                        return deflatedEntry("sub/secret.bin", "secret",
                                             [](auto& e) { e.encrypted = true; });
                    },
                    "Entry sub/secret.bin is encrypted, which is not supported",
                    {"first.txt"}},
        HostileCase{"UnsupportedMethod",
                    [] {
                        // The message must quote this same number, taken from the entry's header.
                        return deflatedEntry("sub/packed.bin", "packed",
                                             [](auto& e) { e.method = 98; });
                    },
                    "Entry sub/packed.bin uses compression method 98, which is not supported",
                    {"first.txt"}}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

// ---- Truncation
// ----------------------------------------------------------------------------------

class TruncatedTest : public HostileFixture {
protected:
    // Every file the target holds is whole and one of the package's.
    void expectOnlyWholeFiles(const QMap<QByteArray, QByteArray>& expected, qint64 cut) const {
        // Files may be absent, since a cut can stop the extraction early. One under another name,
        // such as a leftover part file, or one with incomplete content fails the check.
        for (const QString& entry : targetTree()) {
            if (entry.endsWith(QLatin1Char('/'))) {
                continue;
            }
            ASSERT_TRUE(expected.contains(entry.toUtf8()))
                << "cut " << cut << ": " << entry.toStdString();
            EXPECT_EQ(read(target() + QLatin1Char('/') + entry), expected[entry.toUtf8()])
                << "cut " << cut;
        }
    }

    // Stored and deflated content are mixed, so cuts fall inside both kinds of data. The keys have
    // to match the names used in zip(), because looking up an unknown key yields empty bytes
    // instead of an error.
    QMap<QByteArray, QByteArray> files{{"a.txt", "alpha"},
                                       {"dir/b.bin", QByteArray("deflated bravo ").repeated(40)},
                                       {"dir/c.txt", "charlie"}};
    ZipWriter zip() const {
        ZipWriter w;
        w.file("a.txt", files["a.txt"])
            .folder("dir/")
            .file("dir/b.bin", files["dir/b.bin"], ZipWriter::Deflated)
            .file("dir/c.txt", files["dir/c.txt"]);
        return w;
    }
};

// Cut at every byte: the end record is always damaged, so nothing is extracted.
TEST_F(TruncatedTest, CutAtEveryByteFailsClearlyWritingNothing) {
    const QByteArray whole = zip().bytes();
    const QMap<QString, QByteArray> before = outsideTarget();
    // Runs from an empty file to one that lacks just its last byte.
    for (qint64 cut = 0; cut < whole.size(); ++cut) {
        writeFile(package(), whole.left(cut));
        const std::optional<QString> error = extract();
        ASSERT_TRUE(error.has_value()) << "cut " << cut << " extracted";
        // Which message appears depends on how much is left to recognise, so each of the three
        // counts as clear.
        EXPECT_TRUE(*error == QStringLiteral("Could not find End of Central Directory Record") ||
                    error->startsWith(QStringLiteral("Invalid package")) ||
                    *error == QStringLiteral("Invalid Zip Signature"))
            << "cut " << cut << ": " << error->toStdString();
        EXPECT_EQ(targetTree(), QStringList()) << "cut " << cut;
    }
    EXPECT_EQ(outsideTarget(), before);
}

// The body cut short at every byte but the central directory kept (moved up to the cut): local
// headers and data go missing at every point while the directory still lists them.
TEST_F(TruncatedTest, BodyCutAtEveryByteUnderAWholeDirectory) {
    ZipWriter::Layout layout;
    ASSERT_TRUE(zip().save(package(), &layout));
    const QByteArray whole = read(package());
    // Reaches to the end of the file, so it holds the end record as well as the directory.
    const QByteArray directory = whole.mid(layout.centralDirectory);
    const QMap<QString, QByteArray> before = outsideTarget();
    int extracted = 0;
    for (qint64 cut = 0; cut < layout.centralDirectory; ++cut) {
        // The entries' own offsets are left as they were, so after a cut they may point into the
        // directory or past the end of the file.
        QByteArray bytes = whole.left(cut) + directory;
        // The end record's directory offset, 16 bytes into it.
        const qint64 offsetField = cut + (layout.endRecord - layout.centralDirectory) + 16;
        // Writes the new directory position in little-endian order: a cut at 300, which is 0x12C,
        // becomes 2C 01 00 00. With the old value the archive would fail on its directory and the
        // damaged body would never be reached.
        for (int i = 0; i < 4; ++i) {
            bytes[offsetField + i] = char((quint32(cut) >> (8 * i)) & 0xFF);
        }
        writeFile(package(), bytes);
        // An earlier cut may have left whole files behind, and these would hide what the present
        // one writes.
        QDir(target()).removeRecursively();

        const std::optional<QString> error = extract();
        if (!error) {
            ++extracted;
        }
        EXPECT_TRUE(error.has_value()) << "cut " << cut << " extracted";
        expectOnlyWholeFiles(files, cut);
    }
    EXPECT_EQ(extracted, 0);
    EXPECT_EQ(outsideTarget(), before);
}

// ---- Acting as Windows
// ----------------------------------------------------------------------------

TEST(HostileWindowsNameTest, AlternateStreamRefusedAsWindowsExtractedElsewhere) {
    QTemporaryDir temp;
    const QString package = temp.filePath(QStringLiteral("velmar.ccx"));
    ASSERT_TRUE(ZipWriter().file("a.txt:stream", "hidden").save(package));
    // Shared by both hosts below, so the Windows and the macOS run place their plug-in folders
    // under the same temporary home. It refers to the folder, which therefore has to outlive them.
    const auto environment = [&temp](const QString& name) -> std::optional<QString> {
        if (name == QStringLiteral("HOME") || name == QStringLiteral("APPDATA")) {
            return temp.filePath(QStringLiteral("home"));
        }
        return std::nullopt;
    };
    {
        // The scope ends the Windows host before the macOS one begins, so the two never overlap.
        ScopedHostSystem host(HostSystem{HostOs::Windows, environment});
        try {
            testing_support::runTask(PluginRegistry().extractPluginPackage(package, kPlugin));
            FAIL() << "extracted";
        } catch (const UnsafePathError& error) {
            EXPECT_EQ(error.message(), QStringLiteral("Entry a.txt:stream has a name that Windows "
                                                      "would change: it contains a colon"));
        }
    }
#ifdef Q_OS_WIN
    // Placed after the Windows half, so on a real Windows the refusal is still checked and just
    // the macOS half is left out.
    GTEST_SKIP() << "NTFS reads the colon as an alternate data stream of a.txt, so the name "
                    "cannot be written as macOS would";
#else
    ScopedHostSystem host(HostSystem{HostOs::MacOS, environment});
    // The same package must now unpack: a thrown error fails the test, and the colon has to
    // survive in the file's name.
    testing_support::runTask(PluginRegistry().extractPluginPackage(package, kPlugin));
    EXPECT_TRUE(QFileInfo::exists(PluginRegistry::getPluginsPath() +
                                  QStringLiteral("/com.velmar.panel_1.4.2/a.txt:stream")));
#endif
}

} // namespace
