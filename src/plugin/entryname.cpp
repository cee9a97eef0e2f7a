#include "plugin/entryname.h"

#include <QStringList>

#include <algorithm>

namespace {

bool isControl(QChar c) {
    return c.category() == QChar::Other_Control;
}

// Windows maps these to devices whatever follows the first dot and whatever spaces end the base.
bool isReservedDeviceName(const QString& segment) {
    QString base = segment.section(QLatin1Char('.'), 0, 0);
    while (base.endsWith(QLatin1Char(' '))) {
        base.chop(1);
    }
    base = base.toUpper();
    static const QStringList plain{QStringLiteral("CON"),    QStringLiteral("PRN"),
                                   QStringLiteral("AUX"),    QStringLiteral("NUL"),
                                   QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
    if (plain.contains(base)) {
        return true;
    }
    if (base.size() != 4 ||
        !(base.startsWith(QLatin1String("COM")) || base.startsWith(QLatin1String("LPT")))) {
        return false;
    }
    // COM1-9 and LPT1-9, and the superscript digits that Windows also treats as devices.
    const char16_t digit = base.at(3).unicode();
    return (digit >= u'1' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' ||
           digit == u'\u00B3';
}

} // namespace

QString printableEntryName(const QString& name) {
    QString result;
    result.reserve(name.size());
    for (const QChar c : name) {
        if (isControl(c)) {
            result +=
                QStringLiteral("\\x") +
                QString::number(c.unicode(), 16).toUpper().rightJustified(2, QLatin1Char('0'));
        } else {
            result += c;
        }
    }
    return result;
}

std::optional<QString> checkEntryName(const QString& name, HostOs os) {
    const QString shown = printableEntryName(name);
    const auto refuse = [&shown](const QString& why) {
        return std::optional<QString>(QStringLiteral("Entry %1 %2").arg(shown, why));
    };
    const QString outside = QStringLiteral("would be written outside the plugin folder");

    QString slashed = name;
    slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (slashed.startsWith(QLatin1Char('/'))) {
        return refuse(outside);
    }
    if (slashed.size() >= 2 && slashed.at(1) == QLatin1Char(':') && slashed.at(0).unicode() < 128 &&
        slashed.at(0).isLetter()) {
        return refuse(outside);
    }
    const QStringList segments = slashed.split(QLatin1Char('/'));
    if (segments.contains(QStringLiteral(".."))) {
        return refuse(outside);
    }
    if (std::any_of(name.cbegin(), name.cend(), isControl)) {
        return refuse(QStringLiteral("has a control character in its name"));
    }
    if (os != HostOs::Windows) {
        return std::nullopt;
    }

    const QString changed = QStringLiteral("has a name that Windows would change: %1");
    if (slashed.contains(QLatin1Char(':'))) {
        return refuse(changed.arg(QStringLiteral("it contains a colon")));
    }
    for (const QString& segment : segments) {
        // Empty segments are skipped and "." is this folder, as on every other system.
        if (segment.isEmpty() || segment == QLatin1String(".")) {
            continue;
        }
        if (segment.endsWith(QLatin1Char('.')) || segment.endsWith(QLatin1Char(' '))) {
            return refuse(
                changed.arg(QStringLiteral("\"%1\" ends in a dot or a space").arg(segment)));
        }
        if (isReservedDeviceName(segment)) {
            return refuse(changed.arg(QStringLiteral("\"%1\" is a device name").arg(segment)));
        }
    }
    return std::nullopt;
}
