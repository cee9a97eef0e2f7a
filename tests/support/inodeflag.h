#pragma once

#include <QString>

#include <optional>
#include <string>

namespace testing_support {

enum class FileLock {
    Immutable,  // no change of any kind: no write, rename, replace or delete
    AppendOnly, // only appending: the content cannot be replaced, nor the entry renamed away
};

// Locks a file or folder through the system's own means for as long as it lives, also against
// its owner: the inode flags FS_IMMUTABLE_FL and FS_APPEND_FL on Linux (root or
// CAP_LINUX_IMMUTABLE), the user flags UF_IMMUTABLE and UF_APPEND on macOS, the read-only
// attribute of a file on Windows. isSet() tells whether it took; failure() says why not, for the
// message of a test that has to skip.
class InodeFlag {
public:
    InodeFlag(QString path, FileLock lock);
    ~InodeFlag();
    InodeFlag(const InodeFlag&) = delete;
    InodeFlag& operator=(const InodeFlag&) = delete;

    bool isSet() const { return m_set; }
    const std::string& failure() const { return m_failure; }

private:
    // Empty when the change took, else why not.
    std::string change(bool on) const;

    QString m_path;
    FileLock m_lock;
    bool m_set = false;
    std::string m_failure;
};

// Makes a folder refuse new entries, also for root (which ignores permission bits): the immutable
// flag for root on Linux, a deny entry in the folder's access list on Windows, the permission
// bits otherwise.
class LockedFolder {
public:
    explicit LockedFolder(QString folder);
    ~LockedFolder() { unlock(); }
    LockedFolder(const LockedFolder&) = delete;
    LockedFolder& operator=(const LockedFolder&) = delete;

    void unlock();
    // True only when a new file really cannot be made in the folder.
    bool effective() const;

private:
    QString m_folder;
    std::optional<InodeFlag> m_immutable;
    bool m_readOnly = false;
    bool m_denied = false;
};

} // namespace testing_support
