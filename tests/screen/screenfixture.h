#pragma once

#include "app/myapp.h"
#include "core/myappsate.h"
#include "support/httpserver.h"
#include "support/wait.h"
#include "support/wine.h"

#include <QApplication>
#include <QFontInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace screentest {

// Why text has no true width here, or null. Qt's offscreen platform on Windows reads fonts only
// from QT_QPA_FONTDIR or Qt's own lib/fonts folder (the test main points it at the system's
// fonts): a prefix without fonts makes every character a box one em wide, and lines come out
// far wider than they are. Under Wine the rows that lay text out run on the windows platform
// (tools/wine_tests.py), with Windows' own fonts and text engine, where nothing skips.
inline const char* fontsProblem() {
    if (testing_support::underWine() &&
        QGuiApplication::platformName() == QLatin1String("offscreen") &&
        QFontInfo(QApplication::font()).family().isEmpty()) {
        return "Qt's offscreen platform finds no fonts under Wine, so text has no width to lay "
               "out by";
    }
    return nullptr;
}
#define SKIP_WITHOUT_FONTS()                                                                       \
    if (const char* why = screentest::fontsProblem()) {                                            \
        GTEST_SKIP() << why;                                                                       \
    }

// The program's window: a 400 x 600 host with MyApp as its only content, idle (no start-up), so
// each test sets the flags it needs.
class ScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        app = new MyApp(MyApp::Start::Idle);
        layout->addWidget(app);
        window->resize(400, 600);
        placeWindow();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        settle();
    }

    // Where the window goes before it is shown; it stays where the platform puts it by default.
    virtual void placeWindow() {}

    MyAppSate* state() { return app->state(); }

    // Waits until no rebuild is pending, so content() is the latest build.
    void settle() {
        int before = -1;
        while (before != app->buildCount()) {
            before = app->buildCount();
            testing_support::drainEvents();
        }
    }

    void setFlags(bool loading, bool installed, bool installing) {
        const int builds = app->buildCount();
        state()->setState([&] {
            state()->_isLoading = loading;
            state()->_isInstalled = installed;
            state()->_operation =
                installing ? MyAppSate::Operation::Install : MyAppSate::Operation::None;
        });
        EXPECT_EVENTUALLY_TRUE(app->buildCount() > builds, 5000);
        settle();
    }

    template <typename T> T* find(const char* name) {
        return app->content() ? app->content()->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }

    // Geometry in MyApp's coordinates.
    QRect rectOf(const QWidget* w) { return QRect(w->mapTo(app, QPoint(0, 0)), w->size()); }

    QString labelText() {
        auto* label = find<QLabel>("statusLabel");
        return label ? label->text() : QString();
    }

    std::unique_ptr<QWidget> window;
    MyApp* app = nullptr;
};

} // namespace screentest
