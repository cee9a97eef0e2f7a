#pragma once

#include "support/process.h"
#include "support/wait.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#ifndef VELMAR_PROGRAM
#error "VELMAR_PROGRAM must name the program's executable"
#endif

namespace clitest {

struct Ran {
    int code = -1;
    QString out;
    QString err;
};

// What every run of the program keeps of the test's environment: nothing of the developer's
// session but the search paths, the language and the sanitizers' options.
inline QProcessEnvironment baseEnvironment() {
    QProcessEnvironment env;
    for (const char* keep :
         {"PATH", "LANG", "LD_LIBRARY_PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const QString name = QString::fromLatin1(keep);
        if (qEnvironmentVariableIsSet(keep)) {
            env.insert(name, qEnvironmentVariable(keep));
        }
    }
    return env;
}

// Runs the program to its end, serving requests meanwhile.
inline Ran runProgram(const QProcessEnvironment& environment, const QStringList& arguments) {
    QProcess process;
    process.setProcessEnvironment(environment);
    Ran ran;
    if (!testing_support::startProcess(process, QStringLiteral(VELMAR_PROGRAM), arguments)) {
        ADD_FAILURE() << "the program did not start: " << process.errorString().toStdString();
        return ran;
    }
    EXPECT_TRUE(
        testing_support::waitUntil([&] { return process.state() == QProcess::NotRunning; }, 60000))
        << "the program did not end";
    ran.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    // Windows writes its text streams' line ends as CR LF.
    ran.out = QString::fromUtf8(process.readAllStandardOutput()).replace("\r\n", "\n");
    ran.err = QString::fromUtf8(process.readAllStandardError()).replace("\r\n", "\n");
    return ran;
}

} // namespace clitest
