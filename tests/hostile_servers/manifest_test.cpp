#include "hostilefixture.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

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

constexpr qint64 kMiB = 1024 * 1024;

// Serves a manifest whose body never ends ({"notes":"nnnn...), written only as fast as the
// client takes it, so the server itself holds little and counts what it sent. It announces
// 50 MB, or nothing (chunked) and goes on for ever.
class EndlessManifestServer : public QObject {
public:
    enum class Framing { FiftyMegabytes, EndlessChunked };

    explicit EndlessManifestServer(Framing framing)
        : m_framing(framing) {
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                serve(socket);
            }
        });
    }
    QUrl url() const {
        return QUrl(
            QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(kManifestPath));
    }

    qint64 sent = 0;     // body bytes handed to the socket
    bool closed = false; // the client hung up

private:
    static constexpr qint64 kPiece = 64 * 1024;
    static constexpr qint64 kBacklog = 256 * 1024;

    void serve(QTcpSocket* socket) {
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            closed = true;
            socket->deleteLater();
        });
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            m_request += socket->readAll();
            if (m_headSent || !m_request.contains("\r\n\r\n")) {
                return;
            }
            m_headSent = true;
            QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
            head += m_framing == Framing::FiftyMegabytes
                        ? "Content-Length: " + QByteArray::number(50 * kMiB) + "\r\n"
                        : QByteArray("Transfer-Encoding: chunked\r\n");
            socket->write(head + "\r\n");
            pump(socket, R"({"notes":")");
        });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { pump(socket, {}); });
    }

    void pump(QTcpSocket* socket, const QByteArray& first) {
        static const QByteArray filler(kPiece, 'n');
        QByteArray piece = first;
        while (socket->state() == QAbstractSocket::ConnectedState &&
               socket->bytesToWrite() < kBacklog) {
            if (piece.isEmpty()) {
                piece = filler;
            }
            if (m_framing == Framing::FiftyMegabytes) {
                piece = piece.left(50 * kMiB - sent);
                if (piece.isEmpty()) {
                    return;
                }
                socket->write(piece);
            } else {
                socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
            }
            sent += piece.size();
            piece.clear();
        }
    }

    Framing m_framing;
    QTcpServer m_server;
    QByteArray m_request;
    bool m_headSent = false;
};

// The first request of a process sets up the network and TLS; under AddressSanitizer its shadow
// memory and red zones count too. A 50 MB body read whole (the bytes, then their text) goes
// past either bound.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kPeakGrowthBoundMiB = 128;
#else
constexpr qint64 kPeakGrowthBoundMiB = 64;
#endif

struct BoundCase {
    const char* name;
    EndlessManifestServer::Framing framing;
    const char* diagnostic;
    friend void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.name; }
};

class OversizedManifest : public HostileServerTest,
                          public ::testing::WithParamInterface<BoundCase> {};

// A manifest far beyond 1 MiB, announced or endless, fails start-up with a clear diagnostic as
// soon as that shows: the rest is not read, and memory stays small.
TEST_P(OversizedManifest, FailsStartUpInBoundedTimeAndMemory) {
    const BoundCase& c = GetParam();
    EndlessManifestServer server(c.framing);
    ScopedEnv address("VELMAR_MANIFEST_URL", server.url().toEncoded());
    // The peak resident size starts again from here (Linux 4.0 and later).
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    const bool peakReset = clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
    clearRefs.close();
    const qint64 before = statusKilobytes("VmRSS:");
    QElapsedTimer clock;
    clock.start();

    const bool started = startProgram();

    const qint64 elapsedMs = clock.elapsed();
    const qint64 peakGrowthMiB = (statusKilobytes("VmHWM:") - before) / 1024;
    std::cout << c.name << ": start-up " << (started ? "succeeded" : "failed") << " in "
              << elapsedMs << " ms after the server sent " << server.sent / 1024
              << " KiB, peak resident growth " << peakGrowthMiB << " MiB"
              << (peakReset ? "" : " (peak not reset: an upper bound)") << std::endl;
    RecordProperty("elapsed_ms", static_cast<int>(elapsedMs));
    RecordProperty("peak_growth_mib", static_cast<int>(peakGrowthMiB));

    EXPECT_FALSE(started);
    EXPECT_TRUE(state()->_isLoading) << "the spinner stays";
    EXPECT_EQ(readFile(psJsonPath()), kHostRegistry);
    const QStringList errors = log.messages(QStringLiteral("main"), QtCriticalMsg);
    ASSERT_EQ(errors.size(), 2) << errors.join('\n').toStdString();
    EXPECT_TRUE(errors[0].contains(QStringLiteral("The manifest is larger than 1 MiB")))
        << errors[0].toStdString();
    EXPECT_TRUE(errors[0].contains(QString::fromLatin1(c.diagnostic))) << errors[0].toStdString();
    EXPECT_TRUE(waitUntil([&] { return server.closed; })) << "the client never hung up";
    // What sits in the socket buffers on the way, and no more, went out before the client stopped.
    EXPECT_LT(server.sent, 16 * kMiB);
    EXPECT_LT(peakGrowthMiB, kPeakGrowthBoundMiB);
}

INSTANTIATE_TEST_SUITE_P(Bodies, OversizedManifest,
                         ::testing::Values(BoundCase{"FiftyMegabytesAnnounced",
                                                     EndlessManifestServer::Framing::FiftyMegabytes,
                                                     "announces 52428800 bytes"},
                                           BoundCase{"EndlessChunked",
                                                     EndlessManifestServer::Framing::EndlessChunked,
                                                     "goes on past the 1048576 bytes"}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// The bound itself: a manifest of exactly 1 MiB (padded with a member nobody reads) is read.
TEST_F(HostileServerTest, ManifestOfExactlyOneMebibyteIsRead) {
    const QByteArray head =
        manifestFor(QUrl(QStringLiteral("https://cdn.example.com/velmar.ccx"))).chopped(1) +
        R"(,"notes":")";
    const QByteArray tail = R"("})";
    QByteArray manifest = head + QByteArray(kMiB - head.size() - tail.size(), 'n') + tail;
    ASSERT_EQ(manifest.size(), kMiB);
    HttpReply reply;
    reply.framing = HttpReply::Framing::Chunked;
    reply.header("Content-Type", "application/json");
    for (qsizetype at = 0; at < manifest.size(); at += 64 * 1024) {
        reply.body.append(BodyStep::bytes(manifest.mid(at, 64 * 1024)));
    }
    manifestServer.route(kManifestPath, reply);

    ASSERT_TRUE(startProgram());
    EXPECT_EQ(state()->plugin->name(), QStringLiteral("Velmar"));
}

// ---- deeply nested JSON -----------------------------------------------------------------------

enum class Document { Manifest, Registry };

struct NestingCase {
    const char* name;
    Document document;
    int depth;
    bool inString; // the brackets stand inside a string value, behind an escaped quote
    bool accepted;
    friend void PrintTo(const NestingCase& c, std::ostream* out) { *out << c.name; }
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
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

} // namespace
} // namespace hostiletest
