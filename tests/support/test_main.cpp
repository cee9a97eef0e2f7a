#include <QApplication>
#include <QStyleHints>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Widgets need a QApplication; the offscreen platform keeps every test headless.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
#if defined(Q_OS_WIN)
    // Qt's offscreen platform on Windows reads fonts only from QT_QPA_FONTDIR or Qt's own
    // lib/fonts, which holds none: without the system's, text has no width to lay out by.
    if (!qEnvironmentVariableIsSet("QT_QPA_FONTDIR") && qEnvironmentVariableIsSet("WINDIR")) {
        qputenv("QT_QPA_FONTDIR",
                (qEnvironmentVariable("WINDIR") + QStringLiteral("\\Fonts")).toLocal8Bit());
    }
#endif
    // A release key in the developer's or CI's environment would make every unsigned test
    // release fail; tests of signatures set the key they need.
    qunsetenv("VELMAR_RELEASE_PUBLIC_KEY");
    QApplication app(argc, argv);
    // Tests press the main button the moment it appears, faster than any double-click; the
    // program ignores such presses as a double-click's second half. Tests of that guard set
    // the interval they need.
    QGuiApplication::styleHints()->setMouseDoubleClickInterval(0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
