#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// Records every Qt diagnostic while alive (and forwards nothing to the console).
class LogCapture {
public:
    struct Entry {
        QtMsgType type;
        QString category;
        QString message;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const QList<Entry>& entries() const;
    // Messages of one category, optionally of one level only.
    QStringList messages(const QString& category) const;
    QStringList messages(const QString& category, QtMsgType type) const;
    void clear();

private:
    QtMessageHandler m_previous;
};
