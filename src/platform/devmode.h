#pragma once

#include <QString>

#include <optional>

#ifndef VELMAR_DEVELOPER_MODE
#define VELMAR_DEVELOPER_MODE 0
#endif

inline constexpr bool kDeveloperMode = VELMAR_DEVELOPER_MODE != 0;

// A VELMAR_* override from the environment. Release builds never read one.
std::optional<QString> developerSetting(const char* name);
