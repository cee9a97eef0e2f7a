#include "networkfixture.h"
#include "support/tempfolder.h"
#include "support/zipwriter.h"

#include "platform/httperrors.h"
#include "platform/resume.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>

#include <algorithm>
#include <memory>
#include <optional>

namespace networktest {
namespace {

using testing_support::drainEvents;
using testing_support::HttpRequest;
using testing_support::waitUntil;

// Long enough that a busy machine's pause between two pieces of a body is no stall; the stall
// rows wait it out once or twice.
constexpr int kIdleMs = 2000;
constexpr int kRetryBaseMs = 20;
// What the client may have taken from the socket and lost when a try broke off.
constexpr qint64 kOneRead = 64 * 1024;

const QByteArray kETag = "\"pkg-v1\"";
const QByteArray kLastModified = "Tue, 15 Dec 2026 10:00:00 GMT";

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Random bytes, so that a part of the package put in the wrong place changes its digest. Several
// of the download's chunks long, so a resumed body arrives in more than one.
const QByteArray& payload() {
    static const QByteArray bytes = [] {
        QRandomGenerator random(24);
        QByteArray made(2 * 1024 * 1024, Qt::Uninitialized);
        for (char& byte : made) {
            byte = static_cast<char>(random.bounded(256));
        }
        return made;
    }();
    return bytes;
}

// ---- the package download ----------------------------------------------------------------

enum class Validator { ETag, LastModified, None };
// How the server answers one request.
enum class Answer {
    Honour,         // a matching If-Range gets 206 from the asked byte, anything else a 200
    Whole,          // 200, whatever was asked
    StartElsewhere, // 206 from 1000 bytes before the asked byte
    NoContentRange, // 206 from the asked byte, without Content-Range
    NotSatisfiable, // 416
    AlwaysPartial,  // 206 from the asked byte, or from 0 when none was asked
};
enum class Cut { None, Drop, Stall };

struct Serve {
    Answer answer = Answer::Honour;
    Cut cut = Cut::None;
    int cutPercent = 100; // where the cut comes, as a percentage of the whole package
};

struct ResumeCase;
void PrintTo(const ResumeCase& c, std::ostream* os);

struct ResumeCase {
    const char* name;
    Validator validator;
    QList<Serve> serves; // one per request; the last repeats
    // The Range each request carried, as the percentage of the package it starts at; -1 for none.
    QList<int> ranges;
    int restarts;          // times the percentage went back to 0
    double servedAtMost;   // bytes served, in packages, plus one read
    const char* errorText; // null: the install succeeds
};

void PrintTo(const ResumeCase& c, std::ostream* os) {
    *os << c.name;
}

class ResumeTable : public NetworkTest, public ::testing::WithParamInterface<ResumeCase> {
protected:
    ResumeTable() {
        ZipWriter zip;
        zip.file("manifest.json", R"({"id":"com.velmar.ps","version":"1.2.0"})");
        zip.file("payload.bin", payload());
        package = zip.bytes();
    }

    qint64 at(int percent) const { return package.size() * percent / 100; }
    QString psJsonPath() const {
        return home.path() + "/Library/Application Support/Adobe/UXP/PluginsInfo/v1/PS.json";
    }
    QString pluginFolder() const {
        return home.path() + "/Library/Application Support/Adobe/UXP/Plugins/External/"
                             "com.velmar.ps_1.2.0";
    }

    // The tries the download has logged so far.
    int tries() const {
        static const QRegularExpression tryLine(QStringLiteral("^Package download, try \\d+ of "));
        int count = 0;
        for (const QString& line : log.messages(QStringLiteral("network"), QtInfoMsg)) {
            count += line.contains(tryLine) ? 1 : 0;
        }
        return count;
    }

