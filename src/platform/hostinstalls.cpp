#include "platform/hostinstalls.h"

#include "platform/devmode.h"
#include "platform/hostprocess.h"
#include "platform/logging.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <exception>
#include <optional>

#if defined(Q_OS_WIN)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <vector>
#elif defined(Q_OS_MACOS)
#include <CoreFoundation/CoreFoundation.h>
#endif

#if !defined(Q_OS_MACOS) && QT_CONFIG(xmlstreamreader)
#include <QXmlStreamReader>
#endif

#if !defined(Q_OS_WIN)
#include <QtEndian>
#endif

namespace {

// Info.plist files are a few kilobytes; anything this large is not one.
constexpr qint64 kMaxPlistBytes = 1024 * 1024;
constexpr quint32 kFixedFileInfoSignature = 0xFEEF04BD;

const QString kVersionKey = QStringLiteral("CFBundleShortVersionString");
const QString kAppPathsKey =
    QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths");

HostVersion failed(const QString& problem) {
    return HostVersion{QString(), QString(), problem};
}

HostVersion versionText(const QString& text) {
    const QString version = text.trimmed();
    if (version.isEmpty()) {
        return failed(QStringLiteral("%1 is empty").arg(kVersionKey));
    }
    return HostVersion{version, kVersionKey, QString()};
}

HostVersion fromFixedInfo(quint32 versionMs, quint32 versionLs) {
    const quint32 major = versionMs >> 16;
    const quint32 minor = versionMs & 0xFFFF;
    const quint32 patch = versionLs >> 16;
    const quint32 build = versionLs & 0xFFFF;
    return HostVersion{
        QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(patch),
        QStringLiteral("file version %1.%2.%3.%4").arg(major).arg(minor).arg(patch).arg(build),
        QString()};
}

#if !defined(Q_OS_WIN)
// A developer build acting as Windows reads the resource section itself: the DOS and PE headers
// lead to the section table, the section ".rsrc" holds the resource tree, and its RT_VERSION leaf
// starts with VS_VERSIONINFO, whose VS_FIXEDFILEINFO follows the key "VS_VERSION_INFO".
class PeFile {
public:
    explicit PeFile(const QString& path)
        : m_file(path) {}

    HostVersion version() {
        if (!m_file.open(QIODevice::ReadOnly)) {
            return failed(m_file.errorString());
        }
        const std::optional<quint32> peOffset = u32(0x3C);
        if (bytes(0, 2) != "MZ" || !peOffset || bytes(*peOffset, 4) != QByteArray("PE\0\0", 4)) {
            return failed(QStringLiteral("not a Windows executable"));
        }
        const qint64 coff = qint64(*peOffset) + 4;
        const std::optional<quint16> sectionCount = u16(coff + 2);
        const std::optional<quint16> optionalSize = u16(coff + 16);
        if (!sectionCount || !optionalSize) {
            return failed(QStringLiteral("the executable's header is cut short"));
        }
        const qint64 table = coff + 20 + *optionalSize;
        for (quint16 i = 0; i < *sectionCount; ++i) {
            const qint64 header = table + qint64(i) * 40;
            const QByteArray name = bytes(header, 8);
            if (name.size() != 8) {
                break;
            }
            if (name.left(qstrnlen(name.constData(), 8)) == ".rsrc") {
                const auto virtualAddress = u32(header + 12);
                const auto rawSize = u32(header + 16);
                const auto rawOffset = u32(header + 20);
                if (!virtualAddress || !rawSize || !rawOffset) {
                    break;
                }
                m_sectionAddress = *virtualAddress;
                m_sectionOffset = *rawOffset;
                m_sectionSize = *rawSize;
                return fromResources();
            }
        }
        return failed(QStringLiteral("no resource section"));
    }

private:
    HostVersion fromResources() {
        // Type RT_VERSION (16), then the first name, then the first language.
        std::optional<quint32> entry = child(0, 16);
        for (int level = 0; entry && level < 2; ++level) {
            if (!(*entry & 0x80000000u)) {
                return failed(QStringLiteral("a malformed resource tree"));
            }
            entry = child(*entry & 0x7FFFFFFFu, std::nullopt);
        }
        if (!entry) {
            return failed(QStringLiteral("no version resource"));
        }
        if (*entry & 0x80000000u) {
            return failed(QStringLiteral("a malformed resource tree"));
        }
        const auto dataAddress = u32(m_sectionOffset + *entry);
        const auto dataSize = u32(m_sectionOffset + *entry + 4);
        if (!dataAddress || !dataSize || *dataAddress < m_sectionAddress) {
            return failed(QStringLiteral("a malformed resource tree"));
        }
        // The fixed part follows a 6-byte header and the key, padded to 4 bytes: within 92 bytes.
        const QByteArray block = bytes(m_sectionOffset + (*dataAddress - m_sectionAddress),
                                       qMin<quint32>(*dataSize, 92));
        for (qsizetype at = 0; at + 16 <= block.size(); at += 4) {
            if (qFromLittleEndian<quint32>(block.constData() + at) == kFixedFileInfoSignature) {
                return fromFixedInfo(qFromLittleEndian<quint32>(block.constData() + at + 8),
                                     qFromLittleEndian<quint32>(block.constData() + at + 12));
            }
        }
        return failed(QStringLiteral("no fixed file version in the version resource"));
    }

