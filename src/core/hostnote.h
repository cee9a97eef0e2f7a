#pragma once

#include "platform/hostinstalls.h"

#include <QList>
#include <QString>

// What the screen says about the Photoshop found: "This plug-in needs Photoshop <minimum> or
// later. The Photoshop on this computer is <newest found>." when at least one copy was found and
// every one is known to be older than `hostMinVersion`; empty otherwise (none found, one new
// enough, or a version that cannot be compared).
QString hostVersionNote(const QList<InstalledHost>& hosts, const QString& hostMinVersion);
