#pragma once

#include "core/myappsate.h"

#include <QString>

#include <cstdio>

// What the command line writes. On a Windows console the text goes through WriteConsoleW, so
// names beyond ASCII show whatever the console's code page; anywhere else (a pipe, a file, a
// terminal elsewhere) it is UTF-8.
namespace console {

// The window's program has no console of its own on Windows: it writes to the one it was started
// from. Handles that a management tool redirected are used as they are. Elsewhere nothing to do.
void useParentConsole();

void write(std::FILE* stream, const QString& text);

bool isTerminal(std::FILE* stream);

// A value from outside (PS.json, a server's words) on one line: line breaks, other control
// characters and the marks that reorder text are written as \n, \r, \t or \u followed by four
// hexadecimal digits, so one value is one line that says what it holds.
QString escaped(const QString& text);

} // namespace console

// Statuses as they come, on standard error: the percentage rewritten in place on a terminal,
// a line at each tenth otherwise, so a management tool's log stays short.
class Progress {
public:
    Progress();
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void show(const InstalltionStatus& status, bool isError);
    void line(const QString& text);

private:
    void endLine();

    bool m_terminal;
    bool m_open = false;
    QString m_lastMessage;
    QString m_lastLine;
    qint64 m_lastTenth = -1;
};
