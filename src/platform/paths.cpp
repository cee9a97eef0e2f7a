#include "platform/paths.h"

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
    return std::filesystem::path(path.toStdU16String());
}
