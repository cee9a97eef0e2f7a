// The floor for the start-up figure: the least a Qt Widgets program must do to show a window of
// the installer's size and fetch one document over HTTPS. Prints "floor finished" on stderr once
// the window is shown and the GET has ended, like the installer's "startup finished".
//
//     velmar-bench-floor URL [CA_FILE]

#include <QApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QWidget>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s URL [CA_FILE]\n", argv[0]);
        return 2;
    }
    QWidget window;
    window.resize(400, 600);
    window.show();

    // The same client set-up as the installer's: system proxy, system trust store plus the
    // developer's certificate.
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QString::fromLocal8Bit(argv[1])));
    if (argc > 2) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslConfiguration::systemCaCertificates() +
                              QSslCertificate::fromPath(QString::fromLocal8Bit(argv[2])));
        request.setSslConfiguration(tls);
    }
    QNetworkReply* reply = manager.get(request);
    QObject::connect(reply, &QNetworkReply::finished, &app, [reply, &window] {
        const QByteArray body = reply->readAll();
        const bool ok = reply->error() == QNetworkReply::NoError && !body.isEmpty();
        std::fprintf(stderr, "floor finished %s visible=%d bytes=%lld\n", ok ? "ok" : "FAILED",
                     window.isVisible() ? 1 : 0, static_cast<long long>(body.size()));
        std::fflush(stderr);
        QApplication::exit(ok ? 0 : 1);
    });
    return QApplication::exec();
}
