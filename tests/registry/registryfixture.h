#pragma once

#include "platform/hostsystem.h"
#include "plugin/pluginregistry.h"
#include "support/awaittask.h"
#include "support/fakehost.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <map>
#include <optional>

namespace registrytest {

// Runs a task to its end and hands back its value or rethrows its error.
template <typename T> auto run(QCoro::Task<T> task) {
    return testing_support::runTask(std::move(task));
}

using testing_support::fakeHost;

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << path.toStdString();
        return {};
    }
    return file.readAll();
}

inline void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Acts as macOS with HOME in a fresh temporary folder.
class MacHomeTest : public ::testing::Test {
protected:
    QTemporaryDir home;
    ScopedHostSystem host{fakeHost(HostOs::MacOS, {{QStringLiteral("HOME"), home.path()}})};

    QString uxpPath() const { return home.path() + "/Library/Application Support/Adobe/UXP"; }
    QString externalPath() const { return uxpPath() + "/Plugins/External"; }
    QString infoPath() const { return uxpPath() + "/PluginsInfo/v1"; }
    QString psJsonPath() const { return infoPath() + "/PS.json"; }
};

} // namespace registrytest
