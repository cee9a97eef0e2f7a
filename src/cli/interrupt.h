#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// Every command ends: at its time limit, at Ctrl-C or SIGTERM (a management tool's stop), or at
// one of Windows' console control events, the run is stopped the same way (platform/stop.h): the
// chain under way ends with the reason and the command exits 1 with it. A process that does not
// get there (a call that blocks the UI thread, such as a keychain waiting for its unlock dialog)
// is ended `grace` later by a watchdog thread, which first calls `lastWords` (on its own thread)
// so the command still says why and cleans up. A second signal ends it at once, the same way.
class CommandGuard : public QObject {
    Q_OBJECT
public:
    struct Settings {
        std::chrono::seconds limit{60};
        std::chrono::seconds grace{15};
        std::function<void(const QString& reason)> lastWords;
    };
    explicit CommandGuard(Settings settings);
    ~CommandGuard() override;
    CommandGuard(const CommandGuard&) = delete;
    CommandGuard& operator=(const CommandGuard&) = delete;

    // Why the command was stopped; none while it runs on.
    std::optional<QString> reason() const { return m_reason; }

    // "did not finish within N s"
    static QString timeLimitText(std::chrono::seconds limit);

    // A signal or console event, named as the log and the user read it ("SIGTERM").
    void interrupt(const QString& what);

private:
    void stopWith(const QString& reason, bool again);

    struct Watchdog;
    Settings m_settings;
    std::optional<QString> m_reason;
    std::unique_ptr<Watchdog> m_watchdog;
    struct Signals;
    std::unique_ptr<Signals> m_signals;
};
