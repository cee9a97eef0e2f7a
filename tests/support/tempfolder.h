#pragma once

#include "support/httpserver.h"

#include <QDir>
#include <QString>

namespace testing_support {

// A path as the program builds it for the running system: backslashes on Windows.
inline QString nativeForm(const QString& path) {
    return QDir::toNativeSeparators(path);
}

// Points the user's temporary folder at `folder` for as long as it lives, through every variable a
// system reads: TMPDIR (Linux, macOS), TEMP and TMP (Windows). With TMPDIR alone, tests on
// Windows would share the real %TEMP% and race under a parallel run.
class ScopedTempFolder {
public:
    explicit ScopedTempFolder(const QString& folder)
        : m_tmpdir("TMPDIR", nativeForm(folder).toLocal8Bit())
        , m_temp("TEMP", nativeForm(folder).toLocal8Bit())
        , m_tmp("TMP", nativeForm(folder).toLocal8Bit()) {}

private:
    ScopedEnv m_tmpdir;
    ScopedEnv m_temp;
    ScopedEnv m_tmp;
};

} // namespace testing_support
