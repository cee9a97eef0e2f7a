#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <chrono>

// One copy of the program at a time, per user and temporary folder. The first copy holds a lock
// file and listens on a local socket; a copy started later reaches it there, so the first can
// bring its window forward, and then quits without starting anything of its own. The lock, not
// the socket, decides who is first, so two copies started at the same moment cannot both be;
// a lock left by a copy that crashed names a process that is gone and is taken over.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QObject* parent = nullptr);

    // True when this copy is the first and goes on. False when another copy runs and has been
    // told: this one should quit. Waits up to `patience` for a first copy that is still starting
    // (it holds the lock but does not listen yet).
    bool claim(std::chrono::milliseconds patience = std::chrono::seconds(5));
    // For a command: true when no other copy runs and this one goes on; false when one does (a
    // window, another command). Never knocks, so the other copy's window stays as it is.
    bool claimWithoutKnocking();
    // The first copy listens for later ones from here on (after claim(), once the log is open,
    // so the log says where); until then a later copy waits for it, as claim() describes.
    void listen();

    // The name both the lock file and the socket are made from.
    static QString key();

    // Where the first copy listens: the socket's name on Windows, a full path elsewhere. Every
    // copy computes the same place. A path in the temporary folder that a Unix socket's address
    // cannot hold moves to a folder of the user's own in /tmp.
    static QString serverName();
    // Where serverName() falls back to when the temporary folder's path is too long.
    static QString shortSocketFolder();

signals:
    // Another copy was started and has quit.
    void knocked();

private:
    bool knock();
    static bool prepareShortSocketFolder();

    QLockFile m_lock;
    QLocalServer m_server;
};
