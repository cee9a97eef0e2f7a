#include "support/logcapture.h"

#include <QMutex>

namespace {
QMutex g_mutex;
QList<LogCapture::Entry> g_entries;

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    QMutexLocker lock(&g_mutex);
    g_entries.append({type, QString::fromUtf8(context.category ? context.category : ""), message});
}
} // namespace

LogCapture::LogCapture() {
    clear();
    m_previous = qInstallMessageHandler(handler);
}

LogCapture::~LogCapture() {
    qInstallMessageHandler(m_previous);
}

const QList<LogCapture::Entry>& LogCapture::entries() const {
    return g_entries;
}

QStringList LogCapture::messages(const QString& category) const {
    QMutexLocker lock(&g_mutex);
    QStringList out;
    for (const auto& e : g_entries) {
        if (e.category == category) {
            out << e.message;
        }
    }
    return out;
}

QStringList LogCapture::messages(const QString& category, QtMsgType type) const {
    QMutexLocker lock(&g_mutex);
    QStringList out;
    for (const auto& e : g_entries) {
        if (e.category == category && e.type == type) {
            out << e.message;
        }
    }
    return out;
}

void LogCapture::clear() {
    QMutexLocker lock(&g_mutex);
    g_entries.clear();
}