    // Each answer is one line of the log: its try, and everything the decisions read of it.
    void expectOneLinePerAnswer(const QList<HttpReply>& answered) const {
        static const QRegularExpression statusLine(QStringLiteral("\\bHTTP(/1\\.1|/2)? \\d{3}\\b"));
        QStringList lines;
        for (const QString& line : log.messages(QStringLiteral("network"), QtInfoMsg)) {
            if (line.contains(statusLine)) {
                lines.append(line);
            }
        }
        ASSERT_EQ(lines.size(), answered.size()) << lines.join('\n').toStdString();
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const HttpReply& reply = answered[i];
            const auto header = [&reply](const QByteArray& name) {
                for (const auto& [key, value] : reply.headers) {
                    if (key == name) {
                        return value;
                    }
                }
                return QByteArray();
            };
            QString range;
            if (const QByteArray sent = header("Content-Range"); sent.startsWith("bytes */")) {
                range = QStringLiteral("; Content-Range: unreadable");
            } else if (!sent.isEmpty()) {
                const QList<QByteArray> numbers = sent.mid(6).replace('/', '-').split('-');
                range = QStringLiteral("; Content-Range: bytes %1-%2 of %3")
                            .arg(QString::fromLatin1(numbers[0]), QString::fromLatin1(numbers[1]),
                                 QString::fromLatin1(numbers[2]));
            }
            const QString expected =
                QStringLiteral("GET %1 (package download, try %2 of %3): HTTP/1.1 %4 ")
                    .arg(server.url(QStringLiteral("/p.ccx")).toString(), QString::number(i + 1),
                         QString::number(kMaxDownloadTries), QString::number(reply.status));
            const QString details =
                QStringLiteral("; Content-Length: %1%2; ETag %3; Last-Modified %4")
                    .arg(QString::number(reply.contentLength.value_or(0)), range,
                         header("ETag").isEmpty() ? "absent" : "present",
                         header("Last-Modified").isEmpty() ? "absent" : "present");
            EXPECT_TRUE(lines[i].startsWith(expected) && lines[i].endsWith(details))
                << lines[i].toStdString() << "\nshould start with " << expected.toStdString()
                << "\nand end with " << details.toStdString();
        }
    }

    HttpReply answer(const HttpRequest& request, const Serve& serve, bool isLaterTry) const {
        const ResumeCase& c = GetParam();
        const qint64 size = package.size();
        const QByteArray range = request.header("Range");
        const QByteArray ifRange = request.header("If-Range");
        const QByteArray validator = c.validator == Validator::ETag           ? kETag
                                     : c.validator == Validator::LastModified ? kLastModified
                                                                              : QByteArray();
        qint64 asked = -1;
        if (range.startsWith("bytes=") && range.endsWith('-')) {
            asked = range.mid(6, range.size() - 7).toLongLong();
        }
        HttpReply reply;
        qint64 start = 0;
        switch (serve.answer) {
        case Answer::Honour:
        case Answer::NoContentRange:
            if (asked >= 0 && !validator.isEmpty() && ifRange == validator) {
                start = asked;
                reply.status = 206;
            }
            break;
        case Answer::Whole:
            break;
        case Answer::StartElsewhere:
            start = std::max<qint64>(0, asked - 1000);
            reply.status = 206;
            break;
        case Answer::AlwaysPartial:
            start = std::max<qint64>(0, asked);
            reply.status = 206;
            break;
        case Answer::NotSatisfiable:
            reply.status = 416;
            reply.header("Content-Range", "bytes */" + QByteArray::number(size));
            return reply;
        }
        reply.header("Content-Type", "application/octet-stream");
        reply.header("Accept-Ranges", "bytes");
        if (c.validator == Validator::ETag) {
            reply.header("ETag", kETag);
        }
        if (c.validator != Validator::None) {
            reply.header("Last-Modified", kLastModified);
        }
        if (reply.status == 206 && serve.answer != Answer::NoContentRange) {
            reply.header("Content-Range", "bytes " + QByteArray::number(start) + '-' +
                                              QByteArray::number(size - 1) + '/' +
                                              QByteArray::number(size));
        }
        reply.contentLength = size - start;
        const bool fromZero = isLaterTry && start == 0;
        if (fromZero) {
            // The body starts again from zero only once the screen has shown that, however long
            // that takes. A download that never says so goes quiet meanwhile and ends its try by
            // its own idle time-out, which the checks below see.
            reply.body.append(BodyStep::waitUntil(
                [this] { return !delivered.isEmpty() && delivered.last() == 0; }));
        }
        const qint64 cutAt = serve.cut == Cut::None ? size : std::max(start, at(serve.cutPercent));
        // A later try's first piece is shown before the rest comes, so a percentage that went
        // back would be seen.
        const qint64 first = isLaterTry ? std::min<qint64>(64 * 1024, cutAt - start) : 0;
        if (first > 0) {
            reply.body.append(BodyStep::bytes(package.mid(start, first)));
            // After the restart's 0, when there is one, and the first piece's own percentage.
            const qsizetype awaited = delivered.size() + (fromZero ? 2 : 1);
            reply.body.append(
                BodyStep::waitUntil([this, awaited] { return delivered.size() >= awaited; }));
        }
        reply.body.append(BodyStep::bytes(package.mid(start + first, cutAt - start - first)));
        if (serve.cut == Cut::Drop) {
            reply.body.append(BodyStep::drop());
        } else if (serve.cut == Cut::Stall) {
            reply.body.append(BodyStep::stall());
        }
        return reply;
    }

