#include "platform/hostinstalls.h"

#include <QDir>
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

// The version a Photoshop copy states of itself: Windows executables' version resource, macOS
// bundles' Info.plist.

namespace {

// Info.plist files are a few kilobytes; anything this large is not one.
constexpr qint64 kMaxPlistBytes = 1024 * 1024;
constexpr quint32 kFixedFileInfoSignature = 0xFEEF04BD;

const QString kVersionKey = QStringLiteral("CFBundleShortVersionString");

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

} // namespace

HostVersion executableVersion(const QString& path) {
    try {
#if defined(Q_OS_WIN)
        const std::wstring file = QDir::toNativeSeparators(path).toStdWString();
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
