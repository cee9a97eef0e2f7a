#pragma once

#include <QStringView>

#include <compare>

// Release and host versions as dotted numbers: 1.10.0 comes after 1.9.0 and missing parts count
// as 0 (1.2 equals 1.2.0). A part that is not a plain number, or an empty text, makes the two
// unordered: nothing is then said to be newer or older.
std::partial_ordering compareVersions(QStringView left, QStringView right);
