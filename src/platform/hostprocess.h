#pragma once

#include "platform/hostsystem.h"

#include <QString>

// Photoshop reads its plug-in registry when it starts: a plug-in registered or unregistered while
// it runs takes effect only after a restart, which the user is told.

// True when `name` (a file or folder name, no path) is Photoshop's application bundle on macOS:
// it begins with "Adobe Photoshop" and ends with ".app", in any case. Photoshop Elements is
// another product that loads no UXP plug-ins: "Adobe Photoshop Elements…" never counts.
bool isHostBundleName(const QString& name);

// True when a folder named `name` belongs to Photoshop Elements ("Photoshop Elements" anywhere
// in it, any case), whose folders on Windows are also named like Photoshop's.
bool isElementsFolderName(const QString& name);

// True when a process running the executable at `path` is Photoshop as `os` recognises it:
// Windows, an executable named Photoshop.exe (any case) in any folder but one of Photoshop
// Elements; macOS, an executable inside an application bundle that isHostBundleName accepts.
// `path` may use either slash. No other system has Photoshop: false there.
bool isHostExecutable(const QString& path, HostOs os);

// The running host as the process list shows it.
struct RunningHost {
    bool running = false;
    // The executable's whole path; empty when none runs or when the system would not name its
    // folder (on Windows, a process we may not query).
    QString executable;
    int processes = 0;  // looked at
    int unreadable = 0; // whose executable could not be read
    bool complete = true;
    double milliseconds = 0;
};

// The scan isHostRunning makes, without its log lines. Blocks like it; never throws.
RunningHost findRunningHost(HostOs os);

// True when some process of this machine that we may read is Photoshop as `os` recognises it.
// Blocks for the scan of the process list (a few milliseconds): call it off the UI thread. A
// process or a list that cannot be read counts as "not running"; it never throws. Logs the answer,
// how many processes were looked at and how long it took.
bool isHostRunning(HostOs os);
