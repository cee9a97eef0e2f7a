#include "platform/version.h"

#include <QList>

#include <algorithm>
#include <optional>

namespace {

// Every part digits only; leading zeros are allowed (2024.01 is 2024.1).
std::optional<QList<qulonglong>> parts(QStringView text) {
    if (text.isEmpty()) {
        return std::nullopt;
    }
    QList<qulonglong> numbers;
    for (const QStringView part : text.split(u'.')) {
        if (part.isEmpty() || part.size() > 18) {
            return std::nullopt;
        }
        qulonglong number = 0;
        for (const QChar c : part) {
            if (c < u'0' || c > u'9') {
                return std::nullopt;
            }
            number = number * 10 + static_cast<qulonglong>(c.unicode() - u'0');
        }
        numbers.append(number);
    }
    return numbers;
}

} // namespace

std::partial_ordering compareVersions(QStringView left, QStringView right) {
    const std::optional<QList<qulonglong>> a = parts(left);
    const std::optional<QList<qulonglong>> b = parts(right);
    if (!a || !b) {
        return std::partial_ordering::unordered;
    }
    const qsizetype count = std::max(a->size(), b->size());
    for (qsizetype i = 0; i < count; ++i) {
        const qulonglong x = i < a->size() ? a->at(i) : 0;
        const qulonglong y = i < b->size() ? b->at(i) : 0;
        if (x != y) {
            return x < y ? std::partial_ordering::less : std::partial_ordering::greater;
        }
    }
    return std::partial_ordering::equivalent;
}
