#pragma once

#include <QString>

// The program's name for title bar, task bar, Dock, screen readers, the command line's texts
// and the credential store.
inline const QString kAppDisplayName = QStringLiteral("Velmar Assistant");