    // The entry of the resource directory at `directory` (an offset in the section) with the
    // given id, or its first entry when none is asked for.
    std::optional<quint32> child(quint32 directory, std::optional<quint32> id) {
        const qint64 at = m_sectionOffset + directory;
        const auto named = u16(at + 12);
        const auto numbered = u16(at + 14);
        if (!named || !numbered || directory >= m_sectionSize) {
            return std::nullopt;
        }
        const int count = *named + *numbered;
        for (int i = 0; i < count; ++i) {
            const auto name = u32(at + 16 + qint64(i) * 8);
            const auto offset = u32(at + 16 + qint64(i) * 8 + 4);
            if (!name || !offset) {
                return std::nullopt;
            }
            if (!id || *name == *id) {
                return offset;
            }
        }
        return std::nullopt;
    }

    QByteArray bytes(qint64 offset, qint64 count) {
        if (offset < 0 || !m_file.seek(offset)) {
            return {};
        }
        return m_file.read(count);
    }
    std::optional<quint16> u16(qint64 offset) {
        const QByteArray b = bytes(offset, 2);
        return b.size() == 2 ? std::optional<quint16>(qFromLittleEndian<quint16>(b.constData()))
                             : std::nullopt;
    }
    std::optional<quint32> u32(qint64 offset) {
        const QByteArray b = bytes(offset, 4);
        return b.size() == 4 ? std::optional<quint32>(qFromLittleEndian<quint32>(b.constData()))
                             : std::nullopt;
    }

    QFile m_file;
    quint32 m_sectionAddress = 0;
    qint64 m_sectionOffset = 0;
    quint32 m_sectionSize = 0;
};
#endif

#if defined(Q_OS_WIN)
std::wstring wide(const QString& text) {
    return text.toStdWString();
}

// The default value of <hive>\<key>\Photoshop.exe in the 64-bit view, expanded; empty when
// there is none.
QString registeredPath(HKEY hive, const QString& key) {
    HKEY opened = nullptr;
    const std::wstring subkey = wide(key + QStringLiteral("\\Photoshop.exe"));
    if (RegOpenKeyExW(hive, subkey.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &opened) !=
        ERROR_SUCCESS) {
        return {};
    }
    // Read as stored, then expanded when its type says so.
    DWORD type = 0;
    DWORD size = 0;
    QString value;
    if (RegQueryValueExW(opened, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0 && size < 65536) {
        // One more character than asked for: a stored value need not end with its NUL.
        std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
        DWORD filled = size;
        if (RegQueryValueExW(opened, nullptr, nullptr, &type,
                             reinterpret_cast<BYTE*>(buffer.data()), &filled) == ERROR_SUCCESS) {
            value = QString::fromWCharArray(buffer.data());
        }
    }
    if (type == REG_EXPAND_SZ && !value.isEmpty()) {
        const std::wstring raw = wide(value);
        const DWORD needed = ExpandEnvironmentStringsW(raw.c_str(), nullptr, 0);
        std::vector<wchar_t> expanded(needed > 0 ? needed : 1, L'\0');
        if (needed > 0 && ExpandEnvironmentStringsW(raw.c_str(), expanded.data(), needed) > 0) {
            value = QString::fromWCharArray(expanded.data());
        }
    }
    RegCloseKey(opened);
    value = value.trimmed();
    // Some installers quote the path.
    if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) &&
        value.endsWith(QLatin1Char('"'))) {
        value = value.mid(1, value.size() - 2);
    }
    return value;
}
#endif

