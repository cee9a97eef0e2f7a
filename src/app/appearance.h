#pragma once

#include "core/product.h"

#include <QColor>
#include <QPalette>
#include <QString>

#include <qcoro/qcorotask.h>

// The screen is designed as one light surface: a black loading spinner on the window, a white
// label and spinner on an accent button. Native styles ignore a palette's button colour and
// follow the system's dark appearance, which would hide both; so the program draws with Qt's
// Fusion style and this palette on every system, and what the screenshots show is what users see.
inline const QColor kAccentColor = QColor(0x17, 0x4e, 0xa6);
// Fusion lightens and greys a button's colour before it paints it; this one comes out as the
// accent with white text on it at more than 4.5:1.
inline const QColor kAccentButtonColor = QColor(0x0c, 0x36, 0x7e);
inline const QColor kOnAccentColor = QColor(Qt::white);
inline const QColor kLoadingSpinnerColor = QColor(Qt::black);
// Links on the window: the accent, above 7:1 on white.
inline const QColor kLinkColor = kAccentColor;

// Every role of every colour group set, so nothing of the system's palette shows through, not
// even after the system switches between light and dark while the program runs.
QPalette lightPalette();

// Fusion, the light palette and the program's name for title bar, task bar, Dock and screen
// readers. Runs once, right after the QApplication is made and before any window exists.
void setUpApplication();

// The program's icon for its windows and the Dock, set once `drawn` ends (the first frame).
// Decoding it and loading Qt's image format plug-ins to find its reader would hold the first
// frame back by several milliseconds; until then Windows shows the same icon from the
// executable's resources and macOS the bundle's.
QCoro::Task<> setApplicationIcon(QCoro::Task<> drawn);
