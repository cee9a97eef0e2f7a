#include "platform/hostsystem.h"
#include "plugin/entryname.h"
#include "plugin/extracterrors.h"
#include "plugin/pluginregistry.h"
#include "support/awaittask.h"
#include "support/zipwriter.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

const Plugin kPlugin(QStringLiteral("23.0.0"), QStringLiteral("Velmar"),
                     QStringLiteral("com.velmar.panel"), QStringLiteral("1.4.2"));

// The plug-in folders below a temporary folder, with HOME and APPDATA both pointing into it.
class HostFolders {
public:
    explicit HostFolders(HostOs os)
        : m_host(HostSystem{os, [this](const QString& name) -> std::optional<QString> {
                                if (name == QLatin1String("HOME") ||
                                    name == QLatin1String("APPDATA")) {
                                    return m_temp.filePath(QStringLiteral("home"));
                                }
                                return std::nullopt;
                            }}) {}

    QString package() const { return m_temp.filePath(QStringLiteral("velmar.ccx")); }
    QString target() const {
        return PluginRegistry::getPluginsPath() + QStringLiteral("/com.velmar.panel_1.4.2");
    }
    void extract() const {
        testing_support::runTask(PluginRegistry().extractPluginPackage(package(), kPlugin));
    }
    // Every file below the temporary folder but the package, whatever the host's separator
    // made of the names on this system.
    QStringList filesWritten() const {
        QStringList files;
        QDirIterator it(m_temp.path(), QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            if (it.next() != package()) {
                files << it.filePath();
            }
        }
        return files;
    }

private:
    QTemporaryDir m_temp;
    ScopedHostSystem m_host;
};

struct NamesCase {
    const char* label;
    std::vector<std::pair<QByteArray, QByteArray>> entries; // a name ending in "/" is a folder
    // Fragments of the refusal, all of which must appear; empty when the package is unpacked.
    QStringList onWindows;
    QStringList onMacOS;
};
void PrintTo(const NamesCase& c, std::ostream* os) {
    *os << c.label;
}

class HostNamesTest : public ::testing::TestWithParam<NamesCase> {
protected:
    static void check(HostOs os, const QStringList& refusal) {
        SCOPED_TRACE(hostOsName(os).toStdString());
        const HostFolders folders(os);
        ZipWriter zip;
        for (const auto& [name, content] : GetParam().entries) {
            if (name.endsWith('/')) {
                zip.folder(name);
            } else {
                zip.file(name, content);
            }
        }
        ASSERT_TRUE(zip.save(folders.package()));
        try {
            folders.extract();
            EXPECT_TRUE(refusal.isEmpty()) << "unpacked";
        } catch (const UnsafePathError& error) {
            ASSERT_FALSE(refusal.isEmpty()) << error.message().toStdString();
            for (const QString& fragment : refusal) {
                EXPECT_TRUE(error.message().contains(fragment)) << error.message().toStdString();
            }
            // Refused before the first entry: not even the entries before the culprit.
            EXPECT_EQ(folders.filesWritten(), QStringList());
        }
    }
};

TEST_P(HostNamesTest, RefusedBeforeAnyFileIsWrittenWhereTheHostCannotHoldThem) {
    check(HostOs::Windows, GetParam().onWindows);
    // Acting as macOS on a real Windows would hand Windows names it cannot hold.
    if (HostSystem::real().os != HostOs::Windows || GetParam().onWindows.isEmpty()) {
        check(HostOs::MacOS, GetParam().onMacOS);
    }
    // A system whose folders tell case apart and take any name holds every one of them.
    QStringList names;
    for (const auto& entry : GetParam().entries) {
        names << QString::fromUtf8(entry.first);
    }
    EXPECT_EQ(checkEntryNamesTogether(names, HostOs::Other), std::nullopt);
}

const QString kOnlyCase = QStringLiteral("differ only in case");
const QString kClash = QStringLiteral("for one name");

