#pragma once

#include <QString>

#include <string>

namespace testing_support {

// Makes `link` a symbolic link to `target` (a folder link when `target` is a folder) through
// std::filesystem, never a Windows shortcut. Returns an empty text when the link was made, else
// why not: Windows refuses links to users without developer mode or the privilege, and a test that
// needs one then skips with this text.
std::string makeSymlink(const QString& target, const QString& link);

} // namespace testing_support