#if !defined(Q_OS_MACOS)
// Outside macOS only the XML form is read, which is what Qt can parse: the top dictionary's
// string under CFBundleShortVersionString.
HostVersion xmlPlistVersion(const QByteArray& content) {
    if (content.startsWith("bplist")) {
        return failed(QStringLiteral("a binary property list, which only macOS reads"));
    }
#if !QT_CONFIG(xmlstreamreader)
    return failed(QStringLiteral("this build of Qt reads no XML"));
#else
    QXmlStreamReader xml(content);
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("plist") ||
        !xml.readNextStartElement() || xml.name() != QLatin1String("dict")) {
        return failed(xml.hasError() ? xml.errorString()
                                     : QStringLiteral("not a property list with a dictionary"));
    }
    bool wanted = false;
    while (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("key")) {
            wanted = xml.readElementText() == kVersionKey;
            continue;
        }
        if (wanted) {
            if (xml.name() != QLatin1String("string")) {
                return failed(QStringLiteral("%1 is not text").arg(kVersionKey));
            }
            const QString text = xml.readElementText();
            if (xml.hasError()) {
                break;
            }
            return versionText(text);
        }
        xml.skipCurrentElement();
    }
    return failed(xml.hasError() ? xml.errorString() : QStringLiteral("no %1").arg(kVersionKey));
#endif
}
#else
QString cfText(CFStringRef text) {
    return text ? QString::fromCFString(text) : QString();
}

HostVersion cfPlistVersion(const QByteArray& content) {
    CFDataRef data =
        CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(content.constData()),
                     static_cast<CFIndex>(content.size()));
    if (!data) {
        return failed(QStringLiteral("out of memory"));
    }
    CFErrorRef error = nullptr;
    CFPropertyListRef list = CFPropertyListCreateWithData(
        kCFAllocatorDefault, data, kCFPropertyListImmutable, nullptr, &error);
    CFRelease(data);
    if (!list) {
        QString why = QStringLiteral("not a property list");
        if (error) {
            CFStringRef description = CFErrorCopyDescription(error);
            why = cfText(description);
            if (description) {
                CFRelease(description);
            }
            CFRelease(error);
        }
        return failed(why);
    }
    HostVersion result = failed(QStringLiteral("no %1").arg(kVersionKey));
    if (CFGetTypeID(list) != CFDictionaryGetTypeID()) {
        result = failed(QStringLiteral("not a property list with a dictionary"));
    } else {
        const CFStringRef key = kVersionKey.toCFString();
        const void* value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(list), key);
        CFRelease(key);
        if (value && CFGetTypeID(value) == CFStringGetTypeID()) {
            result = versionText(cfText(static_cast<CFStringRef>(value)));
        } else if (value) {
            result = failed(QStringLiteral("%1 is not text").arg(kVersionKey));
        }
    }
    CFRelease(list);
    return result;
}
#endif

// Collects copies once each: the same file seen by two places is one copy.
class Finds {
public:
    explicit Finds(HostOs os)
        : m_os(os) {}

    void add(const QString& path, const QString& by) {
        const QString key = identity(path);
        for (InstalledHost& host : m_hosts) {
            if (identity(host.path) == key) {
                if (!host.foundBy.contains(by)) {
                    host.foundBy.append(by);
                }
                return;
            }
        }
        InstalledHost host;
        host.path = path;
        host.foundBy = {by};
        host.version = m_os == HostOs::Windows ? executableVersion(path) : bundleVersion(path);
        m_hosts.append(host);
    }
    void addUnnamed(const QString& by, const QString& problem) {
        InstalledHost host;
        host.foundBy = {by};
        host.version = failed(problem);
        m_hosts.append(host);
    }
    QList<InstalledHost> hosts() const { return m_hosts; }

private:
    QString identity(const QString& path) const {
        const QFileInfo info(path);
        const QString canonical = info.canonicalFilePath();
        // Both systems' usual file systems ignore case.
        return (canonical.isEmpty() ? info.absoluteFilePath() : canonical).toCaseFolded();
    }

    HostOs m_os;
    QList<InstalledHost> m_hosts;
};

QString shown(const QString& path) {
    return QDir::toNativeSeparators(path);
}

QString nonEmpty(const HostSystem& system, const char* name) {
    return system.env(QLatin1String(name)).value_or(QString());
}

QString developerOverride(const HostSystem& system, const char* name, const QString& otherwise) {
    if constexpr (!kDeveloperMode) {
        Q_UNUSED(system);
        Q_UNUSED(name);
        return otherwise;
    } else {
        const QString value = nonEmpty(system, name);
        return value.isEmpty() ? otherwise : value;
    }
}

