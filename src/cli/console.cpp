#include "cli/console.h"

#include <algorithm>

#if defined(Q_OS_WIN)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace console {

#if defined(Q_OS_WIN)
namespace {
// The console's output handle once this program attached to its parent's console; the standard
// handles of a windowed program stay empty after AttachConsole.
HANDLE& attachedConsole() {
    static HANDLE handle = INVALID_HANDLE_VALUE;
    return handle;
}

bool usable(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

// The console that `stream` reaches, when it reaches one.
HANDLE consoleOf(std::FILE* stream) {
    HANDLE handle = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    if (!usable(handle)) {
        handle = attachedConsole();
    }
    DWORD mode = 0;
    return usable(handle) && GetConsoleMode(handle, &mode) ? handle : INVALID_HANDLE_VALUE;
}
} // namespace
#endif

void useParentConsole() {
#if defined(Q_OS_WIN)
    const bool out = usable(GetStdHandle(STD_OUTPUT_HANDLE));
    const bool err = usable(GetStdHandle(STD_ERROR_HANDLE));
    if ((out && err) || !AttachConsole(ATTACH_PARENT_PROCESS)) {
        return;
    }
    attachedConsole() =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (!out) {
        std::freopen("CONOUT$", "w", stdout);
    }
    if (!err) {
        std::freopen("CONOUT$", "w", stderr);
    }
#endif
}

void write(std::FILE* stream, const QString& text) {
#if defined(Q_OS_WIN)
    if (const HANDLE handle = consoleOf(stream); handle != INVALID_HANDLE_VALUE) {
        std::fflush(stream);
        const auto* data = reinterpret_cast<const wchar_t*>(text.utf16());
        qsizetype left = text.size();
        while (left > 0) {
            DWORD written = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<qsizetype>(left, 8192));
            if (!WriteConsoleW(handle, data, chunk, &written, nullptr) || written == 0) {
                break;
            }
            data += written;
            left -= static_cast<qsizetype>(written);
        }
        return;
    }
#endif
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

bool isTerminal(std::FILE* stream) {
#if defined(Q_OS_WIN)
    return _isatty(_fileno(stream)) != 0 || consoleOf(stream) != INVALID_HANDLE_VALUE;
#else
    return ::isatty(::fileno(stream)) != 0;
#endif
}

QString escaped(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        switch (u) {
        case u'\n':
            out += QLatin1String("\\n");
            continue;
        case u'\r':
            out += QLatin1String("\\r");
            continue;
        case u'\t':
            out += QLatin1String("\\t");
            continue;
        default:
            break;
        }
        // C0 and C1 controls, DEL, the line and paragraph separators, and the marks that
        // reorder or hide text (bidirectional embeddings, overrides and isolates).
        const bool control = u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029 ||
                             u == 0x200e || u == 0x200f || (u >= 0x202a && u <= 0x202e) ||
                             (u >= 0x2066 && u <= 0x2069);
        if (control) {
            out += QStringLiteral("\\u%1").arg(static_cast<uint>(u), 4, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace console

Progress::Progress()
    : m_terminal(console::isTerminal(stderr)) {}

Progress::~Progress() {
    endLine();
}

void Progress::show(const InstalltionStatus& status, bool isError) {
    if (isError) {
        return; // the closing line says it, once
    }
    if (status.progress < 0) {
        // A record delivered after it changed shows its newer message: once is enough.
        if (status.message != m_lastLine) {
            line(status.message);
        }
        return;
    }
    const qint64 tenth = std::min<qint64>(status.progress, 100) / 10;
    if (m_terminal) {
        console::write(stderr, QStringLiteral("\r%1 %2%").arg(status.message).arg(status.progress));
        m_open = true;
        m_lastLine.clear();
    } else if (status.message != m_lastMessage || tenth != m_lastTenth) {
        console::write(
            stderr,
            QStringLiteral("%1 %2%\n").arg(status.message).arg(std::min<qint64>(tenth, 10) * 10));
    }
    m_lastMessage = status.message;
    m_lastTenth = tenth;
}

void Progress::line(const QString& text) {
    endLine();
    if (!text.isEmpty()) {
        console::write(stderr, text + QLatin1Char('\n'));
    }
    m_lastLine = text;
    m_lastMessage.clear();
    m_lastTenth = -1;
}

void Progress::endLine() {
    if (m_open) {
        console::write(stderr, QStringLiteral("\n"));
        m_open = false;
    }
}
