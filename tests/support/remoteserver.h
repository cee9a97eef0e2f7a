#pragma once

#include "support/httpserver.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace testing_support {

// The HTTPS server of tools/remote_test_server.py, which the Windows pass starts on the Linux
// side: Wine's Schannel makes no TLS handshake as a server, so tests under Wine that need HTTPS
// script that one over its plain control port. Named by VELMAR_TEST_REMOTE_SERVER (the HTTPS
// port) and VELMAR_TEST_REMOTE_CONTROL (the control port), each "127.0.0.1:PORT". It presents
// HttpServer::certificateFile().
class RemoteServer {
public:
    // The server the environment names, emptied of routes and counts; none when it names none.
    static std::optional<RemoteServer> fromEnvironment();

    QUrl url(const QString& path) const;
    // Only replies whose body is data (no pauses, waits, drops or stalls) with a plain
    // Content-Length; false, with a test failure added, for anything else or when the server
    // does not answer.
    bool route(const QString& path, const HttpReply& reply);
    int requestCount(const QString& path) const;

private:
    RemoteServer(QString served, QString control);
    bool post(const QString& what, const QByteArray& json) const;

    QString m_served;
    QString m_control;
};

// Serves a test's responses: over HTTPS in the test process where it can, else from the remote
// server when the environment names one, else over plain HTTP in the test process (developer
// builds accept it on loopback). Routes take HttpReply values; functions and scripted bodies work
// in the test process only (servesScriptedBodies()).
class TestServer {
public:
    TestServer();

    QUrl url(const QString& path) const;
    void route(const QString& path, HttpReply reply);
    int requestCount(const QString& path) const;
    // Whether bodies with pauses, waits and stalls can be served: only in the test process.
    bool servesScriptedBodies() const { return !m_remote.has_value(); }
    // The in-process server; none when the remote one serves.
    HttpServer* local() { return m_local.get(); }
    // Whether the responses go over HTTPS.
    bool secure() const;

private:
    std::optional<RemoteServer> m_remote;
    std::unique_ptr<HttpServer> m_local;
};

} // namespace testing_support
