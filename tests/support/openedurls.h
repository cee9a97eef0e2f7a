#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

// Stands in for Finder and Explorer: records what the program asked the system to open.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.append(url); }
};
