#include "app/myapp.h"

#include "app/firstframe.h"
#include "app/screen.h"
#include "app/statusarea.h"
#include "app/windowproxycredentials.h"
#include "core/myappsate.h"

#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

MyApp::MyApp(Start start, QWidget* parent)
    : QWidget(parent)
    , m_proxyCredentials(std::make_unique<WindowProxyCredentials>(this))
    , m_proxySession(std::make_unique<proxyauth::Session>(*m_proxyCredentials)) {
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_state = createState();
    m_screen = new Screen(*m_state, this);
    m_statusFeed = new StatusFeed(m_state->_statusController, this);
    connect(m_statusFeed, &StatusFeed::delivered, this, &MyApp::statusDelivered);
    connect(m_state, &MyAppSate::rebuildRequested, this, &MyApp::rebuild);
    if (start == Start::RunStartup) {
        // Start-up raises the loading flag at once, so the first build shows the spinner; its
        // work waits for that frame, or half a second at most when the screen is never shown.
        m_state->initState(firstFrame(this, std::chrono::milliseconds(500)));
    }
    rebuild();
}

MyApp::~MyApp() = default;

bool MyApp::hasShownStatus() const {
    return m_statusFeed->hasDelivered();
}

MyAppSate* MyApp::createState() {
    return new MyAppSate(this);
}

void MyApp::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The bar follows the drawing area's width, which the screen reads when it is built.
    if (event->size().width() != event->oldSize().width()) {
        scheduleRebuild();
    }
}

void MyApp::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    focusMainButton();
}

void MyApp::scheduleRebuild() {
    if (m_rebuildQueued) {
        return;
    }
    m_rebuildQueued = true;
    QMetaObject::invokeMethod(this, &MyApp::rebuild, Qt::QueuedConnection);
}

void MyApp::rebuild() {
    m_rebuildQueued = false;
    // Builds run from queued calls, never inside a handler of the widgets being replaced.
    delete m_content;
    m_content = m_screen->build({this, m_statusFeed});
    m_layout->addWidget(m_content);
    if (isVisible()) {
        m_content->show();
    }
    ++m_buildCount;
    focusMainButton();
    emit rebuilt();
}

void MyApp::focusMainButton() {
    if (!m_content) {
        return;
    }
    // Keyboard users press the one button with Space or Enter as soon as it appears.
    if (auto* button = m_content->findChild<QPushButton*>(QStringLiteral("mainButton"))) {
        button->setFocus(Qt::OtherFocusReason);
    }
}
