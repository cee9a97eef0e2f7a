#pragma once

#include "platform/hostsystem.h"

#include <QString>
#include <QStringList>

#include <optional>

// Why an archive entry's name must not be written below the plug-in folder on the given system,
// or nothing when it is safe there. Slashes and backslashes both separate segments.
//
// Everywhere: absolute names (a leading slash, or a drive letter and a colon), ".." segments, and
// control characters. On Windows also names that Windows would silently turn into something else:
// a colon anywhere (drive-relative paths, alternate data streams), reserved device names in any
// segment (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension), and segments that
// end in a dot or a space; and names with a character that Windows refuses (< > " | ? *).
std::optional<QString> checkEntryName(const QString& name, HostOs os);

// Whether the host's folders take names that differ only in case for one: Windows, and macOS in
// its default (case-insensitive) form, which also takes the composed and decomposed forms of an
// accented letter for one.
bool foldersIgnoreCase(HostOs os);

// What must be refused for the package as a whole before anything of it is written: a name that
// only Windows refuses, when the host is Windows, or, where folders ignore case, two entries that
// would land on one file (or a file where another entry needs a folder) though their names
// differ. Folder entries are passed with a trailing slash. Nothing when the package may be
// unpacked.
std::optional<QString> checkEntryNamesTogether(const QStringList& names, HostOs os);

// The name as it can be shown in a message: control characters become \xNN escapes.
QString printableEntryName(const QString& name);
