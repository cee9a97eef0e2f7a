#include "platform/logging.h"

#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    installLogFormat();
    QLabel placeholder(QStringLiteral("Velmar Assistant"));
    placeholder.resize(400, 600);
    placeholder.show();
    return QApplication::exec();
}
