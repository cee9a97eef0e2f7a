// Build-time tool: velmar-iconpack (ico|icns) <source.png> <output>
#include "iconpack.h"

#include <QCoreApplication>
#include <QImageReader>
#include <QSaveFile>
#include <QTextStream>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTextStream err(stderr);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 4 || (args[1] != u"ico" && args[1] != u"icns")) {
        err << "usage: velmar-iconpack (ico|icns) <source.png> <output>\n";
        return 2;
    }
    QImageReader reader(args[2]);
    const QImage source = reader.read();
    if (source.isNull()) {
        err << "velmar-iconpack: cannot read " << args[2] << ": " << reader.errorString() << '\n';
        return 1;
    }
    try {
        const QByteArray data =
            args[1] == u"ico" ? iconpack::makeIco(source) : iconpack::makeIcns(source);
        QSaveFile out(args[3]);
        if (!out.open(QIODevice::WriteOnly) || out.write(data) != data.size() || !out.commit()) {
            err << "velmar-iconpack: cannot write " << args[3] << ": " << out.errorString() << '\n';
            return 1;
        }
    } catch (const iconpack::IconError& e) {
        err << "velmar-iconpack: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
