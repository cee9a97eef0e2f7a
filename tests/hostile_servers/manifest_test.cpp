#include "hostilefixture.h"

#include <QElapsedTimer>

#include <atomic>
#include <iostream>

namespace hostiletest {
namespace {

// Kilobytes of a "VmRSS:"-style line of /proc/self/status.
qint64 statusKilobytes(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field)) {
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return -1;
}

// Messages are only counted: a 50 MB debug line kept by a capture would be the test's memory,
// not the program's.
std::atomic<qint64> g_loggedBytes{0};
void countingHandler(QtMsgType, const QMessageLogContext&, const QString& message) {
    g_loggedBytes += message.size();
}

constexpr qsizetype kMiB = 1024 * 1024;
constexpr qsizetype kManifestSize = 50 * kMiB;

// A valid manifest of 50 MB: the five strings and a long member of the server's own. It goes
// out in 1 MiB pieces sharing one buffer, so the test server itself holds little.
HttpReply hugeManifest() {
    const QByteArray head =
        manifestFor(QUrl(QStringLiteral("https://cdn.example.com/velmar.ccx"))).chopped(1) +
        R"(,"notes":")";
    const QByteArray tail = R"("})";
    const QByteArray filler(kMiB, 'n');
    HttpReply reply;
    reply.contentLength = kManifestSize;
    qsizetype left = kManifestSize - head.size() - tail.size();
    reply.body.append(BodyStep::bytes(head));
    while (left > 0) {
        const qsizetype piece = std::min(left, kMiB);
        reply.body.append(BodyStep::bytes(piece == kMiB ? filler : filler.left(piece)));
        // A turn of the event loop between pieces lets the socket drain.
        reply.body.append(BodyStep::pause(0));
        left -= piece;
    }
    reply.body.append(BodyStep::bytes(tail));
    reply.header("Content-Type", "application/json");
    return reply;
}

TEST_F(HostileServerTest, FiftyMegabyteManifestIsReadInBoundedTimeAndMemory) {
    manifestServer.route(kManifestPath, hugeManifest());
    // The peak resident size starts again from here (Linux 4.0 and later).
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    const bool peakReset = clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
    clearRefs.close();
    const qint64 before = statusKilobytes("VmRSS:");
    g_loggedBytes = 0;
    const QtMessageHandler previous = qInstallMessageHandler(countingHandler);
    QElapsedTimer clock;
    clock.start();

    const bool started = startProgram();

    const qint64 elapsedMs = clock.elapsed();
    qInstallMessageHandler(previous);
    const qint64 peakGrowthMiB = (statusKilobytes("VmHWM:") - before) / 1024;
    std::cout << "50 MB manifest: start-up " << (started ? "succeeded" : "failed") << " in "
              << elapsedMs << " ms, peak resident growth " << peakGrowthMiB << " MiB"
              << (peakReset ? "" : " (peak not reset: an upper bound)") << ", "
              << g_loggedBytes / kMiB << " Mi characters logged" << std::endl;
    RecordProperty("manifest_50mb_ms", static_cast<int>(elapsedMs));
    RecordProperty("manifest_50mb_peak_growth_mib", static_cast<int>(peakGrowthMiB));

    ASSERT_TRUE(started);
    EXPECT_EQ(state()->plugin->name(), QStringLiteral("Velmar"));
    EXPECT_EQ(state()->packageUrl, QStringLiteral("https://cdn.example.com/velmar.ccx"));
    EXPECT_EQ(readFile(psJsonPath()), kHostRegistry);
    // Linear in the body: a handful of copies (bytes, text, JSON, the debug line), with room
    // for a sanitizer's quarantine; about 550 MiB in a debug build, 750 MiB under ASan.
    EXPECT_LT(peakGrowthMiB, 25 * kManifestSize / kMiB);
}

// ---- deeply nested JSON -----------------------------------------------------------------------

enum class Document { Manifest, Registry };

struct NestingCase {
    const char* name;
    Document document;
    int depth;
    bool inString; // the brackets stand inside a string value, behind an escaped quote
    bool accepted;
};

QByteArray nested(int depth) {
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}

class DeeplyNested : public HostileServerTest, public ::testing::WithParamInterface<NestingCase> {};

// Arrays nested in a member nobody reads, in the manifest or in the host's PS.json. A sane depth
// is read as usual; an absurd one fails start-up with a clear error instead of running the stack
// out, and PS.json stays as it was.
TEST_P(DeeplyNested, StartUpReadsSaneDepthsAndRefusesAbsurdOnes) {
    const NestingCase& c = GetParam();
    QByteArray manifest = manifestFor(QUrl(QStringLiteral("https://cdn.example.com/velmar.ccx")));
    QByteArray registry = kHostRegistry;
    QByteArray& target = c.document == Document::Manifest ? manifest : registry;
    const QByteArray value = c.inString ? R"("\")" + nested(c.depth) + '"' : nested(c.depth);
    target = target.chopped(1) + R"(,"deep":)" + value + "}";
    {
        QFile file(psJsonPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(registry), registry.size());
    }
    serveManifest(manifest);

    const bool started = startProgram();

    EXPECT_EQ(readFile(psJsonPath()), registry);
    if (c.accepted) {
        EXPECT_TRUE(started);
        return;
    }
    EXPECT_FALSE(started);
    EXPECT_TRUE(state()->_isLoading) << "the spinner stays";
    const QStringList errors = log.messages(QStringLiteral("main"), QtCriticalMsg);
    ASSERT_EQ(errors.size(), 2) << errors.join('\n').toStdString();
    EXPECT_TRUE(errors[0].contains(QStringLiteral("nested more than"))) << errors[0].toStdString();
    EXPECT_TRUE(errors[0].contains(c.document == Document::Manifest ? QStringLiteral("manifest")
                                                                    : psJsonPath()))
        << errors[0].toStdString();
    EXPECT_EQ(errors[1], QStringLiteral("installer initialization failed"));
    if (c.document == Document::Registry) {
        EXPECT_EQ(manifestServer.requestCount(kManifestPath), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Depths, DeeplyNested,
    ::testing::Values(
        NestingCase{"ManifestSane", Document::Manifest, 100, false, true},
        NestingCase{"ManifestHundredThousand", Document::Manifest, 100000, false, false},
        NestingCase{"ManifestBracketsInAString", Document::Manifest, 100000, true, true},
        NestingCase{"RegistrySane", Document::Registry, 100, false, true},
        NestingCase{"RegistryHundredThousand", Document::Registry, 100000, false, false},
        NestingCase{"RegistryBracketsInAString", Document::Registry, 100000, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace hostiletest
