#include "support/inodeflag.h"

#include <QFile>

#ifdef __linux__
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace testing_support {

InodeFlag::InodeFlag(QString path, int flag)
    : m_path(std::move(path))
    , m_flag(flag) {
    m_set = change(true);
}

InodeFlag::~InodeFlag() {
    if (m_set) {
        change(false);
    }
}

bool InodeFlag::change(bool on) const {
#ifdef __linux__
    // O_NONBLOCK: the path may be a file or a folder.
    const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | m_flag) : (flags & ~m_flag);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
#else
    Q_UNUSED(on);
    return false;
#endif
}

LockedFolder::LockedFolder(QString folder)
    : m_folder(std::move(folder)) {
#ifdef __linux__
    if (::geteuid() == 0) {
        m_immutable.emplace(m_folder, FS_IMMUTABLE_FL);
        return;
    }
#endif
    m_readOnly = QFile::setPermissions(m_folder, QFile::ReadOwner | QFile::ExeOwner);
}

void LockedFolder::unlock() {
    m_immutable.reset();
    if (m_readOnly) {
        QFile::setPermissions(m_folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_readOnly = false;
    }
}

bool LockedFolder::effective() const {
    if (!m_readOnly && !(m_immutable && m_immutable->isSet())) {
        return false;
    }
    QFile probe(m_folder + "/probe");
    if (probe.open(QIODevice::WriteOnly)) {
        probe.remove();
        return false;
    }
    return true;
}

} // namespace testing_support