    QTemporaryDir tmp;
    testing_support::ScopedTempFolder tmpFolder{tmp.path()};
    ScopedEnv idle{"VELMAR_HTTP_IDLE_TIMEOUT_MS", QByteArray::number(kIdleMs)};
    ScopedEnv retryBase{"VELMAR_RETRY_BASE_MS", QByteArray::number(kRetryBaseMs)};
    HttpServer server;
    QByteArray package;
};

// A whole install through each way a package response can break off or be answered on a later
// try: the file ends byte-exact (its digest is checked against the manifest's) or the install
// fails with the last error; PS.json stays as it was until the end.
TEST_P(ResumeTable, GoesOnFromWhereItStoppedOrFailsWithTheLastError) {
    const ResumeCase& c = GetParam();
    const QByteArray registry =
        R"({"plugins":[{"hostMinVersion":"22.0.0","name":"Other","path":"$localPlugins/External/)"
        R"(other_1.0.0","pluginId":"other","status":"enabled","type":"uxp","versionString":"1.0.0"}]})";
    ASSERT_TRUE(writeFile(psJsonPath(), registry));
    bool registryUntouched = true;
    QList<HttpRequest> asked; // the download's own requests
    QList<HttpReply> answered;
    server.route(QStringLiteral("/p.ccx"), [&](const HttpRequest& request) {
        registryUntouched = registryUntouched && readFile(psJsonPath()) == registry;
        // Qt 6.4 now and then sends a GET again by itself when a body breaks off, for a reply
        // the download has already given up: its answer would go nowhere, so none is sent.
        if (asked.size() >= tries()) {
            HttpReply nothing;
            nothing.body = {BodyStep::stall()};
            return nothing;
        }
        asked.append(request);
        answered.append(answer(request,
                               c.serves[std::min<qsizetype>(asked.size() - 1, c.serves.size() - 1)],
                               asked.size() > 1));
        return answered.last();
    });
    state.plugin = Plugin(QStringLiteral("23.0.0"), QStringLiteral("Velmar"),
                          QStringLiteral("com.velmar.ps"), QStringLiteral("1.2.0"));
    state.packageUrl = server.url(QStringLiteral("/p.ccx")).toString();
    state.packageSha256 =
        QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex());
    QSignalSpy finished(&state, &MyAppSate::installFinished);

    QElapsedTimer clock;
    clock.start();
    state.installPlugin();
    // Ends at the install's end; the bound only stops a download that never ends.
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }, 180000));
    const qint64 elapsed = clock.elapsed();
    drainEvents();

    // The requests, their ranges and the validator they named.
    QList<int> ranges;
    for (const HttpRequest& request : asked) {
        const QByteArray range = request.header("Range");
        int percent = -1;
        for (int p = 0; p <= 100 && !range.isEmpty(); ++p) {
            if (range == "bytes=" + QByteArray::number(at(p)) + '-') {
                percent = p;
            }
        }
        EXPECT_TRUE(range.isEmpty() || percent >= 0) << "unexpected Range " << range.constData();
        ranges.append(percent);
        const QByteArray expectedIfRange = range.isEmpty()                          ? QByteArray()
                                           : c.validator == Validator::ETag         ? kETag
                                           : c.validator == Validator::LastModified ? kLastModified
                                                                                    : "none";
        EXPECT_EQ(request.header("If-Range"), expectedIfRange);
    }
    EXPECT_EQ(ranges, c.ranges) << log.messages(QStringLiteral("network")).join('\n').toStdString();
    expectOneLinePerAnswer(answered);
    // 1, 2, 4, 8 times the base between the tries.
    qint64 waits = 0;
    for (int i = 1; i < ranges.size(); ++i) {
        waits += kRetryBaseMs << (i - 1);
    }
    EXPECT_GE(elapsed, waits * 9 / 10);
    EXPECT_LE(server.bytesServed(),
              static_cast<qint64>(c.servedAtMost * static_cast<double>(package.size())) + kOneRead);

    // The percentage only goes back when the file starts again from zero.
    int restarts = 0;
    for (qsizetype i = 1; i < delivered.size(); ++i) {
        if (messages[i] != QStringLiteral("Downloading plugin package...")) {
            break;
        }
        if (delivered[i] < delivered[i - 1]) {
            EXPECT_EQ(delivered[i], 0) << ::testing::PrintToString(delivered);
            ++restarts;
        }
    }
    EXPECT_EQ(restarts, c.restarts) << ::testing::PrintToString(delivered);
    EXPECT_TRUE(registryUntouched) << "PS.json changed while downloading";

    if (!c.errorText) {
        ASSERT_TRUE(finished.at(0).at(0).toBool()) << state._status.message.toStdString();
        EXPECT_EQ(readFile(pluginFolder() + "/payload.bin"), payload());
        EXPECT_TRUE(readFile(psJsonPath()).contains("\"pluginId\":\"com.velmar.ps\""));
        return;
    }
    EXPECT_FALSE(finished.at(0).at(0).toBool());
    EXPECT_TRUE(state._status.message.contains(QString::fromUtf8(c.errorText)))
        << state._status.message.toStdString();
    // The error shown is the last try's, as the log's last decision names it.
    const QStringList warnings = log.messages(QStringLiteral("network"), QtWarningMsg);
    ASSERT_FALSE(warnings.isEmpty());
    EXPECT_TRUE(warnings.last().contains(QStringLiteral("giving up")));
    if (c.ranges.size() == kMaxDownloadTries) {
        EXPECT_TRUE(warnings.last().contains(state._status.message))
            << warnings.last().toStdString();
    }
    EXPECT_EQ(readFile(psJsonPath()), registry);
    EXPECT_FALSE(QFileInfo::exists(pluginFolder()));
}

