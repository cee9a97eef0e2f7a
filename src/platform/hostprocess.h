#pragma once

#include "platform/hostsystem.h"

#include <QString>

// Photoshop reads its plug-in registry when it starts: a plug-in registered or unregistered while
// it runs takes effect only after a restart, which the user is told.

// True when a process running the executable at `path` is Photoshop as `os` recognises it:
// Windows, an executable named Photoshop.exe (any case) in any folder; macOS, an executable inside
// an application bundle whose name begins with "Adobe Photoshop". `path` may use either slash.
// No other system has Photoshop: false there.
bool isHostExecutable(const QString& path, HostOs os);

// True when some process of this machine that we may read is Photoshop as `os` recognises it.
// Blocks for the scan of the process list (a few milliseconds): call it off the UI thread. A
// process or a list that cannot be read counts as "not running"; it never throws. Logs the answer,
// how many processes were looked at and how long it took.
bool isHostRunning(HostOs os);
