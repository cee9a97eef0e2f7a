#pragma once

#include "install/installfixture.h"
#include "support/process.h"
#include "support/remoteserver.h"
#include "support/wait.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#if !defined(Q_OS_WIN)
#include <unistd.h>
#endif

#ifndef VELMAR_PROGRAM
#error "VELMAR_PROGRAM must name the window's program"
#endif
#ifndef VELMAR_CLI_PROGRAM
#error "VELMAR_CLI_PROGRAM must name the console program"
#endif

namespace clitest {

using installtest::kMine;
using installtest::kOther;
using installtest::readFile;
using installtest::registryOf;
using installtest::writeFile;
using testing_support::BodyStep;
using testing_support::HttpReply;
using testing_support::TestServer;
using testing_support::waitUntil;

inline const QString kWindowProgram = QStringLiteral(VELMAR_PROGRAM);
inline const QString kCliProgram = QStringLiteral(VELMAR_CLI_PROGRAM);

inline const QString kManifestPath = QStringLiteral("/apps/psx/77ee3966_PS.json");
inline const QString kPackagePath = QStringLiteral("/packages/velmar-1.2.0.ccx");

struct Ran {
    int code = -1;
    QString out;
    QString err;
    qint64 milliseconds = 0;
};

// What every run of the program keeps of the test's environment: nothing of the developer's
// session but the search paths, the language and the sanitizers' options.
inline QProcessEnvironment baseEnvironment() {
    QProcessEnvironment env;
    for (const char* keep : {"PATH", "LANG", "LD_LIBRARY_PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                             "LSAN_OPTIONS", "SystemRoot", "WINDIR", "TEMP", "TMP"}) {
        const QString name = QString::fromLatin1(keep);
        if (qEnvironmentVariableIsSet(keep)) {
            env.insert(name, qEnvironmentVariable(keep));
        }
    }
    return env;
}

// Reads what the process wrote; Windows writes its text streams' line ends as CR LF.
inline void collect(QProcess& process, Ran& ran) {
    ran.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    ran.out = QString::fromUtf8(process.readAllStandardOutput()).replace("\r\n", "\n");
    ran.err = QString::fromUtf8(process.readAllStandardError()).replace("\r\n", "\n");
}

// Runs a program to its end, serving requests meanwhile.
inline Ran runProgram(const QString& program, const QProcessEnvironment& environment,
                      const QStringList& arguments) {
    QProcess process;
    process.setProcessEnvironment(environment);
    Ran ran;
    QElapsedTimer clock;
    clock.start();
    if (!testing_support::startProcess(process, program, arguments)) {
        ADD_FAILURE() << "the program did not start: " << process.errorString().toStdString();
        return ran;
    }
    EXPECT_TRUE(waitUntil([&] { return process.state() == QProcess::NotRunning; }, 90000))
        << "the program did not end";
    ran.milliseconds = clock.elapsed();
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(10000);
    }
    collect(process, ran);
    return ran;
}

// The console program.
inline Ran runProgram(const QProcessEnvironment& environment, const QStringList& arguments) {
    return runProgram(kCliProgram, environment, arguments);
}

// PS.json's entry of the plug-in at a version, as the host stores it.
inline QByteArray mineAt(const QByteArray& version) {
    return QByteArray(R"({"hostMinVersion":"22.0.0","name":"Velmar",)"
                      R"("path":"$localPlugins/External/com.velmar.ps_)") +
           version + R"(","pluginId":"com.velmar.ps","status":"enabled","type":"uxp",)" +
           R"("versionString":")" + version + "\"}";
}

// PS.json in a macOS home as given, and every release it registers on disk with its
// manifest.json: a healthy machine, where the program finds nothing missing.
inline bool placeRegistry(const QString& home, const QByteArray& bytes) {
    const QString uxp = home + "/Library/Application Support/Adobe/UXP";
    if (!writeFile(uxp + "/PluginsInfo/v1/PS.json", bytes)) {
        return false;
    }
    const QJsonArray entries = QJsonDocument::fromJson(bytes).object().value("plugins").toArray();
    for (const QJsonValue& entry : entries) {
        const QString path = entry.toObject().value("path").toString();
        const QString variable = QStringLiteral("$localPlugins");
        if (path.startsWith(variable) &&
            !writeFile(uxp + "/Plugins" + path.mid(variable.size()) + "/manifest.json", "{}")) {
            return false;
        }
    }
    return true;
}