void searchWindows(const HostSearchPlaces& places, Finds& finds, QStringList& lookedAt) {
    const QString& appPaths = places.appPathsKey;
#if defined(Q_OS_WIN)
    const std::pair<HKEY, const char*> hives[] = {{HKEY_LOCAL_MACHINE, "HKLM"},
                                                  {HKEY_CURRENT_USER, "HKCU"}};
    for (const auto& [hive, hiveName] : hives) {
        const QString place = QStringLiteral("App Paths (%1)").arg(QLatin1String(hiveName));
        const QString registered = registeredPath(hive, appPaths);
        if (registered.isEmpty()) {
            lookedAt.append(place + QStringLiteral(": no registration"));
        } else if (!isHostExecutable(registered, HostOs::Windows) ||
                   !QFileInfo(registered).isFile()) {
            lookedAt.append(place + QStringLiteral(": %1, not Photoshop's file").arg(registered));
        } else {
            lookedAt.append(place + QStringLiteral(": %1").arg(registered));
            finds.add(registered, place);
        }
    }
#else
    lookedAt.append(QStringLiteral("App Paths: no registry on this system (%1)").arg(appPaths));
#endif
    if (places.programFiles.isEmpty()) {
        lookedAt.append(QStringLiteral("Program Files: %ProgramFiles% is not set"));
        return;
    }
    const QDir adobe(QDir(places.programFiles).filePath(QStringLiteral("Adobe")));
    int candidates = 0;
    for (const QFileInfo& folder :
         adobe.entryInfoList({QStringLiteral("Adobe Photoshop *")},
                             QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name)) {
        if (isElementsFolderName(folder.fileName())) {
            continue;
        }
        ++candidates;
        const QString executable =
            QDir(folder.filePath()).filePath(QStringLiteral("Photoshop.exe"));
        if (QFileInfo(executable).isFile()) {
            finds.add(executable, QStringLiteral("Program Files"));
        }
    }
    lookedAt.append(QStringLiteral("%1 (%2 Photoshop folder(s))")
                        .arg(shown(adobe.filePath(QStringLiteral("Adobe Photoshop *"))))
                        .arg(candidates));
}

void searchMacOS(const HostSearchPlaces& places, Finds& finds, QStringList& lookedAt) {
    QList<std::pair<QString, QString>> roots{{places.applications, QStringLiteral("Applications")}};
    if (!places.home.isEmpty()) {
        roots.append({QDir(places.home).filePath(QStringLiteral("Applications")),
                      QStringLiteral("~/Applications")});
    } else {
        lookedAt.append(QStringLiteral("~/Applications: HOME is not set"));
    }
    for (const auto& [root, place] : roots) {
        int folders = 0;
        // One folder down, as Photoshop installs itself; an application's own bundle is no
        // folder to look into.
        for (const QFileInfo& folder :
             QDir(root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
            if (folder.fileName().endsWith(QLatin1String(".app"), Qt::CaseInsensitive)) {
                continue;
            }
            ++folders;
            for (const QFileInfo& bundle :
                 QDir(folder.filePath())
                     .entryInfoList({QStringLiteral("Adobe Photoshop*")},
                                    QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
                if (isHostBundleName(bundle.fileName())) {
                    finds.add(bundle.filePath(), place);
                }
            }
        }
        lookedAt.append(
            QStringLiteral("%1 (%2 folder(s))")
                .arg(shown(QDir(root).filePath(QStringLiteral("*/Adobe Photoshop*.app"))))
                .arg(folders));
    }
}

// The bundle an executable inside it belongs to.
QString bundleOf(const QString& executable) {
    const QStringList parts = executable.split(QLatin1Char('/'));
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (isHostBundleName(parts[i])) {
            return parts.mid(0, i + 1).join(QLatin1Char('/'));
        }
    }
    return {};
}

} // namespace

HostVersion executableVersion(const QString& path) {
    try {
#if defined(Q_OS_WIN)
        const std::wstring file = wide(QDir::toNativeSeparators(path));
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
        if (size == 0) {
            return failed(QStringLiteral("no version resource (error %1)").arg(GetLastError()));
        }
        std::vector<char> data(size);
        if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data())) {
            return failed(
                QStringLiteral("version resource unreadable (error %1)").arg(GetLastError()));
        }
        void* fixed = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(data.data(), L"\\", &fixed, &length) || !fixed ||
            length < sizeof(VS_FIXEDFILEINFO)) {
            return failed(QStringLiteral("no fixed file version in the version resource"));
        }
        const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
        if (info->dwSignature != kFixedFileInfoSignature) {
            return failed(QStringLiteral("no fixed file version in the version resource"));
        }
        return fromFixedInfo(info->dwFileVersionMS, info->dwFileVersionLS);
