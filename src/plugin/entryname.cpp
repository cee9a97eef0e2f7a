#include "plugin/entryname.h"

#include <QStringList>

#include <QHash>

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

// Why Windows cannot hold the name as it stands, or nothing.
std::optional<QString> windowsRefusal(const QString& name) {
    const auto refuse = [&name](const QString& why) {
        return std::optional<QString>(
            QStringLiteral("Entry %1 %2").arg(printableEntryName(name), why));
    };
    QString slashed = name;
    slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString changed = QStringLiteral("has a name that Windows would change: %1");
    if (slashed.contains(QLatin1Char(':'))) {
        return refuse(changed.arg(QStringLiteral("it contains a colon")));
    }
    for (const QChar c : slashed) {
        if (QStringLiteral("<>\"|?*").contains(c)) {
            return refuse(
                QStringLiteral("has a name that Windows refuses: it contains \"%1\"").arg(c));
        }
    }
    for (const QString& segment : slashed.split(QLatin1Char('/'))) {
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

// The entry's place below the plug-in folder as its segments: empty and "." segments dropped.
QStringList placeOf(const QString& name) {
    QString slashed = name;
    slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QStringList segments = slashed.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    segments.removeAll(QStringLiteral("."));
    return segments;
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
    return windowsRefusal(name);
}

bool foldersIgnoreCase(HostOs os) {
    return os == HostOs::Windows || os == HostOs::MacOS;
}

std::optional<QString> checkEntryNamesTogether(const QStringList& names, HostOs os) {
    if (os == HostOs::Windows) {
        for (const QString& name : names) {
            if (std::optional<QString> refusal = windowsRefusal(name)) {
                return refusal;
            }
        }
    }
    if (!foldersIgnoreCase(os)) {
        return std::nullopt;
    }
    const auto key = [os](const QString& place) {
        // APFS also compares names in one Unicode normalisation form; NTFS compares code units.
        return (os == HostOs::MacOS ? place.normalized(QString::NormalizationForm_C) : place)
            .toCaseFolded();
    };
    struct Seen {
        QString place; // as the entry spells it
        QString entry;
    };
    QHash<QString, Seen> files;   // every entry's own place
    QHash<QString, Seen> folders; // the folders above each entry
    // `one` was seen first at `onePlace`; `other` needs `otherPlace`, spelt differently.
    const auto collision = [](const Seen& one, const QString& other, const QString& otherPlace) {
        const QString first = printableEntryName(one.entry);
        const QString second = printableEntryName(other);
        if (placeOf(one.entry).join(QLatin1Char('/')) == one.place &&
            placeOf(other).join(QLatin1Char('/')) == otherPlace &&
            one.place.toCaseFolded() == otherPlace.toCaseFolded()) {
            return std::optional<QString>(
                QStringLiteral("Entries %1 and %2 differ only in case, which this system's "
                               "folders do not tell apart")
                    .arg(first, second));
        }
        return std::optional<QString>(
            QStringLiteral("Entries %1 and %2 clash: this system's folders take \"%3\" and "
                           "\"%4\" for one name")
                .arg(first, second, printableEntryName(one.place), printableEntryName(otherPlace)));
    };
    // Entries against what another entry of a different spelling put at the same place: one
    // file over another, or a file where a folder must go. Folders that differ only in case
    // merge into one, which loses nothing.
    const auto clash = [](const QHash<QString, Seen>& seen, const QString& placeKey,
                          const QString& place) -> const Seen* {
        const auto it = seen.constFind(placeKey);
        return it != seen.cend() && it->place != place ? &*it : nullptr;
    };
    for (const QString& name : names) {
        const QStringList segments = placeOf(name);
        if (segments.isEmpty()) {
            continue;
        }
        const bool isFolder = name.endsWith(QLatin1Char('/'));
        const QString place = segments.join(QLatin1Char('/'));
        const QString placeKey = key(place);
        const Seen* other = clash(files, placeKey, place);
        if (!other && !isFolder) {
            other = clash(folders, placeKey, place);
        }
        if (other) {
            return collision(*other, name, place);
        }
        (isFolder ? folders : files).insert(placeKey, {place, name});
        for (qsizetype depth = 1; depth < segments.size(); ++depth) {
            const QString folder = segments.mid(0, depth).join(QLatin1Char('/'));
            const QString folderKey = key(folder);
            if (const Seen* file = clash(files, folderKey, folder)) {
                return collision(*file, name, folder);
            }
            if (!folders.contains(folderKey)) {
                folders.insert(folderKey, {folder, name});
            }
        }
    }
    return std::nullopt;
}
