#include "platform/http.h"
#include "support/httpserver.h"
#include "support/logcapture.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using testing_support::awaitTask;
using testing_support::BodyStep;
using testing_support::HttpReply;
using testing_support::HttpServer;
using testing_support::ScopedEnv;

class CollectedGetRedirects : public ::testing::TestWithParam<int> {};

TEST_P(CollectedGetRedirects, AtMostFiveAreFollowed) {
    HttpServer server;
    server.route(QStringLiteral("/r/0"), HttpReply::ok("{}", "application/json"));
    for (int i = 1; i <= 6; ++i) {
        server.route(
            QStringLiteral("/r/%1").arg(i),
            HttpReply::redirect(server.url(QStringLiteral("/r/%1").arg(i - 1)).toString(), 307));
    }
    const int hops = GetParam();

    const auto outcome = awaitTask(http::get(server.url(QStringLiteral("/r/%1").arg(hops)), 1024));

    if (hops <= http::kMaxRedirects) {
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(outcome.value->body, QByteArray("{}"));
        EXPECT_EQ(outcome.value->url, server.url(QStringLiteral("/r/0")));
        EXPECT_EQ(outcome.value->contentType, QByteArray("application/json"));
    } else {
        const auto error = outcome.errorAs<NetworkError>();
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->message().contains(server.url(QStringLiteral("/r/6")).toString()));
    }
}

INSTANTIATE_TEST_SUITE_P(Hops, CollectedGetRedirects, ::testing::Values(5, 6));

// Each hop goes to the log under the address it was asked at, with where it sent the request.
TEST(CollectedGet, EachRedirectIsLoggedUnderTheAddressItCameFrom) {
    HttpServer server;
    server.route(QStringLiteral("/r/0"), HttpReply::ok("{}", "application/json"));
    for (int i = 1; i <= 2; ++i) {
        server.route(
            QStringLiteral("/r/%1").arg(i),
            HttpReply::redirect(server.url(QStringLiteral("/r/%1").arg(i - 1)).toString(), 307));
    }
    LogCapture log;

    const auto outcome = awaitTask(http::get(server.url(QStringLiteral("/r/2")), 1024));

    ASSERT_TRUE(outcome.value);
    const QStringList lines = log.messages(QStringLiteral("network"));
    for (int i = 2; i >= 1; --i) {
        const QString hop = QStringLiteral("GET %1: 307 Temporary Redirect; Location: %2")
                                .arg(server.url(QStringLiteral("/r/%1").arg(i)).toString(),
                                     server.url(QStringLiteral("/r/%1").arg(i - 1)).toString());
        EXPECT_TRUE(lines.contains(hop)) << hop.toStdString() << "\n"
                                         << lines.join('\n').toStdString();
    }
}

TEST(CollectedGet, ErrorStatusStillYieldsTheResponse) {
    HttpServer server;
    server.route(QStringLiteral("/gone"), HttpReply::withStatus(500, "body of an error"));

    const auto outcome = awaitTask(http::get(server.url(QStringLiteral("/gone")), 1024));

    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(outcome.value->status, 500);
    EXPECT_EQ(outcome.value->reasonPhrase, QStringLiteral("Internal Server Error"));
    EXPECT_EQ(outcome.value->body, QByteArray("body of an error"));
}

TEST(CollectedGet, CaFileWithoutCertificatesIsNamed) {
    QTemporaryDir dir;
    const QString empty = dir.filePath(QStringLiteral("empty.pem"));
    ScopedEnv ca("VELMAR_CA_FILE", empty.toUtf8());
    HttpServer server(HttpServer::Mode::Tls);

    const auto outcome = awaitTask(http::get(server.url(QStringLiteral("/x")), 1024));

    const auto error = outcome.errorAs<NetworkError>();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->message().contains(empty));
    EXPECT_TRUE(server.requests().isEmpty());
}

// ---- the bound on a collected body ------------------------------------------------------------

struct BoundCase {
    const char* name;
    HttpReply::Framing framing;
    qsizetype size;
    bool accepted;
    friend void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.name; }
};

class CollectedGetBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(CollectedGetBound, AcceptsUpToTheLimitAndNotOneByteMore) {
    const BoundCase& c = GetParam();
    constexpr qint64 kLimit = 100000;
    const QByteArray body(c.size, 'x');
    HttpReply reply;
    reply.framing = c.framing;
    for (qsizetype at = 0; at < body.size(); at += 30000) {
        reply.body.append(BodyStep::bytes(body.mid(at, 30000)));
    }
    HttpServer server;
    server.route(QStringLiteral("/m"), reply);

    const auto outcome = awaitTask(http::get(server.url(QStringLiteral("/m")), kLimit));

    if (c.accepted) {
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(outcome.value->body, body);
        return;
    }
    const auto error = outcome.errorAs<ResponseTooLargeError>();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->message().contains(server.url(QStringLiteral("/m")).toString()))
        << error->message().toStdString();
    EXPECT_TRUE(error->message().contains(QStringLiteral("100000")))
        << error->message().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, CollectedGetBound,
    ::testing::Values(
        BoundCase{"LengthAtTheLimit", HttpReply::Framing::ContentLength, 100000, true},
        BoundCase{"LengthOneOver", HttpReply::Framing::ContentLength, 100001, false},
        BoundCase{"ChunkedAtTheLimit", HttpReply::Framing::Chunked, 100000, true},
        BoundCase{"ChunkedOneOver", HttpReply::Framing::Chunked, 100001, false},
        BoundCase{"UntilCloseOneOver", HttpReply::Framing::CloseDelimited, 100001, false}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// ---- the idle time-out setting ------------------------------------------------------------------

struct IdleSettingCase {
    const char* name;
    const char* value;             // null: unset
    std::optional<int> expectedMs; // absent: every request fails, naming the variable
    friend void PrintTo(const IdleSettingCase& c, std::ostream* out) { *out << c.name; }
};

class IdleTimeoutSetting : public ::testing::TestWithParam<IdleSettingCase> {};

TEST_P(IdleTimeoutSetting, SixtySecondsUnlessDeveloperModeGivesAPositiveNumber) {
    const IdleSettingCase& c = GetParam();
    std::optional<ScopedEnv> setting;
    if (c.value) {
        setting.emplace("VELMAR_HTTP_IDLE_TIMEOUT_MS", QByteArray(c.value));
    }
    if (c.expectedMs) {
        EXPECT_EQ(http::idleTimeout(), std::chrono::milliseconds(*c.expectedMs));
        return;
    }
    HttpServer server;
    server.route(QStringLiteral("/m"), HttpReply::ok("{}"));
    const auto outcome = awaitTask(http::get(server.url(QStringLiteral("/m")), 1024));
    const auto error = outcome.errorAs<NetworkError>();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->message().contains(QStringLiteral("VELMAR_HTTP_IDLE_TIMEOUT_MS")));
    EXPECT_TRUE(server.requests().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, IdleTimeoutSetting,
                         ::testing::Values(IdleSettingCase{"Unset", nullptr, 60000},
                                           IdleSettingCase{"Empty", "", 60000},
                                           IdleSettingCase{"Shortened", "250", 250},
                                           IdleSettingCase{"Zero", "0", std::nullopt},
                                           IdleSettingCase{"Negative", "-5", std::nullopt},
                                           IdleSettingCase{"NotANumber", "soon", std::nullopt}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

} // namespace
