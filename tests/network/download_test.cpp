#include "networkfixture.h"
#include "support/tempfolder.h"

#include "platform/download.h"
#include "platform/http.h"
#include "platform/httperrors.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#endif

namespace networktest {
namespace {

using testing_support::drainEvents;
using testing_support::TaskOutcome;
using testing_support::waitUntil;

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QByteArray bytesOf(qsizetype size, char fill = 'x') {
    return QByteArray(size, fill);
}

class DownloadTest : public NetworkTest {
protected:
    TaskOutcome<QString> download(const QUrl& url) {
        auto outcome = awaitTask(state.downloadPackageFile(url.toString(), target));
        drainEvents();
        return outcome;
    }
    // Holds the next body bytes until the client has shown `count` statuses, so every chunk
    // reaches the client on its own.
    BodyStep afterStatuses(qsizetype count) {
        return BodyStep::waitUntil([this, count] { return delivered.size() >= count; });
    }
    QStringList mainDebug() const { return log.messages(QStringLiteral("main"), QtDebugMsg); }

    HttpServer server;
    QString target = tempFile(QStringLiteral("velmar.ccx"));
};

// ---- percentages ---------------------------------------------------------------------------

struct PercentCase {
    const char* name;
    QList<qsizetype> chunks;
    qint64 announced;
    QList<qint64> expected; // every status delivered, the first one included
    friend void PrintTo(const PercentCase& c, std::ostream* out) { *out << c.name; }
};

class DownloadPercentages : public DownloadTest,
                            public ::testing::WithParamInterface<PercentCase> {};

TEST_P(DownloadPercentages, OneStatusPerChunkComputedDivisionFirst) {
    const PercentCase& c = GetParam();
    HttpReply reply;
    reply.contentLength = c.announced;
    QByteArray sent;
    reply.body.append(afterStatuses(1));
    for (qsizetype i = 0; i < c.chunks.size(); ++i) {
        const QByteArray chunk = bytesOf(c.chunks[i], char('a' + i));
        sent += chunk;
        reply.body.append(BodyStep::bytes(chunk));
        reply.body.append(afterStatuses(i + 2));
    }
    server.route(QStringLiteral("/p.ccx"), reply);

    const auto outcome = download(server.url(QStringLiteral("/p.ccx")));

    ASSERT_TRUE(outcome.value) << (outcome.error ? "failed" : "timed out");
    EXPECT_EQ(*outcome.value, target);
    EXPECT_EQ(delivered, c.expected);
    EXPECT_EQ(messages,
              QStringList(c.expected.size(), QStringLiteral("Downloading plugin package...")));
    EXPECT_EQ(readFile(target), sent);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadPercentages,
    ::testing::Values(
        // 0.29 * 100.0 falls just below 29, and 0.57 * 100.0 below 57.
        PercentCase{"RoundsDownAfterDividing", {29, 28, 43}, 100, {0, 28, 56, 100}},
        PercentCase{"RepeatsUnchangedPercentages", {1, 1, 998}, 1000, {0, 0, 0, 100}},
        PercentCase{"WholeBodyInOneChunkEndsAt100", {100}, 100, {0, 100}}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(DownloadTest, MoreBytesThanAnnouncedRiseAbove100) {
    // A chunked body wins over its Content-Length, so more bytes than announced arrive.
    HttpReply reply;
    reply.framing = HttpReply::Framing::Chunked;
    reply.header("Content-Length", "40");
    reply.body = {afterStatuses(1), BodyStep::bytes(bytesOf(40)), afterStatuses(2),
                  BodyStep::bytes(bytesOf(20)), afterStatuses(3)};
    server.route(QStringLiteral("/big.ccx"), reply);

    const auto outcome = download(server.url(QStringLiteral("/big.ccx")));

    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(delivered, (QList<qint64>{0, 100, 150}));
    EXPECT_EQ(readFile(target).size(), 60);
}

struct NoLengthCase {
    const char* name;
    HttpReply::Framing framing;
    friend void PrintTo(const NoLengthCase& c, std::ostream* out) { *out << c.name; }
};

class DownloadWithoutLength : public DownloadTest,
                              public ::testing::WithParamInterface<NoLengthCase> {};

TEST_P(DownloadWithoutLength, WritesWholeBodyAndPublishesNothingAfterTheFirstStatus) {
    HttpReply reply;
    reply.framing = GetParam().framing;
    QByteArray sent;
    for (int i = 0; i < 4; ++i) {
        sent += bytesOf(1000 + i, char('k' + i));
        reply.body.append(BodyStep::bytes(bytesOf(1000 + i, char('k' + i))));
        reply.body.append(BodyStep::pause(10));
    }
    server.route(QStringLiteral("/n.ccx"), reply);

    const auto outcome = download(server.url(QStringLiteral("/n.ccx")));

    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(readFile(target), sent);
    EXPECT_EQ(delivered, QList<qint64>{0});
}

INSTANTIATE_TEST_SUITE_P(Table, DownloadWithoutLength,
                         ::testing::Values(NoLengthCase{"Chunked", HttpReply::Framing::Chunked},
                                           NoLengthCase{"CloseDelimited",
                                                        HttpReply::Framing::CloseDelimited}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(DownloadTest, CompressedTransferIsStoredAsSentWithItsTrueLength) {
    static const char gzipped[] =
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x2b\x4b\xcd\xc9\x4d\x2c\x52\x28\x48\x4c\xce\x4e"
        "\x4c\x4f\x55\x48\xaa\x2c\x49\x2d\x56\x28\x1b\x15\x1c\x4c\x82\x00\x51\xd2\x4c\x86\xa4\x01"
        "\x00\x00";
    const QByteArray body(gzipped, sizeof(gzipped) - 1);
    // The server compresses whatever the client asked for.
    HttpReply reply = HttpReply::ok(body);
    reply.header("Content-Encoding", "gzip");
    server.route(QStringLiteral("/z.ccx"), reply);

    const auto outcome = download(server.url(QStringLiteral("/z.ccx")));

    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(readFile(target), body);
    EXPECT_EQ(delivered.last(), 100);
}

// ---- status codes and the old file ----------------------------------------------------------

struct StatusCase {
    const char* name;
    int status;
    std::optional<QByteArray> reasonSent; // absent: the standard phrase
    QString expectedMessage;
    friend void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }
};

class DownloadStatus : public DownloadTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(DownloadStatus, FailsWithReasonPhraseAfterDeletingTheOldFile) {
    const StatusCase& c = GetParam();
    writeFile(target, "left by an earlier failed download");
    HttpReply reply = HttpReply::withStatus(c.status, "a body that must not be written");
    reply.reason = c.reasonSent;
    server.route(QStringLiteral("/s.ccx"), reply);

    const auto outcome = download(server.url(QStringLiteral("/s.ccx")));

    const auto error = outcome.errorAs<HttpStatusError>();
    ASSERT_TRUE(error) << "expected an HTTP status error";
    EXPECT_EQ(error->message(), c.expectedMessage);
    EXPECT_EQ(error->status(), c.status);
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_TRUE(mainDebug().contains(QStringLiteral("Removing old file ") + target));
    EXPECT_EQ(delivered, QList<qint64>{0});
    // One failure is reported once: Qt warns when a reply that already failed is failed again.
    EXPECT_EQ(log.messages(QStringLiteral("default"), QtWarningMsg), QStringList{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadStatus,
    ::testing::Values(StatusCase{"NotFound", 404, QByteArray("Not Found"), "Not Found"},
                      StatusCase{"NoContent", 204, std::nullopt, "No Content"},
                      StatusCase{"PartialContent", 206, std::nullopt, "Partial Content"},
                      StatusCase{"OwnPhraseKept", 500, QByteArray("Disk on fire"), "Disk on fire"},
                      StatusCase{"MissingPhraseNotFound", 404, QByteArray(""), "Not Found"},
                      StatusCase{"MissingPhraseUnavailable", 503, QByteArray(""),
                                 "Service Unavailable"},
                      StatusCase{"MissingPhraseUnknownCode", 599, QByteArray(""), "HTTP 599"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(DownloadTest, AFailureStatusIsReportedOnce) {
    HttpReply reply = HttpReply::withStatus(404, "<html>gone</html>");
    // Once the answer has gone out, the UI thread is held while Qt's HTTP thread takes all of it
    // in, so the client meets the head with Qt's own report of the 404 and the reply's end
    // already on their way, as a busy UI thread does.
    reply.body.append(BodyStep::pause(20));
    reply.body.append(BodyStep::waitUntil([] {
        QThread::msleep(300);
        return true;
    }));
    server.route(QStringLiteral("/gone.ccx"), reply);

    const auto outcome = download(server.url(QStringLiteral("/gone.ccx")));

    ASSERT_TRUE(outcome.errorAs<HttpStatusError>());
    // Qt warns when a reply that has failed is failed again.
    EXPECT_EQ(log.messages(QStringLiteral("default"), QtWarningMsg), QStringList{});
}

TEST_F(DownloadTest, ReplacesAnOldFileAfterSayingSo) {
    writeFile(target, QByteArray(5000, 'o'));
    server.route(QStringLiteral("/new.ccx"), HttpReply::ok("new package"));

    const auto outcome = download(server.url(QStringLiteral("/new.ccx")));

    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(readFile(target), QByteArray("new package"));
    const QStringList debug = mainDebug();
    const qsizetype downloading = debug.indexOf(QStringLiteral("Downloading package file ") +
                                                server.url(QStringLiteral("/new.ccx")).toString());
    const qsizetype removing = debug.indexOf(QStringLiteral("Removing old file ") + target);
    EXPECT_GE(downloading, 0);
    EXPECT_GT(removing, downloading);
}

TEST_F(DownloadTest, RequestFailureLeavesTheOldFileUntouched) {
    writeFile(target, "old");
    // A port that was just free: nothing listens there.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();

    const auto outcome = download(QUrl(QStringLiteral("http://127.0.0.1:%1/p.ccx").arg(port)));

    const auto error = outcome.errorAs<NetworkError>();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->message().contains(QStringLiteral("127.0.0.1:%1").arg(port)));
    EXPECT_EQ(readFile(target), QByteArray("old"));
    EXPECT_EQ(delivered, QList<qint64>{0});
}

struct DropCase {
    const char* name;
    HttpReply::Framing framing;
    QList<qint64> expected;
    QByteArray start; // what goes out before the 300 bytes, as it stands
    friend void PrintTo(const DropCase& c, std::ostream* out) { *out << c.name; }
};

class DownloadDropped : public DownloadTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(DownloadDropped, FailsAndKeepsThePartialFile) {
    HttpReply reply;
    reply.framing = GetParam().framing;
    reply.contentLength = 1000;
    reply.body = {BodyStep::raw(GetParam().start), BodyStep::raw(bytesOf(300)),
                  afterStatuses(GetParam().expected.size()), BodyStep::drop()};
    server.route(QStringLiteral("/cut.ccx"), reply);

    const auto outcome = download(server.url(QStringLiteral("/cut.ccx")));

    ASSERT_TRUE(outcome.errorAs<NetworkError>())
        << "expected a network error, got " << (outcome.value ? "success" : "another error");
    EXPECT_EQ(readFile(target), bytesOf(300));
    // Without a validator the download starts again from zero once, and gives up when that try
    // gets no further; what the second try shows depends on how its statuses coalesce.
    EXPECT_EQ(delivered.mid(0, GetParam().expected.size()), GetParam().expected);
    for (const qint64 percent : delivered) {
        EXPECT_LE(percent, GetParam().expected.last());
    }
    // Qt may also send a request again by itself.
    EXPECT_GE(server.requestCount(QStringLiteral("/cut.ccx")), 2);
    for (const auto& request : server.requests()) {
        EXPECT_TRUE(request.header("Range").isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadDropped,
    // A chunked body cut short is not here: Qt 6.4 now and then reports it as complete, so the
    // install relies on the ZIP's own structure and the digest for it (see the install tests).
    ::testing::Values(DropCase{"WithLength", HttpReply::Framing::ContentLength, {0, 30}, {}}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(DownloadTest, UnopenableTargetFails) {
    server.route(QStringLiteral("/p.ccx"), HttpReply::ok("data"));
    target = tempFile(QStringLiteral("missing-folder/velmar.ccx"));

    const auto outcome = download(server.url(QStringLiteral("/p.ccx")));

    const auto error = outcome.errorAs<FileSystemError>();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->message().contains(target));
}

TEST_F(DownloadTest, FailedWriteFailsTheDownload) {
#ifndef Q_OS_UNIX
    GTEST_SKIP() << "a full disk is simulated with a file size limit (setrlimit), which this "
                    "system does not have";
#else
    // A file size limit makes the disk refuse the rest of the body.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit limited = previous;
    limited.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    server.route(QStringLiteral("/p.ccx"), HttpReply::ok(bytesOf(200000)));

    const auto outcome = download(server.url(QStringLiteral("/p.ccx")));
    setrlimit(RLIMIT_FSIZE, &previous);

    const auto error = outcome.errorAs<FileSystemError>();
    ASSERT_TRUE(error) << "a short write must not count as a download";
    EXPECT_TRUE(error->message().contains(target));
#endif
}

// ---- redirects and TLS ------------------------------------------------------------------------

class DownloadRedirects : public DownloadTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        server.route(QStringLiteral("/r/0"), HttpReply::ok("final body"));
        for (int i = 1; i <= 6; ++i) {
            server.route(
                QStringLiteral("/r/%1").arg(i),
                HttpReply::redirect(server.url(QStringLiteral("/r/%1").arg(i - 1)).toString(),
                                    i % 2 ? 302 : 301));
        }
    }
};

TEST_P(DownloadRedirects, FollowsUpToFive) {
    const int hops = GetParam();
    const auto outcome = download(server.url(QStringLiteral("/r/%1").arg(hops)));

    if (hops <= http::kMaxRedirects) {
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(readFile(target), QByteArray("final body"));
        // Qt may send a hop twice on a fresh connection; every hop is asked for.
        QSet<QByteArray> targets;
        for (const auto& request : server.requests()) {
            targets.insert(request.target);
        }
        EXPECT_EQ(targets.size(), hops + 1);
    } else {
        ASSERT_TRUE(outcome.errorAs<NetworkError>());
        EXPECT_FALSE(QFile::exists(target));
        EXPECT_EQ(server.requestCount(QStringLiteral("/r/0")), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Hops, DownloadRedirects, ::testing::Range(1, 7));

TEST_F(DownloadTest, HttpsWithTheTrustedTestCertificate) {
    if (const std::optional<QString> problem = HttpServer::tlsServingProblem()) {
        GTEST_SKIP() << problem->toStdString();
    }
    HttpServer tls(HttpServer::Mode::Tls);
    tls.route(QStringLiteral("/p.ccx"), HttpReply::ok("over tls"));

    const auto outcome = download(tls.url(QStringLiteral("/p.ccx")));

    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(readFile(target), QByteArray("over tls"));
}

TEST_F(DownloadTest, UntrustedCertificateFails) {
    if (const std::optional<QString> problem = HttpServer::tlsServingProblem()) {
        GTEST_SKIP() << problem->toStdString();
    }
    qunsetenv("VELMAR_CA_FILE");
    HttpServer tls(HttpServer::Mode::Tls);
    tls.route(QStringLiteral("/p.ccx"), HttpReply::ok("over tls"));

    const auto outcome = download(tls.url(QStringLiteral("/p.ccx")));

    ASSERT_TRUE(outcome.errorAs<NetworkError>());
    EXPECT_FALSE(QFile::exists(target));
}

// ---- only secure addresses ----------------------------------------------------------------------

class DownloadRefusedAddress : public DownloadTest,
                               public ::testing::WithParamInterface<const char*> {};

TEST_P(DownloadRefusedAddress, FailsBeforeAnyRequestNamingTheAddress) {
    writeFile(target, "old");
    const QString url = QString::fromLatin1(GetParam());

    const auto outcome = download(QUrl(url));

    const auto error = outcome.errorAs<InsecureUrlError>();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->message().contains(url)) << error->message().toStdString();
    EXPECT_TRUE(error->message().contains(QStringLiteral("https")));
    EXPECT_EQ(readFile(target), QByteArray("old"));
}

INSTANTIATE_TEST_SUITE_P(Addresses, DownloadRefusedAddress,
                         ::testing::Values("http://downloads.example.invalid/p.ccx",
                                           "http://10.0.0.1/p.ccx", "ftp://127.0.0.1/p.ccx",
                                           "file:///tmp/p.ccx"));

struct SchemeCase {
    const char* url;
    bool developerMode;
    bool allowed;
    friend void PrintTo(const SchemeCase& c, std::ostream* out) {
        *out << c.url << (c.developerMode ? " in a developer build" : " in a release build");
    }
};

class SecureUrlRule : public ::testing::TestWithParam<SchemeCase> {};

TEST_P(SecureUrlRule, HttpsOrLoopbackHttpInDeveloperMode) {
    const SchemeCase& c = GetParam();
    const QUrl url(QString::fromLatin1(c.url));
    if (c.allowed) {
        EXPECT_NO_THROW(http::requireSecureUrl(url, c.developerMode));
    } else {
        EXPECT_THROW(http::requireSecureUrl(url, c.developerMode), InsecureUrlError);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SecureUrlRule,
                         ::testing::Values(SchemeCase{"https://cdn.example.com/p.ccx", false, true},
                                           SchemeCase{"HTTPS://cdn.example.com/p.ccx", false, true},
                                           SchemeCase{"http://127.0.0.1:8080/p.ccx", false, false},
                                           SchemeCase{"http://127.0.0.1:8080/p.ccx", true, true},
                                           SchemeCase{"http://127.8.9.10/p.ccx", true, true},
                                           SchemeCase{"http://[::1]:8080/p.ccx", true, true},
                                           SchemeCase{"http://localhost/p.ccx", true, true},
                                           SchemeCase{"http://127.0.0.1.example.com/p.ccx", true,
                                                      false},
                                           SchemeCase{"http://192.168.1.2/p.ccx", true, false}));

// ---- integrity --------------------------------------------------------------------------------

TEST_F(DownloadTest, MatchingSha256Passes) {
    const QByteArray body = bytesOf(3000, 'q');
    state.packageSha256 =
        QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());
    server.route(QStringLiteral("/p.ccx"), HttpReply::ok(body));

    const auto outcome = download(server.url(QStringLiteral("/p.ccx")));

    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(readFile(target), body);
}

TEST_F(DownloadTest, Sha256MismatchFailsAndDeletesTheFile) {
    state.packageSha256 = QString::fromLatin1(
        QCryptographicHash::hash("the real package", QCryptographicHash::Sha256).toHex());
    server.route(QStringLiteral("/p.ccx"), HttpReply::ok("a substituted package"));

    const auto outcome = download(server.url(QStringLiteral("/p.ccx")));

    const auto error = outcome.errorAs<PackageIntegrityError>();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->message().contains(QStringLiteral("corrupt")));
    EXPECT_TRUE(error->message().contains(QStringLiteral("tampered")));
    EXPECT_FALSE(QFile::exists(target));
}

// ---- the window stays responsive ------------------------------------------------------------

TEST_F(DownloadTest, EventLoopKeepsTurningWhileTheBodyStreams) {
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(0);
    // The second half is sent only once the UI thread has turned many times mid-download.
    HttpReply reply;
    reply.body = {BodyStep::bytes(bytesOf(500)),
                  BodyStep::waitUntil([&ticks] { return ticks >= 200; }),
                  BodyStep::bytes(bytesOf(500))};
    server.route(QStringLiteral("/slow.ccx"), reply);

    const auto outcome = download(server.url(QStringLiteral("/slow.ccx")));

    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(readFile(target).size(), 1000);
}

// ---- chunks ------------------------------------------------------------------------------------

// The body is handed to the file in chunks of 256 KiB, or of what came within 50 ms of a chunk's
// first byte: few chunks when it pours in, and no byte held back while it trickles.
struct ChunkCase {
    const char* name;
    int pieces;
    qsizetype pieceSize;
    int pauseMs; // between pieces
    int atLeast; // chunks
    int atMost;
};
void PrintTo(const ChunkCase& c, std::ostream* os) {
    *os << c.name;
}

class DownloadChunks : public DownloadTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(DownloadChunks, GathersWhatPoursInAndHandsOnWhatTrickles) {
    const ChunkCase& c = GetParam();
    HttpReply reply;
    QByteArray sent;
    for (int i = 0; i < c.pieces; ++i) {
        if (i > 0 && c.pauseMs > 0) {
            reply.body.append(BodyStep::pause(c.pauseMs));
        }
        const QByteArray piece = bytesOf(c.pieceSize, char('a' + i % 26));
        sent += piece;
        reply.body.append(BodyStep::bytes(piece));
    }
    server.route(QStringLiteral("/c.ccx"), reply);

    QList<qint64> received;
    const auto outcome = awaitTask(
        downloadToFile(server.url(QStringLiteral("/c.ccx")), target,
                       [&received](qint64 bytes, std::optional<qint64>) { received << bytes; }));

    ASSERT_TRUE(outcome.value) << (outcome.error ? "failed" : "timed out");
    EXPECT_EQ(readFile(target), sent);
    EXPECT_GE(received.size(), c.atLeast) << "chunk ends: " << ::testing::PrintToString(received);
    EXPECT_LE(received.size(), c.atMost) << "chunk ends: " << ::testing::PrintToString(received);
}

INSTANTIATE_TEST_SUITE_P(Table, DownloadChunks,
                         ::testing::Values(ChunkCase{"PouringIn", 512, 4 * 1024, 0, 2, 9},
                                           ChunkCase{"Trickling", 4, 10, 300, 4, 4}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// ---- the package path -------------------------------------------------------------------------

TEST_F(DownloadTest, PackagePathIsVelmarCcxInTheTemporaryFolder) {
    testing_support::ScopedTempFolder tmp(work.path());
    const auto outcome = awaitTask(state.getPackageFilePath());
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(*outcome.value, testing_support::nativeForm(
                                  QDir(work.path()).filePath(QStringLiteral("velmar.ccx"))));
    EXPECT_FALSE(QFile::exists(*outcome.value)); // only named, never made
}

TEST_F(DownloadTest, NoUsableTemporaryFolderFails) {
    // A folder below a regular file can never be made.
    writeFile(tempFile(QStringLiteral("plain-file")), "x");
    testing_support::ScopedTempFolder tmp(tempFile(QStringLiteral("plain-file/tmp")));
    const auto outcome = awaitTask(state.getPackageFilePath());
    const auto error = outcome.errorAs<FileSystemError>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), QStringLiteral("Unable to get temporary directory"));
}

} // namespace
} // namespace networktest
