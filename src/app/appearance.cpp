#include "app/appearance.h"

#include <QApplication>
#include <QIcon>
#include <QStyleFactory>

QPalette lightPalette() {
    struct Role {
        QPalette::ColorRole role;
        QColor active;
        QColor disabled;
    };
    const QColor text(0x1d, 0x1d, 0x1f);
    const QColor muted(0x9a, 0x9a, 0x9e);
    const Role roles[] = {
        {QPalette::WindowText, text, muted},
        {QPalette::Button, QColor(0xe8, 0xe8, 0xea), QColor(0xee, 0xee, 0xf0)},
        {QPalette::Light, Qt::white, Qt::white},
        {QPalette::Midlight, QColor(0xf2, 0xf2, 0xf4), QColor(0xf2, 0xf2, 0xf4)},
        {QPalette::Dark, QColor(0xa0, 0xa0, 0xa5), QColor(0xb4, 0xb4, 0xb8)},
        {QPalette::Mid, QColor(0xc4, 0xc4, 0xc8), QColor(0xd0, 0xd0, 0xd4)},
        {QPalette::Text, text, muted},
        {QPalette::BrightText, Qt::white, Qt::white},
        {QPalette::ButtonText, text, muted},
        {QPalette::Base, Qt::white, QColor(0xf5, 0xf5, 0xf7)},
        {QPalette::Window, QColor(0xf5, 0xf5, 0xf7), QColor(0xf5, 0xf5, 0xf7)},
        {QPalette::Shadow, QColor(0x6e, 0x6e, 0x73), QColor(0x9a, 0x9a, 0x9e)},
        {QPalette::Highlight, kAccentColor, QColor(0xb4, 0xb4, 0xb8)},
        {QPalette::HighlightedText, kOnAccentColor, kOnAccentColor},
        {QPalette::Link, kAccentColor, muted},
        {QPalette::LinkVisited, QColor(0x6b, 0x3f, 0xb5), muted},
        {QPalette::AlternateBase, QColor(0xee, 0xee, 0xf0), QColor(0xee, 0xee, 0xf0)},
        {QPalette::NoRole, Qt::transparent, Qt::transparent},
        {QPalette::ToolTipBase, QColor(0xff, 0xff, 0xe1), QColor(0xff, 0xff, 0xe1)},
        {QPalette::ToolTipText, text, text},
        {QPalette::PlaceholderText, QColor(0x86, 0x86, 0x8b), muted},
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
        {QPalette::Accent, kAccentColor, muted},
#endif
    };
    QPalette palette;
    for (const Role& r : roles) {
        palette.setColor(QPalette::Active, r.role, r.active);
        palette.setColor(QPalette::Inactive, r.role, r.active);
        palette.setColor(QPalette::Disabled, r.role, r.disabled);
    }
    return palette;
}

void setUpApplication() {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(lightPalette());
    // Title bar and task bar show the display name, not the executable's file name; a bundle's
    // own name says the same for the Dock and the menu bar. Screen readers name the application
    // by its application name, which is the file name ("velmar-assistant") unless set. Nothing
    // we keep is placed by it: the log folder, the single-copy lock and its socket have names of
    // their own, and the settings and data folders that would follow it are never used.
    QCoreApplication::setApplicationName(kAppDisplayName);
    QGuiApplication::setApplicationDisplayName(kAppDisplayName);
}

QCoro::Task<> setApplicationIcon(QCoro::Task<> drawn) {
    co_await drawn;
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/assets/app_icon.png")));
}
