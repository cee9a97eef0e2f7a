#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QUrl>

// One logger per source area: "main" for the installer's workflows and screen, "plugin" for the
// registry and extraction, "network" for requests and their answers. Verbose is qCDebug, a step
// worth keeping is qCInfo, error is qCCritical. Every build writes all of them to the per-user log
// file (see logfile.h); developer builds also print them on stderr.
Q_DECLARE_LOGGING_CATEGORY(lcMain)
Q_DECLARE_LOGGING_CATEGORY(lcPlugin)
Q_DECLARE_LOGGING_CATEGORY(lcNetwork)

// The console layout of diagnostics; called once by the program, not by tests.
void installLogFormat();

// An address as the log may hold it: without user, password, query or fragment, which can carry
// tokens and signed-link secrets.
QString logSafeUrl(const QUrl& url);
