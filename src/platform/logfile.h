#pragma once

#include "platform/hostsystem.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <optional>

// The per-user log that support asks for: where each system keeps one for a program, bounded,
// and never in the way of the program.
namespace logfile {

inline constexpr qint64 kMaxBytes = 1024 * 1024;
inline const QString kFileName = QStringLiteral("Velmar Assistant.log");
inline const QString kEarlierFileName = QStringLiteral("Velmar Assistant.1.log");

// The folder of the log for the given system, from its environment:
//   macOS    $HOME/Library/Logs/Velmar Assistant
//   Windows  %LOCALAPPDATA%\Velmar Assistant\Logs
//   other    $XDG_STATE_HOME/Velmar Assistant, or $HOME/.local/state/Velmar Assistant
// Absent when the variable it rests on is not set (or empty). The log is a real file of this
// machine, so the path takes this machine's style even when the host system is simulated.
std::optional<QString> folderFor(const HostSystem& system);

// One line of the log: UTC time with milliseconds, level, category, text. Line breaks in the
// text are written as \n and \r, so an event is always one line.
QByteArray formatLine(const QDateTime& utc, QtMsgType type, const char* category,
                      const QString& text);

// Writes lines to <folder>/Velmar Assistant.log on a thread of its own; the caller's cost is
// a copy into a buffer. At kMaxBytes the file moves to Velmar Assistant.1.log (the one before it
// goes) and a new one starts. A folder that cannot be made or a file that cannot be written
// costs nothing but one note on stderr; lines after that are dropped.
class Writer {
public:
    explicit Writer(QString folder, qint64 maxBytes = kMaxBytes);
    // Writes what is queued, then stops.
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void append(QByteArray line);
    // Waits until every line appended so far has reached the file (or has been dropped).
    void flush();
    QString filePath() const;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

// Sends every Qt diagnostic to the log of the running system while alive: all categories, all
// levels. Developer builds also pass each one on to the handler that was installed before (the
// console); release builds pass on only Qt's own, so the program's diagnostics stay in the file.
class Session {
public:
    explicit Session(const HostSystem& system);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The folder the log goes to; absent when the system gives none.
    const std::optional<QString>& folder() const { return m_folder; }
    Writer* writer() const { return m_writer.get(); }

private:
    std::optional<QString> m_folder;
    std::unique_ptr<Writer> m_writer;
    QtMessageHandler m_previous = nullptr;
};

// The folder of the running log session, or of the running system when none was started: where
// "Open the log folder" leads.
std::optional<QString> currentFolder();

} // namespace logfile
