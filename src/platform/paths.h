#pragma once

#include <QString>
#include <QStringList>

#include <filesystem>

#include "platform/hostsystem.h"

// The separator of the given system's paths: a backslash on Windows, a slash elsewhere.
QChar pathSeparator(HostOs os);

// Joins parts with one separator between them: none is added after a part that already ends with
// one, empty parts are skipped, and the result has no trailing separator (but a root keeps its
// own).
QString joinPath(HostOs style, const QStringList& parts);

// The same in the style of the current host system.
QString joinPath(const QStringList& parts);

// A path for std::filesystem, passed through UTF-16 so non-ASCII user folders survive on Windows.
std::filesystem::path nativePath(const QString& path);
