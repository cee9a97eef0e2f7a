#pragma once

#include "platform/httperrors.h"

#include <QObject>
#include <QString>

#include <optional>

// Ends the run's work early: a command's time limit or a signal (Ctrl-C, a management tool's
// stop). Requests that are under way fail at once with the reason, none starts any more, and the
// steps that change the host's files refuse to begin, so what was left undone stays undone and
// PS.json stays as it was. Once asked, it stays asked for the rest of the run.
namespace stop {

// Not worth retrying: every later try would meet the same stop.
class StoppedError : public NetworkError {
public:
    explicit StoppedError(QString reason)
        : NetworkError(std::move(reason), false) {}
};

// Tells whoever watches that the run is to stop (http.cpp aborts its replies).
class Notifier : public QObject {
    Q_OBJECT
signals:
    void requested();
};
Notifier& notifier();

// Asks once; later calls keep the first reason. UI thread only.
void request(const QString& reason);
std::optional<QString> requested();
// Throws StoppedError with the reason once a stop was asked for.
void throwIfRequested();
// Forgets a stop (tests only: a run is stopped for good).
void resetForTests();

} // namespace stop
