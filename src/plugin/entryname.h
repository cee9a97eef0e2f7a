#pragma once

#include "platform/hostsystem.h"

#include <QString>

#include <optional>

// Why an archive entry's name must not be written below the plug-in folder on the given system,
// or nothing when it is safe there. Slashes and backslashes both separate segments.
//
// Everywhere: absolute names (a leading slash, or a drive letter and a colon), ".." segments, and
// control characters. On Windows also names that Windows would silently turn into something else:
// a colon anywhere (drive-relative paths, alternate data streams), reserved device names in any
// segment (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension), and segments that
// end in a dot or a space.
std::optional<QString> checkEntryName(const QString& name, HostOs os);

// The name as it can be shown in a message: control characters become \xNN escapes.
QString printableEntryName(const QString& name);
