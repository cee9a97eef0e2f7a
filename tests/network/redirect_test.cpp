#include "networkfixture.h"

#include "core/manifest.h"
#include "platform/httperrors.h"

#include <QFile>
#include <QSignalSpy>

namespace networktest {
namespace {

using testing_support::drainEvents;

const QByteArray kManifest =
    R"({"hostMinVersion":"23.0.0","name":"Velmar","pluginId":"com.velmar.ps",)"
    R"("versionString":"1.2.0","url":"https://cdn.example.com/velmar.ccx"})";

enum class Request { Manifest, Package };

const char* nameOf(Request request) {
    return request == Request::Manifest ? "Manifest" : "Package";
}

void PrintTo(Request request, std::ostream* out) {
    *out << nameOf(request);
}

class InsecureRedirect : public NetworkTest, public ::testing::WithParamInterface<Request> {
protected:
    HttpServer tls{HttpServer::Mode::Tls};
    HttpServer plain;
};

// Code and the address it comes from never travel in the clear, whichever request is redirected.
TEST_P(InsecureRedirect, FromHttpsToHttpIsRefusedBeforeAnyRequestInTheClear) {
    if (const std::optional<QString> problem = HttpServer::tlsServingProblem()) {
        GTEST_SKIP() << problem->toStdString();
    }
    const QString path = QStringLiteral("/redirected");
    plain.route(path, HttpReply::ok(kManifest, "application/json"));
    tls.route(path, HttpReply::redirect(plain.url(path).toString()));

    if (GetParam() == Request::Manifest) {
        ScopedEnv address("VELMAR_MANIFEST_URL", tls.url(path).toEncoded());
        QSignalSpy finished(&state, &MyAppSate::startupFinished);
        awaitTask(state.runStartup());
        drainEvents();
        ASSERT_EQ(finished.count(), 1);
        EXPECT_FALSE(finished.at(0).at(0).toBool());
        EXPECT_FALSE(state.plugin) << "nothing read over http may become the release";
        const QStringList errors = log.messages(QStringLiteral("main"), QtCriticalMsg);
        ASSERT_FALSE(errors.isEmpty());
        EXPECT_TRUE(errors[0].contains(tls.url(path).toDisplayString())) << errors[0].toStdString();
    } else {
        const QString target = tempFile(QStringLiteral("velmar.ccx"));
        const auto outcome = awaitTask(state.downloadPackageFile(tls.url(path).toString(), target));
        drainEvents();
        const auto error = outcome.errorAs<NetworkError>();
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->message().contains(tls.url(path).toDisplayString()))
            << error->message().toStdString();
        EXPECT_FALSE(QFile::exists(target));
    }
    EXPECT_EQ(tls.requestCount(path), 1);
    EXPECT_EQ(plain.requests().size(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothRequests, InsecureRedirect,
                         ::testing::Values(Request::Manifest, Request::Package),
                         [](const auto& paramInfo) {
                             return std::string(nameOf(paramInfo.param));
                         });

} // namespace
} // namespace networktest