INSTANTIATE_TEST_SUITE_P(
    Packages, HostNamesTest,
    ::testing::Values(
        NamesCase{"QuestionMarkLate",
                  {{"first.txt", "1"}, {"docs/a?.txt", "2"}},
                  {"Entry docs/a?.txt has a name that Windows refuses: it contains \"?\""},
                  {}},
        NamesCase{"AsteriskFolder",
                  {{"first.txt", "1"}, {"icons*/x.png", "2"}},
                  {"it contains \"*\""},
                  {}},
        NamesCase{"DeviceNameLate",
                  {{"first.txt", "1"}, {"CON.txt", "2"}},
                  {"Entry CON.txt has a name that Windows would change"},
                  {}},
        NamesCase{"FilesDifferInCase",
                  {{"first.txt", "1"}, {"A/x", "2"}, {"a/x", "3"}},
                  {"Entries A/x and a/x", kOnlyCase},
                  {"Entries A/x and a/x", kOnlyCase}},
        NamesCase{"BackslashAndCase",
                  {{"Docs\\Readme.txt", "1"}, {"docs/readme.txt", "2"}},
                  {"Docs/Readme.txt", "docs/readme.txt", kOnlyCase},
                  {"Docs/Readme.txt", "docs/readme.txt", kOnlyCase}},
        NamesCase{"BeyondAscii",
                  {{"\xc3\x84rger.txt", "1"}, {"\xc3\xa4rger.txt", "2"}},
                  {QStringLiteral("\u00C4rger.txt and \u00E4rger.txt"), kOnlyCase},
                  {QStringLiteral("\u00C4rger.txt and \u00E4rger.txt"), kOnlyCase}},
        NamesCase{"FileWhereAFolderGoes",
                  {{"a", "1"}, {"A/x", "2"}},
                  {"Entries a and A/x", "\"a\" and \"A\"", kClash},
                  {"Entries a and A/x", "\"a\" and \"A\"", kClash}},
        NamesCase{"FolderEntryOverAFile",
                  {{"Icons", "1"}, {"icons/", ""}},
                  {"Entries Icons and icons/", kOnlyCase},
                  {"Entries Icons and icons/", kOnlyCase}},
        // The composed and decomposed e-acute are one name on APFS, two on NTFS.
        NamesCase{"AccentForms",
                  {{"caf\xc3\xa9.txt", "1"}, {"cafe\xcc\x81.txt", "2"}},
                  {},
                  {QStringLiteral("caf\u00E9.txt and cafe\u0301.txt"), kClash}},
        // Folders that differ in case merge and lose nothing.
        NamesCase{"FoldersDifferInCase", {{"A/x", "1"}, {"a/y", "2"}, {"A/", ""}}, {}, {}},
        NamesCase{"SameNameTwice", {{"a.txt", "1"}, {"a.txt", "2"}}, {}, {}},
        NamesCase{"DotSegments", {{"./a/b.txt", "1"}, {"a//b.txt", "2"}}, {}, {}}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

// A path past 260 characters: the folders, the part file and its rename over an older file.
TEST(DeepPathTest, UnpacksAndReplacesAFileFarBelowThePluginFolder) {
    // The running system where it is one of the hosts, so Windows and macOS try their own.
    HostOs os = HostSystem::real().os;
    if (os == HostOs::Other) {
        os = HostOs::MacOS;
    }
    const HostFolders folders(os);
    const QByteArray segment(48, 'd');
    QByteArray name;
    for (int i = 0; i < 6; ++i) {
        name += segment + QByteArray::number(i) + '/';
    }
    name += "deep-file-" + QByteArray(40, 'f') + ".json";
    const QString path = folders.target() + QLatin1Char('/') + QString::fromUtf8(name);
    ASSERT_GT(path.size(), 300);

    for (const QByteArray& content : {QByteArray("first"), QByteArray("second")}) {
        ASSERT_TRUE(ZipWriter().file(name, content).save(folders.package()));
        folders.extract();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        EXPECT_EQ(file.readAll(), content);
    }
}

} // namespace
