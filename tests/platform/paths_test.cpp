/*
 * Checks how path parts are joined in the style of a given system, and how a test can replace the
 * current system for a while. The join cases name their style, so they give the same result on
 * every computer. The last test installs a made-up system whose effect must end with its scope.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

namespace {

// The cases have no name of their own, so PrintTo describes each by its style and expected path.
struct JoinCase {
    HostOs style;
    QStringList parts;
    QString expected;
    friend void PrintTo(const JoinCase& c, std::ostream* out) {
        *out << hostOsName(c.style).toStdString() << " style: " << c.expected.toStdString();
    }
};

class JoinPathTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinPathTest, JoinsWithOneSeparator) {
    const auto& c = GetParam();
    // Compared as std::string, so that a failure prints readable text.
    EXPECT_EQ(joinPath(c.style, c.parts).toStdString(), c.expected.toStdString());
}

// Separators inside a part stay as they are: "C:/Roaming/" keeps its slashes even in Windows
// style. A trailing one is dropped from the result unless it is the root, so "x\" gives "C:\x"
// while "C:\" stays whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinPathTest,
    ::testing::Values(JoinCase{HostOs::Windows,
                               {"C:\\Users\\u\\AppData\\Roaming", "Adobe", "UXP"},
                               "C:\\Users\\u\\AppData\\Roaming\\Adobe\\UXP"},
                      // A part that already ends with a separator gets none added.
                      JoinCase{HostOs::Windows, {"C:\\Roaming\\", "Adobe"}, "C:\\Roaming\\Adobe"},
                      JoinCase{HostOs::Windows, {"C:/Roaming/", "Adobe"}, "C:/Roaming/Adobe"},
                      JoinCase{HostOs::MacOS,
                               {"/Users/u/", "Library", "Application Support"},
                               "/Users/u/Library/Application Support"},
                      // A backslash is an ordinary character in a POSIX path.
                      JoinCase{HostOs::MacOS, {"/a\\", "b"}, "/a\\/b"},
                      // Empty parts are skipped, so an empty root makes a relative path.
                      JoinCase{HostOs::Windows, {"", "Adobe", "UXP"}, "Adobe\\UXP"},
                      JoinCase{HostOs::MacOS, {"", "", "Library"}, "Library"},
                      // No trailing separator, but a root stays a root.
                      JoinCase{HostOs::MacOS, {"/x/", ""}, "/x"},
                      JoinCase{HostOs::MacOS, {"/"}, "/"},
                      JoinCase{HostOs::Windows, {"C:\\"}, "C:\\"},
                      JoinCase{HostOs::Windows, {"C:\\", "x\\"}, "C:\\x"},
                      JoinCase{HostOs::Other, {}, ""}));

TEST(HostSystemTest, ScopedOverrideRestoresPrevious) {
    // Taken before the override, so the test does not depend on the system it runs on.
    const HostOs before = hostSystem().os;
    {
        // The lookup knows a single variable and answers nullopt for the rest, which shows that
        // the real environment is not consulted as a fallback.
        ScopedHostSystem guard(HostSystem{HostOs::Windows, [](const QString& name) {
                                              return name == "APPDATA"
                                                         ? std::optional<QString>("C:\\R")
                                                         : std::nullopt;
                                          }});
        EXPECT_EQ(hostSystem().os, HostOs::Windows);
        EXPECT_EQ(hostSystem().env("APPDATA"), std::optional<QString>("C:\\R"));
        EXPECT_FALSE(hostSystem().env("HOME").has_value());
        // Without a style argument joinPath follows the current system, here the overriding one,
        // hence the backslash on any computer.
        EXPECT_EQ(joinPath({"a", "b"}), QString("a\\b"));
    }
    // The guard has left its scope, so its destructor must have put the earlier system back.
    EXPECT_EQ(hostSystem().os, before);
}

} // namespace
