#pragma once

#include <QLoggingCategory>

// One logger per source area, as the diagnostics are specified: "main" for the installer's
// workflows and screen, "plugin" for the registry and extraction. Verbose is qCDebug, error is
// qCCritical. Release builds enable neither, so nothing reaches users.
Q_DECLARE_LOGGING_CATEGORY(lcMain)
Q_DECLARE_LOGGING_CATEGORY(lcPlugin)

// The console layout of diagnostics; called once by the program, not by tests.
void installLogFormat();
