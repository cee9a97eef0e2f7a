#pragma once

#include <QString>

#include <optional>

namespace testing_support {

// Sets an inode flag (FS_IMMUTABLE_FL, FS_APPEND_FL from <linux/fs.h>) that stops even root, and
// clears it again. Needs root and a file system with inode flags; isSet() tells whether it took.
class InodeFlag {
public:
    InodeFlag(QString path, int flag);
    ~InodeFlag();
    InodeFlag(const InodeFlag&) = delete;
    InodeFlag& operator=(const InodeFlag&) = delete;

    bool isSet() const { return m_set; }

private:
    bool change(bool on) const;

    QString m_path;
    int m_flag;
    bool m_set = false;
};

// Makes a folder refuse new entries, also for root (which ignores permission bits): the
// immutable flag for root, the permission bits otherwise.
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
};

} // namespace testing_support
