#include "platform/systemproxy.h"

#include "platform/logging.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkProxyFactory>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace systemproxy {
namespace {

struct Settings {
    QMutex mutex;
    std::optional<std::chrono::milliseconds> limit;
    LookUp lookUp;
    // Hosts and ports whose look-up overstayed the limit, with the limit then.
    QHash<QString, std::chrono::milliseconds> timedOut;
    // Hosts and ports, with the proxy their last look-up chose.
    QHash<QString, QNetworkProxy> chosen;
};

Settings& settings() {
    static Settings instance;
    return instance;
}

QString where(const QUrl& url) {
    return QStringLiteral("%1:%2")
        .arg(url.host().toLower())
        .arg(url.port(url.scheme() == QLatin1String("http") ? 80 : 443));
}

QString durationText(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    return ms % 1000 == 0 ? QStringLiteral("%1 s").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
}

// The look-up's outcome, shared with the thread that may still be waiting for the system after
// the caller has given up.
struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<QList<QNetworkProxy>> proxies;
};

// As Qt's own use of the system's settings: its answer, and "no proxy" last, which a server
// socket needs to listen at all.
class Factory : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
        QList<QNetworkProxy> proxies = bounded(query);
        if (query.queryType() == QNetworkProxyQuery::UrlRequest) {
            Settings& s = settings();
            const QMutexLocker locker(&s.mutex);
            if (!proxies.isEmpty() && proxies.first().type() != QNetworkProxy::NoProxy) {
                s.chosen.insert(where(query.url()), proxies.first());
            } else {
                s.chosen.remove(where(query.url()));
            }
        }
        proxies << QNetworkProxy(QNetworkProxy::NoProxy);
        return proxies;
    }

private:
    static QList<QNetworkProxy> bounded(const QNetworkProxyQuery& query) {
        LookUp lookUp;
        std::optional<std::chrono::milliseconds> limit;
        {
            Settings& s = settings();
            const QMutexLocker locker(&s.mutex);
            lookUp = s.lookUp;
            limit = s.limit;
        }
        if (!lookUp) {
            lookUp = &QNetworkProxyFactory::systemProxyForQuery;
        }
        if (!limit) {
            return lookUp(query);
        }
        auto pending = std::make_shared<Pending>();
        // Its own thread: a look-up that never ends must not hold one of the pool's, which the
        // unpacking needs.
        std::thread([pending, lookUp, query] {
            QList<QNetworkProxy> proxies = lookUp(query);
            const std::lock_guard<std::mutex> lock(pending->mutex);
            pending->proxies = std::move(proxies);
            pending->done.notify_all();
        }).detach();
        std::unique_lock<std::mutex> lock(pending->mutex);
        const QString address = where(query.url());
        if (pending->done.wait_for(lock, *limit, [&] { return pending->proxies.has_value(); })) {
            Settings& s = settings();
            const QMutexLocker locker(&s.mutex);
            s.timedOut.remove(address);
            return *pending->proxies;
        }
        qCWarning(lcNetwork).noquote()
            << QStringLiteral("The system's proxy settings gave no answer for %1 within %2; the "
                              "request goes without a proxy")
                   .arg(address, durationText(*limit));
        {
            Settings& s = settings();
            const QMutexLocker locker(&s.mutex);
            s.timedOut.insert(address, *limit);
        }
        return {};
    }
};

} // namespace

void install() {
    static const bool done = [] {
        // Qt owns and deletes the factory.
        QNetworkProxyFactory::setApplicationProxyFactory(new Factory);
        return true;
    }();
    Q_UNUSED(done);
}

void setTimeLimit(std::optional<std::chrono::milliseconds> limit) {
    Settings& s = settings();
    const QMutexLocker locker(&s.mutex);
    s.limit = limit;
}

std::optional<std::chrono::milliseconds> timeLimit() {
    Settings& s = settings();
    const QMutexLocker locker(&s.mutex);
    return s.limit;
}

QString requestNote(const QUrl& url) {
    Settings& s = settings();
    const QMutexLocker locker(&s.mutex);
    const auto found = s.timedOut.constFind(where(url));
    if (found == s.timedOut.cend()) {
        return {};
    }
    return QStringLiteral("the system's proxy settings gave no answer within %1, so no proxy was "
                          "used")
        .arg(durationText(*found));
}

std::optional<QNetworkProxy> proxyFor(const QUrl& url) {
    Settings& s = settings();
    const QMutexLocker locker(&s.mutex);
    const auto found = s.chosen.constFind(where(url));
    return found == s.chosen.cend() ? std::nullopt : std::optional(*found);
}

LookUp setLookUpForTests(LookUp lookUp) {
    Settings& s = settings();
    const QMutexLocker locker(&s.mutex);
    s.timedOut.clear();
    return std::exchange(s.lookUp, std::move(lookUp));
}

} // namespace systemproxy
