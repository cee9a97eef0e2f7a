#include "support/links.h"

#include "platform/paths.h"

#include <QFileInfo>

#include <filesystem>
#include <system_error>

namespace testing_support {

std::string makeSymlink(const QString& target, const QString& link) {
    std::error_code error;
    if (QFileInfo(target).isDir()) {
        std::filesystem::create_directory_symlink(nativePath(target), nativePath(link), error);
    } else {
        std::filesystem::create_symlink(nativePath(target), nativePath(link), error);
    }
    if (!error) {
        return {};
    }
    std::string why = "this system refused a symbolic link (" + error.message() + ")";
#ifdef Q_OS_WIN
    why += "; Windows makes them only in developer mode or with SeCreateSymbolicLinkPrivilege";
#endif
    return why;
}

} // namespace testing_support
