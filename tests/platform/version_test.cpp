#include "platform/version.h"

#include <QString>

#include <gtest/gtest.h>

#include <compare>
#include <ostream>
#include <string>

namespace {

enum class Order { Less, Same, Greater, Unordered };

struct VersionCase {
    const char* name;
    const char* left;
    const char* right;
    Order order;
};

std::ostream& operator<<(std::ostream& out, const VersionCase& row) {
    return out << row.name << ": " << row.left << " vs " << row.right;
}

Order orderOf(std::partial_ordering ordering) {
    if (ordering == std::partial_ordering::less) {
        return Order::Less;
    }
    if (ordering == std::partial_ordering::greater) {
        return Order::Greater;
    }
    return ordering == std::partial_ordering::equivalent ? Order::Same : Order::Unordered;
}

class VersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionTest, ComparesAsDottedNumbers) {
    const VersionCase& row = GetParam();
    const QString left = QString::fromUtf8(row.left);
    const QString right = QString::fromUtf8(row.right);
    EXPECT_EQ(orderOf(compareVersions(left, right)), row.order);
    // The same answer read the other way round.
    const Order mirrored = row.order == Order::Less      ? Order::Greater
                           : row.order == Order::Greater ? Order::Less
                                                         : row.order;
    EXPECT_EQ(orderOf(compareVersions(right, left)), mirrored);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VersionTest,
    ::testing::Values(VersionCase{"Equal", "1.2.0", "1.2.0", Order::Same},
                      VersionCase{"PatchNewer", "1.2.1", "1.2.0", Order::Greater},
                      VersionCase{"TenAfterNine", "1.10.0", "1.9.0", Order::Greater},
                      VersionCase{"MissingPartIsZero", "1.2", "1.2.0", Order::Same},
                      VersionCase{"MissingPartOlder", "1.2", "1.2.1", Order::Less},
                      VersionCase{"LeadingZeros", "2024.01", "2024.1", Order::Same},
                      VersionCase{"HostYears", "22.5.1", "23.0.0", Order::Less},
                      VersionCase{"LongerNewer", "25.0.0.37", "25", Order::Greater},
                      VersionCase{"Letters", "1.2.0-beta", "1.2.0", Order::Unordered},
                      VersionCase{"Empty", "", "1.0", Order::Unordered},
                      VersionCase{"EmptyPart", "1..2", "1.0.2", Order::Unordered},
                      VersionCase{"TrailingDot", "1.2.", "1.2", Order::Unordered},
                      VersionCase{"Spaces", " 1.2", "1.2", Order::Unordered},
                      VersionCase{"Sign", "+1.2", "1.2", Order::Unordered},
                      VersionCase{"ArabicIndicDigits", "\xd9\xa1.2", "1.2", Order::Unordered},
                      VersionCase{"HugePart", "1.99999999999999999999", "1.2", Order::Unordered}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

} // namespace
