#include "support/remoteserver.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace testing_support {
namespace {

// One request to the control port, answered within a few seconds or not at all.
std::optional<QByteArray> control(const QUrl& url, const std::optional<QByteArray>& post) {
    QNetworkAccessManager manager;
    // The control port is on loopback: no proxy of the test's environment in between.
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    QNetworkReply* reply = post ? manager.post(request, *post) : manager.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    loop.exec();
    const bool ok = reply->isFinished() && reply->error() == QNetworkReply::NoError;
    const QByteArray body = ok ? reply->readAll() : QByteArray();
    delete reply;
    if (!ok) {
        return std::nullopt;
    }
    return body;
}
} // namespace

std::optional<RemoteServer> RemoteServer::fromEnvironment() {
    const QString served = qEnvironmentVariable("VELMAR_TEST_REMOTE_SERVER");
    const QString controlPort = qEnvironmentVariable("VELMAR_TEST_REMOTE_CONTROL");
    if (served.isEmpty() || controlPort.isEmpty()) {
        return std::nullopt;
    }
    RemoteServer server(served, controlPort);
    if (!server.post(QStringLiteral("reset"), "{}")) {
        ADD_FAILURE() << "the remote test server at " << controlPort.toStdString()
                      << " does not answer";
    }
    return server;
}

RemoteServer::RemoteServer(QString served, QString control)
    : m_served(std::move(served))
    , m_control(std::move(control)) {}

QUrl RemoteServer::url(const QString& path) const {
    return QUrl(QStringLiteral("https://%1%2").arg(m_served, path));
}

bool RemoteServer::post(const QString& what, const QByteArray& json) const {
    return control(QUrl(QStringLiteral("http://%1/%2").arg(m_control, what)), json).has_value();
}

bool RemoteServer::route(const QString& path, const HttpReply& reply) {
    for (const BodyStep& step : reply.body) {
        if (step.kind != BodyStep::Kind::Data) {
            ADD_FAILURE() << "the remote test server serves data only, not the steps of "
                          << path.toStdString();
            return false;
        }
    }
    if (reply.framing != HttpReply::Framing::ContentLength || reply.contentLength) {
        ADD_FAILURE() << "the remote test server frames bodies by their length only";
        return false;
    }
    QJsonArray headers;
    for (const auto& [name, value] : reply.headers) {
        headers.append(QJsonArray{QString::fromLatin1(name), QString::fromLatin1(value)});
    }
    QJsonObject object{{QStringLiteral("path"), path},
                       {QStringLiteral("status"), reply.status},
                       {QStringLiteral("headers"), headers},
                       {QStringLiteral("body"), QString::fromLatin1(reply.bodyBytes().toBase64())}};
    if (reply.reason) {
        object.insert(QStringLiteral("reason"), QString::fromLatin1(*reply.reason));
    }
    if (!post(QStringLiteral("route"), QJsonDocument(object).toJson(QJsonDocument::Compact))) {
        ADD_FAILURE() << "the remote test server took no route for " << path.toStdString();
        return false;
    }
    return true;
}

int RemoteServer::requestCount(const QString& path) const {
    QUrl url(QStringLiteral("http://%1/count").arg(m_control));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("path"), path);
    url.setQuery(query);
    const std::optional<QByteArray> body = control(url, std::nullopt);
    if (!body) {
        ADD_FAILURE() << "the remote test server does not count";
        return -1;
    }
    return QJsonDocument::fromJson(*body).object().value(QStringLiteral("count")).toInt(-1);
}

TestServer::TestServer()
    : m_remote(RemoteServer::fromEnvironment()) {
    if (!m_remote) {
        m_local = std::make_unique<HttpServer>(HttpServer::secureWhereServable());
    }
}

QUrl TestServer::url(const QString& path) const {
    return m_remote ? m_remote->url(path) : m_local->url(path);
}

void TestServer::route(const QString& path, HttpReply reply) {
    if (m_remote) {
        m_remote->route(path, reply);
    } else {
        m_local->route(path, std::move(reply));
    }
}

int TestServer::requestCount(const QString& path) const {
    return m_remote ? m_remote->requestCount(path) : m_local->requestCount(path);
}

bool TestServer::secure() const {
    return m_remote.has_value() || !HttpServer::tlsServingProblem().has_value();
}

} // namespace testing_support
