#include "support/inodeflag.h"

#include "support/wine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cerrno>
#include <cstring>

#if defined(Q_OS_LINUX)
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#elif defined(Q_OS_MACOS)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace testing_support {

namespace {

const char* lockName(FileLock lock) {
    return lock == FileLock::Immutable ? "immutable" : "append-only";
}

#ifdef Q_OS_WIN
// Everyone, by its well-known SID, so the entry does not depend on the system's language.
const QString kEveryone = QStringLiteral("*S-1-1-0");

bool runIcacls(const QStringList& arguments) {
    QProcess icacls;
    icacls.start(QStringLiteral("icacls"), arguments);
    return icacls.waitForFinished(30000) && icacls.exitStatus() == QProcess::NormalExit &&
           icacls.exitCode() == 0;
}
#endif

} // namespace

InodeFlag::InodeFlag(QString path, FileLock lock)
    : m_path(std::move(path))
    , m_lock(lock) {
    m_failure = change(true);
    m_set = m_failure.empty();
}

InodeFlag::~InodeFlag() {
    if (m_set) {
        change(false);
    }
}

std::string InodeFlag::change(bool on) const {
    const std::string what = std::string("the ") + lockName(m_lock) + " flag";
#if defined(Q_OS_LINUX)
    // O_NONBLOCK: the path may be a file or a folder.
    const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        return "cannot open " + m_path.toStdString() + ": " + std::strerror(errno);
    }
    const int bit = m_lock == FileLock::Immutable ? FS_IMMUTABLE_FL : FS_APPEND_FL;
    int flags = 0;
    std::string failure;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        failure = "this file system has no inode flags (" + std::string(std::strerror(errno)) + ")";
    } else {
        flags = on ? (flags | bit) : (flags & ~bit);
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
            failure = errno == EPERM
                          ? what + " needs root or the capability CAP_LINUX_IMMUTABLE"
                          : "cannot set " + what + ": " + std::string(std::strerror(errno));
        }
    }
    ::close(fd);
    return failure;
#elif defined(Q_OS_MACOS)
    struct stat info {};
    const QByteArray path = QFile::encodeName(m_path);
    if (::stat(path.constData(), &info) != 0) {
        return "cannot read the flags of " + m_path.toStdString() + ": " + std::strerror(errno);
    }
    const unsigned bit = m_lock == FileLock::Immutable ? UF_IMMUTABLE : UF_APPEND;
    const unsigned flags = on ? (info.st_flags | bit) : (info.st_flags & ~bit);
    if (::chflags(path.constData(), flags) != 0) {
        return "cannot set " + what + ": " + std::strerror(errno);
    }
    return {};
#elif defined(Q_OS_WIN)
    if (m_lock != FileLock::Immutable) {
        return "Windows has no append-only files";
    }
    if (QFileInfo(m_path).isDir()) {
        return "the read-only attribute of a folder does not stop changes inside it on Windows";
    }
    if (testing_support::underWine()) {
        return "Wine keeps the read-only attribute as a permission, which a rename over the file "
               "ignores, where Windows refuses it";
    }
    // The read-only attribute: the file can be neither written nor replaced nor deleted.
    const QFile::Permissions writable = QFile::WriteOwner | QFile::WriteUser;
    const QFile::Permissions now = QFile::permissions(m_path);
    if (!QFile::setPermissions(m_path, on ? (now & ~writable) : (now | writable))) {
        return "cannot change the read-only attribute of " + m_path.toStdString();
    }
    return {};
#else
    Q_UNUSED(on);
    return "this system has no file flags the tests know";
#endif
}

LockedFolder::LockedFolder(QString folder)
    : m_folder(std::move(folder)) {
#if defined(Q_OS_LINUX)
    if (::geteuid() == 0) {
        m_immutable.emplace(m_folder, FileLock::Immutable);
        return;
    }
#elif defined(Q_OS_WIN)
    // Permission bits mean nothing to a Windows folder; an access list entry denies new entries
    // (write data, append data, attributes) on the folder itself, not inside its files.
    m_denied = runIcacls({QDir::toNativeSeparators(m_folder), QStringLiteral("/deny"),
                          kEveryone + QStringLiteral(":(W)")});
    return;
#endif
    m_readOnly = QFile::setPermissions(m_folder, QFile::ReadOwner | QFile::ExeOwner);
}

void LockedFolder::unlock() {
    m_immutable.reset();
    if (m_readOnly) {
        QFile::setPermissions(m_folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_readOnly = false;
    }
#ifdef Q_OS_WIN
    if (m_denied) {
        runIcacls({QDir::toNativeSeparators(m_folder), QStringLiteral("/remove:d"), kEveryone});
        m_denied = false;
    }
#endif
}

bool LockedFolder::effective() const {
    if (!m_readOnly && !m_denied && !(m_immutable && m_immutable->isSet())) {
        return false;
    }
    QFile probe(m_folder + "/probe");
    if (probe.open(QIODevice::WriteOnly)) {
        probe.close();
        probe.remove();
        return false;
    }
    return true;
}

} // namespace testing_support