// The one JSON object a --json run printed, or none (with a test failure) when it printed
// anything else.
inline std::optional<QJsonObject> onlyJsonObject(const QString& out) {
    const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.size() != 1) {
        ADD_FAILURE() << "standard output is not one line: " << out.toStdString();
        return std::nullopt;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(lines.constFirst().toUtf8(), &error);
    if (!document.isObject()) {
        ADD_FAILURE() << "standard output is not a JSON object: " << out.toStdString();
        return std::nullopt;
    }
    return document.object();
}

// A home of its own acting as macOS, the manifest and package on a loopback server (HTTPS where
// the test can have one), and the program started with neither a display nor a platform plug-in
// named.
class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
#if !defined(Q_OS_WIN)
        if (::getuid() == 0) {
            GTEST_SKIP() << "runs as root, as whom the program rightly refuses every command "
                            "(scripts/test runs the tests as an unprivileged user)";
        }
#endif
    }
    QString psJsonPath() const {
        return home.path() + "/Library/Application Support/Adobe/UXP/PluginsInfo/v1/PS.json";
    }

public:
    // Where the program, acting as macOS, finds Photoshop's plug-ins.
    QString pluginsPath() const {
        return home.path() + "/Library/Application Support/Adobe/UXP/Plugins";
    }
    QString folderOf(const QString& version) const {
        return pluginsPath() + "/External/com.velmar.ps_" + version;
    }

protected:
    bool placeRegistry(const QByteArray& bytes) const {
        return clitest::placeRegistry(home.path(), bytes);
    }
    QString logPath() const {
        return home.path() + "/Library/Logs/Velmar Assistant/Velmar Assistant.log";
    }
    QString packageInTmp() const {
        return QDir(tmp.path()).filePath(QStringLiteral("velmar.ccx"));
    }

    QByteArray manifestBody(const QString& signature = {}) const {
        QByteArray body =
            R"({"hostMinVersion":"23.0.0","name":"Velmar","pluginId":"com.velmar.ps",)"
            R"("versionString":"1.2.0","url":")" +
            server.url(kPackagePath).toEncoded() + R"(","sha256":")" + sha256() + "\"";
        if (!signature.isEmpty()) {
            body += R"(,"signature":")" + signature.toUtf8() + "\"";
        }
        return body + "}";
    }
    QByteArray sha256() const {
        return QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex();
    }
    void serve() {
        server.route(kManifestPath, HttpReply::ok(manifestBody(), "application/json"));
        server.route(kPackagePath, HttpReply::ok(package));
    }
    // Skips (the caller returns when IsSkipped()) where responses cannot be scripted in time.
    void needScriptedBodies() {
        if (!server.servesScriptedBodies()) {
            GTEST_SKIP() << "scripts a response over time, which only a server in the test "
                            "process can; under Wine that one cannot serve HTTPS";
        }
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = baseEnvironment();
        env.insert("HOME", home.path());
        // The temporary folder: TMPDIR on macOS, TEMP and TMP on Windows.
        for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
            env.insert(name, tmp.path());
        }
        env.insert("VELMAR_HOST_OS", "macos");
        env.insert("VELMAR_MANIFEST_URL", server.url(kManifestPath).toString());
        env.insert("VELMAR_CA_FILE", testing_support::HttpServer::certificateFile());
        env.insert("VELMAR_PLUGIN_ID", "com.velmar.ps");
        for (auto it = extraEnv.cbegin(); it != extraEnv.cend(); ++it) {
            env.insert(it.key(), it.value());
        }
        return env;
    }

    // Runs a program (the console one unless told) to its end, serving requests meanwhile.
    Ran run(const QStringList& arguments, const QString& program = kCliProgram) {
        return runProgram(program, environment(), arguments);
    }

    // Starts a program and leaves it running.
    bool start(QProcess& process, const QStringList& arguments, const QString& program,
               QMap<QString, QString> more = {}) {
        QProcessEnvironment env = environment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        for (auto it = more.cbegin(); it != more.cend(); ++it) {
            env.insert(it.key(), it.value());
        }
        process.setProcessEnvironment(env);
        return testing_support::startProcess(process, program, arguments);
    }

    QTemporaryDir home;
    QTemporaryDir tmp;
    TestServer server;
    const QByteArray package = installtest::buildPackage();
    QMap<QString, QString> extraEnv;
};

// Ends a process the test started, whatever state it is in.
inline void endProcess(QProcess& process) {
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(10000);
    }
}

} // namespace clitest
