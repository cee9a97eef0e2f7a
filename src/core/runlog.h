#pragma once

// Writes what support asks first to the log: the program's version and build, the system and its
// version, Qt's version, which system the run acts as, the host folders it uses and the manifest's
// address. A folder that cannot be told is logged with its reason.
void logRunStart();
