#include "app/manifest.h"
#include "app/myappsate.h"
#include "platform/async.h"
#include "platform/errors.h"
#include "platform/http.h"
#include "platform/logging.h"

#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <coroutine>
#include <memory>
#include <utility>

namespace {

// Resumes once the widget has been painted for the first time, in a later turn, so that frame is
// on the screen first; at once when there is no widget or its window is already exposed. A
// window that never shows does not hold start-up up for more than a moment.
class FirstFrame {
public:
    explicit FirstFrame(QWidget* widget)
        : m_watch(std::make_shared<Watch>(widget)) {}

    bool await_ready() const noexcept {
        const QWidget* widget = m_watch->widget;
        if (!widget) {
            return true;
        }
        const QWindow* window = widget->window()->windowHandle();
        return widget->isVisible() && window && window->isExposed();
    }
    void await_suspend(std::coroutine_handle<> handle) { m_watch->start(handle); }
    void await_resume() const noexcept {}

private:
    class Watch : public QObject {
    public:
        explicit Watch(QWidget* watched)
            : widget(watched) {}

        void start(std::coroutine_handle<> handle) {
            m_handle = handle;
            widget->installEventFilter(this);
            m_fallback.setSingleShot(true);
            QObject::connect(&m_fallback, &QTimer::timeout, this, &Watch::resume);
            m_fallback.start(std::chrono::milliseconds(500));
        }

        QPointer<QWidget> widget;

    protected:
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint && m_fallback.isActive()) {
                m_fallback.stop();
                QMetaObject::invokeMethod(this, &Watch::resume, Qt::QueuedConnection);
            }
            return false;
        }

    private:
        void resume() {
            // The widget owns the state; once it is gone, so is the coroutine's object.
            if (!m_handle || !widget) {
                return;
            }
            widget->removeEventFilter(this);
            std::exchange(m_handle, {}).resume();
        }

        QTimer m_fallback;
        std::coroutine_handle<> m_handle;
    };

    std::shared_ptr<Watch> m_watch;
};

} // namespace

void MyAppSate::initState() {
    setState([this] { _isLoading = true; });
    // Runs on by itself; the state object outlives it.
    startDetached(runStartup(), QStringLiteral("Start-up"));
}

QCoro::Task<> MyAppSate::runStartup() {
    bool ok = false;
    // The loading spinner's first frame comes before start-up's blocking steps: the registry
    // read and the first request's TLS set-up hold the UI thread for a tenth of a second or more.
    FirstFrame firstFrame(drawingArea());
    co_await firstFrame;
    try {
        PluginRegistry registry = co_await PluginRegistry::loadRegistry();
        pluginRegistry = std::move(registry);

        http::Response response;
        try {
            response = co_await http::get(manifestUrl(), kMaxManifestBytes);
        } catch (const ResponseTooLargeError& error) {
            throw ManifestError(QStringLiteral("The manifest is larger than 1 MiB, so it is not "
                                               "one: %1")
                                    .arg(error.message()));
        }
        // Whatever the status, the body is read: only its content decides.
        const QString text = decodeManifestBody(response.body, response.contentType);
        const nlohmann::ordered_json manifest = parseManifest(text);
        qCDebug(lcMain).noquote() << QString::fromStdString(manifest.dump());

        const QString hostMinVersion = requiredString(manifest, "hostMinVersion");
        const QString name = requiredString(manifest, "name");
        const QString pluginId = requiredString(manifest, "pluginId");
        const QString versionString = requiredString(manifest, "versionString");
        plugin = Plugin(hostMinVersion, name, pluginId, versionString);
        packageUrl = requiredString(manifest, "url");
        // A bad digest is the release's fault, not the start-up's: the window comes up and the
        // install says what is wrong instead of leaving the user on a spinner.
        try {
            packageSha256 = manifestSha256(manifest);
            packageSha256Error.clear();
        } catch (const ManifestError& error) {
            packageSha256.clear();
            packageSha256Error = error.message();
            qCDebug(lcMain).noquote() << error.message();
        }
        packageSignature = manifestSignature(manifest);

        // Direct, so that the one rebuild below shows it together with the end of loading.
        _isInstalled = pluginRegistry.getPlugin(plugin->pluginId()).has_value();
        setState([this] { _isLoading = false; });
        ok = true;
    } catch (const std::exception& error) {
        qCCritical(lcMain).noquote() << errorText(error);
        qCCritical(lcMain).noquote() << "installer initialization failed";
    }
    qCDebug(lcMain) << (ok ? "startup finished" : "startup failed");
    emit startupFinished(ok);
}