#define DROP(percent)                                                                              \
    Serve {                                                                                        \
        Answer::Honour, Cut::Drop, percent                                                         \
    }
#define STALL(percent)                                                                             \
    Serve {                                                                                        \
        Answer::Honour, Cut::Stall, percent                                                        \
    }
constexpr Serve kWhole{Answer::Honour, Cut::None, 100};

INSTANTIATE_TEST_SUITE_P(
    Table, ResumeTable,
    ::testing::Values(
        ResumeCase{
            "DropAt40WithETag", Validator::ETag, {DROP(40), kWhole}, {-1, 40}, 0, 1.0, nullptr},
        ResumeCase{"DropAt40WithLastModifiedOnly",
                   Validator::LastModified,
                   {DROP(40), kWhole},
                   {-1, 40},
                   0,
                   1.0,
                   nullptr},
        ResumeCase{"DropAt40WithoutValidatorStartsAgain",
                   Validator::None,
                   {DROP(40), kWhole},
                   {-1, -1},
                   1,
                   1.4,
                   nullptr},
        ResumeCase{"RangeAnsweredWith200",
                   Validator::ETag,
                   {DROP(40), Serve{Answer::Whole, Cut::None, 100}},
                   {-1, 40},
                   1,
                   1.4,
                   nullptr},
        ResumeCase{"ContentRangeStartsElsewhere",
                   Validator::ETag,
                   {DROP(40), Serve{Answer::StartElsewhere, Cut::None, 100}, kWhole},
                   {-1, 40, -1},
                   1,
                   2.0,
                   nullptr},
        ResumeCase{"PartialWithoutContentRange",
                   Validator::ETag,
                   {DROP(40), Serve{Answer::NoContentRange, Cut::None, 100}, kWhole},
                   {-1, 40, -1},
                   1,
                   2.0,
                   nullptr},
        ResumeCase{"WholeFileAs206WithoutValidator",
                   Validator::None,
                   {DROP(40), Serve{Answer::AlwaysPartial, Cut::None, 100}},
                   {-1, -1},
                   1,
                   1.4,
                   nullptr},
        ResumeCase{"RangeNotSatisfiable",
                   Validator::ETag,
                   {DROP(40), Serve{Answer::NotSatisfiable, Cut::None, 100}},
                   {-1, 40},
                   0,
                   0.4,
                   "Range Not Satisfiable"},
        ResumeCase{"SixDropsEachFurther",
                   Validator::ETag,
                   {DROP(10), DROP(20), DROP(30), DROP(40), DROP(50), DROP(60)},
                   {-1, 10, 20, 30, 40},
                   0,
                   0.5,
                   "closed"},
        ResumeCase{"StallOnceThenResumed",
                   Validator::ETag,
                   {STALL(40), kWhole},
                   {-1, 40},
                   0,
                   1.0,
                   nullptr},
        ResumeCase{"StallsAtTheSameByteEveryTime",
                   Validator::ETag,
                   {STALL(40)},
                   {-1, 40},
                   0,
                   0.4,
                   "127.0.0.1 sent nothing for 2 s"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

#undef DROP
#undef STALL

// ---- the manifest at start-up -------------------------------------------------------------

const QString kManifestPath = QStringLiteral("/apps/psx/77ee3966_PS.json");
const QByteArray kManifest =
    R"({"hostMinVersion":"23.0.0","name":"Velmar","pluginId":"com.velmar.ps",)"
    R"("versionString":"1.2.0","url":"https://cdn.example.com/velmar.ccx"})";

enum class ManifestServer {
    RefusedOnceThenServed,
    AlwaysRefused,
    NotFound,
    TooLarge,
    QuietEveryTime
};

struct ManifestRetryCase {
    const char* name;
    ManifestServer server;
    bool startsUp;
    int tries; // as the log counts them
    friend void PrintTo(const ManifestRetryCase& c, std::ostream* out) { *out << c.name; }
};

class ManifestRetries : public NetworkTest,
                        public ::testing::WithParamInterface<ManifestRetryCase> {
protected:
    // Long enough for the test to start the server between the first try and the second.
    static constexpr int kBaseMs = 300;
    ScopedEnv retryBase{"VELMAR_RETRY_BASE_MS", QByteArray::number(kBaseMs)};
};

// Tried again only when the request itself failed; an answer with any status is read at once.
TEST_P(ManifestRetries, TriesAgainOnlyOnNetworkErrors) {
    const ManifestRetryCase& c = GetParam();
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    const QUrl url(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(kManifestPath));
    ScopedEnv manifestUrl("VELMAR_MANIFEST_URL", url.toEncoded());
    std::unique_ptr<HttpServer> server;
    const auto serve = [&] {
        server = std::make_unique<HttpServer>(HttpServer::Mode::Plain, nullptr, port);
        switch (c.server) {
        case ManifestServer::RefusedOnceThenServed:
            server->route(kManifestPath, HttpReply::ok(kManifest, "application/json"));
            break;
        case ManifestServer::NotFound:
            server->route(kManifestPath, HttpReply::withStatus(404, "<html>gone</html>"));
            break;
        case ManifestServer::TooLarge:
            server->route(kManifestPath, HttpReply::ok(QByteArray(2 * 1024 * 1024, ' ')));
            break;
        case ManifestServer::QuietEveryTime: {
            HttpReply quiet = HttpReply::ok(kManifest, "application/json");
            quiet.contentLength = kManifest.size();
            quiet.body = {BodyStep::stall()};
            server->route(kManifestPath, quiet);
            break;
        }
        case ManifestServer::AlwaysRefused:
            break;
        }
    };
    if (c.server == ManifestServer::NotFound || c.server == ManifestServer::TooLarge ||
        c.server == ManifestServer::QuietEveryTime) {
        serve();
    }
    ScopedEnv idle("VELMAR_HTTP_IDLE_TIMEOUT_MS", "300");
    const auto tries = [&] {
        int count = 0;
        for (const QString& line : log.messages(QStringLiteral("network"), QtInfoMsg)) {
            static const QRegularExpression tryLine(QStringLiteral(", try \\d+ of \\d+$"));
            count += line.contains(tryLine) ? 1 : 0;
        }
        return count;
    };
    QSignalSpy finished(&state, &MyAppSate::startupFinished);

    state.initState();
    if (c.server == ManifestServer::RefusedOnceThenServed) {
        ASSERT_TRUE(waitUntil([&] {
            return log.messages(QStringLiteral("network"), QtWarningMsg).size() == 1;
        })) << "the first try never failed";
        serve();
    }
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    drainEvents();

    EXPECT_EQ(finished.at(0).at(0).toBool(), c.startsUp);
    EXPECT_EQ(tries(), c.tries);
    if (server) {
        EXPECT_EQ(server->requestCount(kManifestPath),
                  c.server == ManifestServer::QuietEveryTime ? 2 : 1);
    }
    // Each answer is one line, naming the try it answered: every request the server took got its
    // status line out, the quiet one's too.
    QStringList answers;
    for (const QString& line : log.messages(QStringLiteral("network"), QtInfoMsg)) {
        static const QRegularExpression statusLine(QStringLiteral("\\bHTTP(/1\\.1|/2)? \\d{3}\\b"));
        if (line.contains(statusLine)) {
            answers.append(line);
        }
    }
    ASSERT_EQ(answers.size(), server ? server->requestCount(kManifestPath) : 0)
        << answers.join('\n').toStdString();
    for (qsizetype i = 0; i < answers.size(); ++i) {
        const int tryNumber = c.tries - int(answers.size()) + int(i) + 1;
        EXPECT_TRUE(answers[i].startsWith(QStringLiteral("GET %1 (try %2 of %3): HTTP/1.1 ")
                                              .arg(url.toString(), QString::number(tryNumber),
                                                   QString::number(kMaxManifestTries))))
            << answers[i].toStdString();
    }
    if (c.startsUp) {
        ASSERT_TRUE(state.plugin);
        EXPECT_EQ(state.plugin->versionString(), QStringLiteral("1.2.0"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ManifestRetries,
    ::testing::Values(
        ManifestRetryCase{"RefusedOnceThenServed", ManifestServer::RefusedOnceThenServed, true, 2},
        ManifestRetryCase{"AlwaysRefused", ManifestServer::AlwaysRefused, false, 3},
        ManifestRetryCase{"NotFound", ManifestServer::NotFound, false, 1},
        ManifestRetryCase{"TooLarge", ManifestServer::TooLarge, false, 1},
        // A second time-out in a row ends it: one more wait, not two.
        ManifestRetryCase{"QuietEveryTime", ManifestServer::QuietEveryTime, false, 2}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

} // namespace
} // namespace networktest
