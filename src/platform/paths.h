#pragma once

#include <QString>
#include <QStringList>

#include <filesystem>
#include <system_error>

#include "platform/hostsystem.h"

// The style of this machine's own paths: real files and folders (the temporary folder, the log)
// take it even when the host system is simulated.
inline constexpr HostOs kNativePathStyle =
#if defined(Q_OS_WIN)
    HostOs::Windows;
#else
    HostOs::MacOS;
#endif

// The separator of the given system's paths: a backslash on Windows, a slash elsewhere.
QChar pathSeparator(HostOs os);

// Joins parts with one separator between them: none is added after a part that already ends with
// one, empty parts are skipped, and the result has no trailing separator (but a root keeps its
// own).
QString joinPath(HostOs style, const QStringList& parts);

// The same in the style of the current host system.
QString joinPath(const QStringList& parts);

// A path for std::filesystem, passed through UTF-16 so non-ASCII user folders survive on Windows.
// On Windows a path near the 260-character limit takes its \\?\ form (see extendedLengthPath),
// which the system accepts up to about 32,000 characters.
std::filesystem::path nativePath(const QString& path);

// The \\?\ form of an absolute Windows path: separators made backslashes and "." and ".."
// segments resolved, since that form takes every name literally; a UNC path becomes
// \\?\UNC\server\share\... Relative and drive-relative paths, and paths already in the \\?\ or
// \\.\ form, come back unchanged. A pure function of the text, the same on every system.
QString extendedLengthPath(const QString& path);

// Creates the folder with its missing parents, one at a time, each through nativePath: the
// standard library's create_directories does not split a \\?\ path into folders reliably. A
// folder that exists is no error; anything else standing in the way is.
void createFolders(const QString& path, std::error_code& error);
