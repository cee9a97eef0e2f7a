#include "platform/paths.h"

#include <QDir>
#include <QFileInfo>

#include <vector>

namespace {
bool isSeparator(HostOs style, QChar c) {
    // Windows accepts both slashes, so a part that ends in either already ends in a separator.
    return c == QLatin1Char('/') || (style == HostOs::Windows && c == QLatin1Char('\\'));
}

bool isRoot(HostOs style, const QString& path) {
    if (path.size() == 1) {
        return isSeparator(style, path.front());
    }
    return style == HostOs::Windows && path.size() == 3 && path.at(0).isLetter() &&
           path.at(1) == QLatin1Char(':') && isSeparator(style, path.at(2));
}
} // namespace

QChar pathSeparator(HostOs os) {
    return os == HostOs::Windows ? QLatin1Char('\\') : QLatin1Char('/');
}

QString joinPath(HostOs style, const QStringList& parts) {
    QString result;
    for (const QString& part : parts) {
        if (part.isEmpty()) {
            continue;
        }
        if (!result.isEmpty() && !isSeparator(style, result.back())) {
            result += pathSeparator(style);
        }
        result += part;
    }
    while (result.size() > 1 && isSeparator(style, result.back()) && !isRoot(style, result)) {
        result.chop(1);
    }
    return result;
}

QString joinPath(const QStringList& parts) {
    return joinPath(hostSystem().os, parts);
}

std::filesystem::path nativePath(const QString& path) {
#if defined(Q_OS_WIN)
    // Below this a folder still has room for an 8.3 name inside MAX_PATH; shorter paths keep
    // their plain form, as every Windows call has always taken it.
    constexpr qsizetype kPlainPathLimit = 248;
    if (path.size() >= kPlainPathLimit) {
        const QString absolute =
            QDir::isRelativePath(path) ? QFileInfo(path).absoluteFilePath() : path;
        return std::filesystem::path(extendedLengthPath(absolute).toStdU16String());
    }
#endif
    return std::filesystem::path(path.toStdU16String());
}

QString extendedLengthPath(const QString& path) {
    const auto unchanged = [&path] { return path; };
    if (path.startsWith(QLatin1String("\\\\?\\")) || path.startsWith(QLatin1String("\\\\.\\")) ||
        path.startsWith(QLatin1String("\\??\\"))) {
        return unchanged();
    }
    QString text = path;
    text.replace(QLatin1Char('/'), QLatin1Char('\\'));

    QString root;
    QString rest;
    if (text.size() >= 3 && text.at(0).unicode() < 128 && text.at(0).isLetter() &&
        text.at(1) == QLatin1Char(':') && text.at(2) == QLatin1Char('\\')) {
        root = text.left(2);
        rest = text.mid(3);
    } else if (text.startsWith(QLatin1String("\\\\"))) {
        const QStringList parts = text.mid(2).split(QLatin1Char('\\'));
        if (parts.size() < 2 || parts.at(0).isEmpty() || parts.at(1).isEmpty()) {
            return unchanged();
        }
        root = QStringLiteral("UNC\\%1\\%2").arg(parts.at(0), parts.at(1));
        rest = parts.mid(2).join(QLatin1Char('\\'));
    } else {
        return unchanged();
    }

    QStringList segments;
    for (const QString& segment : rest.split(QLatin1Char('\\'), Qt::SkipEmptyParts)) {
        if (segment == QLatin1String(".")) {
            continue;
        }
        if (segment == QLatin1String("..")) {
            if (!segments.isEmpty()) {
                segments.removeLast();
            }
            continue;
        }
        segments.append(segment);
    }
    return QStringLiteral("\\\\?\\") + root + QLatin1Char('\\') + segments.join(QLatin1Char('\\'));
}

void createFolders(const QString& path, std::error_code& error) {
    error.clear();
    if (std::filesystem::is_directory(nativePath(path), error)) {
        return;
    }
    // Up to the first folder that is there; what stands in the way is left for the creation
    // below to report.
    std::vector<std::filesystem::path> missing{std::filesystem::path(path.toStdU16String())};
    for (;;) {
        const std::filesystem::path parent = missing.back().parent_path();
        if (parent.empty() || parent == missing.back()) {
            break;
        }
        std::error_code ignored;
        const auto type = std::filesystem::status(
                              nativePath(QString::fromStdU16String(parent.u16string())), ignored)
                              .type();
        if (type != std::filesystem::file_type::not_found) {
            break;
        }
        missing.push_back(parent);
    }
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        const std::filesystem::path native =
            nativePath(QString::fromStdU16String(folder->u16string()));
        std::filesystem::create_directory(native, error);
        if (error) {
            // Made meanwhile by someone else is as good as made here.
            std::error_code check;
            if (!std::filesystem::is_directory(native, check)) {
                return;
            }
            error.clear();
        }
    }
    // Some libraries report a file standing at the last name as "already there".
    std::error_code check;
    if (!std::filesystem::is_directory(nativePath(path), check)) {
        error = std::make_error_code(std::errc::not_a_directory);
    }
}
