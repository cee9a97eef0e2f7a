#pragma once

#include "platform/hostsystem.h"

#include <QList>
#include <QString>
#include <QStringList>

// Which Photoshop this computer has, and which version each copy is, found without starting any
// of them. Only what we are sure of is said to the user: a copy in a place we do not look is
// simply not found.

// A copy's version as the copy itself states it.
struct HostVersion {
    QString version; // dotted, as compared with the release's minimum; empty when unreadable
    QString detail;  // for the log: where it came from, e.g. "file version 22.5.1.799"
    QString problem; // why there is no version; empty when there is one
};

// Windows: the fixed file version of the executable's version resource, as major.minor.patch
// (22.5.1 for 22.5.1.799). Read through the system's GetFileVersionInfoW on Windows, and from the
// file's resource section elsewhere (a developer build acting as Windows).
HostVersion executableVersion(const QString& path);

// macOS: CFBundleShortVersionString of the bundle's Contents/Info.plist. Read through
// CoreFoundation on macOS (XML and binary property lists); elsewhere only XML ones.
HostVersion bundleVersion(const QString& bundle);

struct InstalledHost {
    // Windows: the executable (…\Adobe Photoshop 2024\Photoshop.exe); macOS: the bundle
    // (…/Adobe Photoshop 2024/Adobe Photoshop 2024.app). Empty for a running copy whose folder the
    // system would not name.
    QString path;
    HostVersion version;
    QStringList foundBy; // "App Paths (HKLM)", "Program Files", "Applications", "running", …
};

struct HostSearch {
    QList<InstalledHost> hosts; // each copy once, in the order found
    QStringList lookedAt;       // each place looked at and what it held, for the log
    double milliseconds = 0;
};

// Where to look, read from the host system's environment. Cheap: call it on the thread that owns
// the host system, and hand the places to the search.
//   Windows  the App Paths\Photoshop.exe registration (default value; HKLM, then HKCU; 64-bit
//            view) and %ProgramFiles%\Adobe\Adobe Photoshop *\Photoshop.exe
//   macOS    Adobe Photoshop*.app one folder below /Applications and ~/Applications
// A developer build reads the same layout below the folders `system` gives: %ProgramFiles% and
// HOME as any run does, VELMAR_APPLICATIONS in place of /Applications, and
// VELMAR_APP_PATHS_KEY in place of SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths (in both
// hives). Release builds read neither.
struct HostSearchPlaces {
    HostOs os = HostOs::Other;
    QString appPathsKey;  // Windows
    QString programFiles; // Windows; empty when unknown
    QString applications; // macOS
    QString home;         // macOS; empty when unknown
};
HostSearchPlaces hostSearchPlaces(const HostSystem& system);

// Looks in the places, and at the running copy (see findRunningHost), for Photoshop; Photoshop
// Elements never counts. Blocks on the file system and the process list: call it off the UI
// thread. Never throws: a place that cannot be read holds nothing.
HostSearch findInstalledHosts(const HostSearchPlaces& places);

// Logs the places looked at, each copy found with its version or why it has none, and the time.
void logHostSearch(const HostSearch& search);
