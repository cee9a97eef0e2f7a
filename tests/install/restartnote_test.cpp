// Photoshop reads its plug-in registry when it starts: after an install or uninstall while it
// runs, the screen says to restart it, and says nothing when it does not run.

#include "installfixture.h"

#include "support/standinhost.h"
#include "support/wait.h"

#include <QAccessible>
#include <QMutex>
#include <QThread>

#include <optional>

namespace installtest {
namespace {

using testing_support::HostProcessesTurn;
using testing_support::StandInHost;

const QString kLoad = QStringLiteral("Restart Photoshop to load the plug-in.");
const QString kUnload = QStringLiteral("Restart Photoshop to unload the plug-in.");

// The threads on which the host was looked up: those that logged the answer.
QMutex g_lookupsMutex;
QList<QThread*> g_lookupThreads;
QtMessageHandler g_nextHandler = nullptr;

void recordLookupThread(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (qstrcmp(context.category, "main") == 0 && text.startsWith(QLatin1String("Photoshop is"))) {
        QMutexLocker lock(&g_lookupsMutex);
        g_lookupThreads.append(QThread::currentThread());
    }
    if (g_nextHandler) {
        g_nextHandler(type, context, text);
    }
}

struct NoteCase {
    const char* name;
    HostOs os;
    bool hostRuns;
    friend void PrintTo(const NoteCase& c, std::ostream* out) { *out << c.name; }
};

// The program acting as the case's system, with or without a stand-in host running.
class RestartNote : public InstallTest, public ::testing::WithParamInterface<NoteCase> {
protected:
    RestartNote()
        : acting(HostSystem{GetParam().os, [this](const QString& name) -> std::optional<QString> {
                                // A trailing separator keeps Windows-style joins inside HOME.
                                if (name == QLatin1String("HOME") ||
                                    name == QLatin1String("APPDATA")) {
                                    return home.path() + QLatin1Char('/');
                                }
                                return std::nullopt;
                            }}) {
        g_lookupThreads.clear();
        g_nextHandler = qInstallMessageHandler(recordLookupThread);
    }
    ~RestartNote() override { qInstallMessageHandler(g_nextHandler); }

    QLabel* note() const { return find<QLabel>("restartNote"); }
    QRect rectOf(const QWidget* w) const { return QRect(w->mapTo(app.get(), QPoint()), w->size()); }

    // The note under the status as a reader sees and hears it; `text` empty for none.
    void expectNote(const QString& text) {
        QLabel* label = note();
        ASSERT_TRUE(label) << "no note label";
        if (text.isEmpty()) {
            EXPECT_TRUE(label->isHidden()) << label->text().toStdString();
            return;
        }
        ASSERT_TRUE(label->isVisible());
        EXPECT_EQ(label->text(), text);
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(label);
        ASSERT_TRUE(face);
        EXPECT_EQ(face->role(), QAccessible::StaticText);
        EXPECT_EQ(face->text(QAccessible::Name), text);
        // Under the status, inside the window, above the button.
        auto* status = find<QLabel>("statusLabel");
        ASSERT_TRUE(status && button());
        const QRect noteRect = rectOf(label);
        EXPECT_TRUE(app->rect().contains(noteRect));
        EXPECT_GE(noteRect.top(), rectOf(status).bottom());
        EXPECT_LE(noteRect.bottom(), rectOf(button()).top());
        EXPECT_TRUE(app->rect().contains(rectOf(button())));
    }

    ScopedHostSystem acting;
};

TEST_P(RestartNote, FollowsEachInstallAndUninstallWhileTheHostRuns) {
    const NoteCase& c = GetParam();
    HostProcessesTurn turn;
    ASSERT_TRUE(turn.taken()) << "another test kept the host processes for two minutes";
    std::optional<StandInHost> standIn;
    if (c.hostRuns) {
        standIn.emplace(c.os == HostOs::MacOS ? testing_support::kMacHostPath
                                              : testing_support::kWindowsHostPath);
        if (!standIn->problem().isEmpty()) {
            GTEST_SKIP() << standIn->problem().toStdString();
        }
    }
    serveManifest();
    server.route(kPackagePath, pacedPackage());
    launch();

    press();
    ASSERT_TRUE(finished(*installs));
    EXPECT_EQ(labelText(), kInstalled);
    expectNote(c.hostRuns ? kLoad : QString());

    press();
    ASSERT_TRUE(finished(*uninstalls));
    EXPECT_EQ(labelText(), kUninstalled);
    expectNote(c.hostRuns ? kUnload : QString());

    {
        QMutexLocker lock(&g_lookupsMutex);
        ASSERT_EQ(g_lookupThreads.size(), 2) << "one look-up each";
        for (QThread* thread : g_lookupThreads) {
            EXPECT_NE(thread, app->thread()) << "looked up on the UI thread";
        }
    }
    if (!standIn) {
        return;
    }

    // The host quits; the next install's first status takes the note away, and its end finds no
    // host to restart.
    standIn->stop();
    bool release = false;
    server.route(kPackagePath, pacedPackage([&] { return release; }));
    press();
    ASSERT_EVENTUALLY_TRUE(labelText().startsWith(kDownloading), 10000);
    settle();
    expectNote({});
    release = true;
    ASSERT_TRUE(finished(*installs, 2));
    EXPECT_EQ(labelText(), kInstalled);
    expectNote({});
}

// An update loads another release of the plug-in: the same line as after an install.
TEST_P(RestartNote, FollowsAnUpdateAsAnInstall) {
    const NoteCase& c = GetParam();
    HostProcessesTurn turn;
    ASSERT_TRUE(turn.taken()) << "another test kept the host processes for two minutes";
    std::optional<StandInHost> standIn;
    if (c.hostRuns) {
        standIn.emplace(c.os == HostOs::MacOS ? testing_support::kMacHostPath
                                              : testing_support::kWindowsHostPath);
        if (!standIn->problem().isEmpty()) {
            GTEST_SKIP() << standIn->problem().toStdString();
        }
    }
    // Written through the registry, in the form and place of the system being acted.
    const PluginRegistry older({Plugin("22.0.0", "Velmar", "com.velmar.ps", "1.1.0")});
    ASSERT_TRUE(awaitTask(older.saveRegistry()).value);
    ASSERT_TRUE(placeEntryFolder(older.plugins().first()));
    serveManifest();
    server.route(kPackagePath, pacedPackage());
    launch();
    QSignalSpy updates(state(), &MyAppSate::updateFinished);
    auto* update = find<QPushButton>("updateButton");
    ASSERT_TRUE(update) << "no update offered";
    QTest::mouseClick(update, Qt::LeftButton);
    ASSERT_TRUE(finished(updates));

    EXPECT_EQ(labelText(), QStringLiteral("Updated to 1.2.0"));
    expectNote(c.hostRuns ? kLoad : QString());
}

INSTANTIATE_TEST_SUITE_P(Table, RestartNote,
                         ::testing::Values(NoteCase{"MacOSHostRunning", HostOs::MacOS, true},
                                           NoteCase{"MacOSNoHost", HostOs::MacOS, false},
                                           NoteCase{"WindowsHostRunning", HostOs::Windows, true},
                                           NoteCase{"WindowsNoHost", HostOs::Windows, false}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

} // namespace
} // namespace installtest
