#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>

class MyAppSate;
class Screen;
class WindowProxyCredentials;
namespace proxyauth {
class Session;
}
class QVBoxLayout;
class StatusFeed;

// The program's one screen. It owns the installer state and redraws its whole content from it
// whenever the state asks for a rebuild or the drawing area changes size.
class MyApp : public QWidget {
    Q_OBJECT
public:
    // Idle skips start-up, so tests and developer tools can set the flags themselves.
    enum class Start { RunStartup, Idle };

    explicit MyApp(Start start = Start::RunStartup, QWidget* parent = nullptr);
    ~MyApp() override;

    MyAppSate* state() const { return m_state; }
    // The content of the latest build.
    QWidget* content() const { return m_content; }
    int buildCount() const { return m_buildCount; }
    // True once the first status event has reached the status area.
    bool hasShownStatus() const;

signals:
    void rebuilt();
    // One status event reached the status area's subscription; the current area redraws.
    void statusDelivered();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    MyAppSate* createState();
    void scheduleRebuild();
    void rebuild();
    void focusMainButton();

    // A proxy that asks who the user is gets its question over this window, for the whole run.
    std::unique_ptr<WindowProxyCredentials> m_proxyCredentials;
    std::unique_ptr<proxyauth::Session> m_proxySession;
    MyAppSate* m_state = nullptr;
    Screen* m_screen = nullptr;
    StatusFeed* m_statusFeed = nullptr;
    QVBoxLayout* m_layout = nullptr;
    QPointer<QWidget> m_content;
    bool m_rebuildQueued = false;
    int m_buildCount = 0;
};