#else
        return PeFile(path).version();
#endif
    } catch (const std::exception& error) {
        return failed(QString::fromLocal8Bit(error.what()));
    }
}

HostVersion bundleVersion(const QString& bundle) {
    try {
        const QString path = QDir(bundle).filePath(QStringLiteral("Contents/Info.plist"));
        // A plain file only: reading a pipe put there would wait for ever.
        if (QFileInfo(path).exists() && !QFileInfo(path).isFile()) {
            return failed(QStringLiteral("Contents/Info.plist is not a file"));
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            return failed(QStringLiteral("Contents/Info.plist: %1").arg(file.errorString()));
        }
        if (file.size() > kMaxPlistBytes) {
            return failed(QStringLiteral("Contents/Info.plist is larger than 1 MiB"));
        }
        const QByteArray content = file.read(kMaxPlistBytes);
#if defined(Q_OS_MACOS)
        return cfPlistVersion(content);
#else
        return xmlPlistVersion(content);
#endif
    } catch (const std::exception& error) {
        return failed(QString::fromLocal8Bit(error.what()));
    }
}

HostSearchPlaces hostSearchPlaces(const HostSystem& system) {
    HostSearchPlaces places;
    places.os = system.os;
    switch (system.os) {
    case HostOs::Windows:
        places.appPathsKey = developerOverride(system, "VELMAR_APP_PATHS_KEY", kAppPathsKey);
        places.programFiles = nonEmpty(system, "ProgramFiles");
        break;
    case HostOs::MacOS:
        places.applications =
            developerOverride(system, "VELMAR_APPLICATIONS", QStringLiteral("/Applications"));
        places.home = nonEmpty(system, "HOME");
        break;
    case HostOs::Other:
        break;
    }
    return places;
}

HostSearch findInstalledHosts(const HostSearchPlaces& places) {
    QElapsedTimer clock;
    clock.start();
    HostSearch search;
    Finds finds(places.os);
    try {
        switch (places.os) {
        case HostOs::Windows:
            searchWindows(places, finds, search.lookedAt);
            break;
        case HostOs::MacOS:
            searchMacOS(places, finds, search.lookedAt);
            break;
        case HostOs::Other:
            search.lookedAt.append(
                QStringLiteral("nowhere: no Photoshop on %1").arg(hostOsName(places.os)));
            break;
        }
        if (places.os != HostOs::Other) {
            const RunningHost running = findRunningHost(places.os);
            if (!running.running) {
                search.lookedAt.append(
                    QStringLiteral("running: none in %1 process(es)").arg(running.processes));
            } else if (running.executable.isEmpty()) {
                search.lookedAt.append(QStringLiteral("running: Photoshop.exe, folder unknown"));
                finds.addUnnamed(QStringLiteral("running"),
                                 QStringLiteral("the system does not name its folder"));
            } else {
                const QString path = places.os == HostOs::Windows ? running.executable
                                                                  : bundleOf(running.executable);
                search.lookedAt.append(QStringLiteral("running: %1").arg(shown(path)));
                finds.add(path, QStringLiteral("running"));
            }
        }
    } catch (const std::exception& error) {
        // Whatever was found so far stands; the rest is simply not found.
        search.lookedAt.append(
            QStringLiteral("stopped: %1").arg(QString::fromLocal8Bit(error.what())));
    }
    search.hosts = finds.hosts();
    search.milliseconds = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    return search;
}

void logHostSearch(const HostSearch& search) {
    qCInfo(lcMain).noquote() << QStringLiteral("Looked for Photoshop: %1")
                                    .arg(search.lookedAt.join(QStringLiteral("; ")));
    for (const InstalledHost& host : search.hosts) {
        const QString where =
            host.path.isEmpty() ? QStringLiteral("Photoshop.exe") : shown(host.path);
        const QString by = host.foundBy.join(QStringLiteral(", "));
        if (host.version.problem.isEmpty()) {
            qCInfo(lcMain).noquote()
                << QStringLiteral("Photoshop %1 (%2) at %3, found by %4")
                       .arg(host.version.version, host.version.detail, where, by);
        } else {
            qCInfo(lcMain).noquote()
                << QStringLiteral("Photoshop of unknown version at %1, found by %2: %3")
                       .arg(where, by, host.version.problem);
        }
    }
    qCInfo(lcMain).noquote() << QStringLiteral("%1 Photoshop(s) found in %2 ms")
                                    .arg(search.hosts.size())
                                    .arg(search.milliseconds, 0, 'f', 1);
}
