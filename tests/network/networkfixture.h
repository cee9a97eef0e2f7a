#pragma once

#include "core/myappsate.h"
#include "platform/hostsystem.h"
#include "support/fakehost.h"
#include "support/httpserver.h"
#include "support/logcapture.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace networktest {

using testing_support::awaitTask;
using testing_support::BodyStep;
using testing_support::HttpReply;
using testing_support::HttpServer;
using testing_support::ScopedEnv;

// A state object with a sandboxed HOME (acting as macOS), the test certificate trusted, and a
// record of every status delivered on its stream.
class NetworkTest : public ::testing::Test {
protected:
    NetworkTest()
        : host(testing_support::macHostWithHome([this] { return home.path(); }))
        , trust("VELMAR_CA_FILE", HttpServer::certificateFile().toUtf8()) {
        state._statusController.listen([this](const InstalltionStatus& status) {
            delivered.append(status.progress);
            messages.append(status.message);
        });
    }

    QString tempFile(const QString& name) const { return work.filePath(name); }

    QTemporaryDir home;
    QTemporaryDir work;
    ScopedHostSystem host;
    ScopedEnv trust;
    LogCapture log;
    MyAppSate state;
    QList<qint64> delivered;
    QStringList messages;
};

} // namespace networktest
