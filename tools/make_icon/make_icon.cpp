// Draws the program's icon: a downward arrow into a tray on a blue-to-teal tile.
// Usage: velmar-make-icon assets/app_icon.png
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

int main(int argc, char** argv) {
    // Draws into an image only, so no display is needed.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output.png>\n", argv[0]);
        return 2;
    }
    constexpr int size = 256;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient tile(0, 0, size, size);
    tile.setColorAt(0.0, QColor(0x1f, 0x3c, 0x88));
    tile.setColorAt(1.0, QColor(0x12, 0x9c, 0x9c));
    p.fillRect(image.rect(), tile);

    // A soft light disc behind the symbol.
    QRadialGradient glow(size * 0.5, size * 0.42, size * 0.45);
    glow.setColorAt(0.0, QColor(255, 255, 255, 60));
    glow.setColorAt(1.0, QColor(255, 255, 255, 0));
    p.fillRect(image.rect(), glow);

    // The arrow: a shaft and a head, in white.
    QPainterPath arrow;
    arrow.moveTo(112, 44);
    arrow.lineTo(144, 44);
    arrow.lineTo(144, 120);
    arrow.lineTo(180, 120);
    arrow.lineTo(128, 172);
    arrow.lineTo(76, 120);
    arrow.lineTo(112, 120);
    arrow.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawPath(arrow);

    // The tray that receives it.
    QPen tray(Qt::white, 18, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(tray);
    p.setBrush(Qt::NoBrush);
    QPainterPath trayPath;
    trayPath.moveTo(56, 168);
    trayPath.lineTo(56, 208);
    trayPath.lineTo(200, 208);
    trayPath.lineTo(200, 168);
    p.drawPath(trayPath);
    p.end();

    if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
