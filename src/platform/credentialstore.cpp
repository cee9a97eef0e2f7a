#include "platform/credentialstore.h"

#include "platform/logging.h"
#include "platform/stop.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

#include <memory>

namespace credentialstore {
namespace {

// A job is kept until its end has been read, then goes with the next turn of the event loop:
// QtKeychain deletes a job itself only after emitting finished().
struct DeleteLater {
    void operator()(QKeychain::Job* job) const {
        if (job) {
            job->deleteLater();
        }
    }
};
template <typename JobType> using JobPointer = std::unique_ptr<JobType, DeleteLater>;

template <typename JobType> JobPointer<JobType> newJob(const proxyauth::ProxyAddress& proxy) {
    JobPointer<JobType> job(new JobType(kService));
    job->setAutoDelete(false);
    // Never a plain-text file when the system has no store.
    job->setInsecureFallback(false);
    job->setKey(proxyKey(proxy));
    return job;
}

std::optional<std::chrono::milliseconds>& readTimeLimit() {
    static std::optional<std::chrono::milliseconds> limit;
    return limit;
}

QString durationText(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    return ms % 1000 == 0 ? QStringLiteral("%1 s").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
}

// Runs the job until it ends, the limit passes or the run is stopped: empty when it ended, else
// why it was given up. A job given up on is left to end by itself and goes then, as the store
// may still call back into it.
template <typename JobType>
QCoro::Task<QString> run(JobPointer<JobType>& job, std::optional<std::chrono::milliseconds> limit) {
    QTimer over;
    over.setSingleShot(true);
    bool ended = false;
    QObject::connect(job.get(), &QKeychain::Job::finished, &over, [&] {
        ended = true;
        over.start(0);
    });
    QObject::connect(&stop::notifier(), &stop::Notifier::requested, &over, [&] { over.start(0); });
    QTimer limitTimer;
    limitTimer.setSingleShot(true);
    QObject::connect(&limitTimer, &QTimer::timeout, &over, [&] { over.start(0); });
    detail::Wake wake;
    QObject::connect(&over, &QTimer::timeout, &wake, &detail::Wake::woken);
    // Awaiting starts here, before the job: its end is never missed.
    auto waiting = qCoro(&wake, &detail::Wake::woken);
    if (const std::optional<QString> stopped = stop::requested()) {
        co_return *stopped;
    }
    job->start();
    if (limit) {
        limitTimer.start(*limit);
    }
    co_await waiting;
    if (ended) {
        co_return QString();
    }
    JobType* abandoned = job.release();
    QObject::disconnect(abandoned, nullptr, &over, nullptr);
    QObject::connect(abandoned, &QKeychain::Job::finished, abandoned, &QObject::deleteLater);
    if (const std::optional<QString> stopped = stop::requested()) {
        co_return *stopped;
    }
    co_return QStringLiteral("no answer within %1").arg(durationText(*limit));
}

QString reasonOf(const QKeychain::Job& job) {
    const QString reason = job.errorString().trimmed();
    return reason.isEmpty() ? QStringLiteral("error %1").arg(int(job.error())) : reason;
}

} // namespace

QString proxyKey(const proxyauth::ProxyAddress& proxy) {
    return QStringLiteral("%1 proxy %2").arg(kService, proxy.text());
}

QString storeName() {
#if defined(Q_OS_WIN)
    return QStringLiteral("Windows Credential Manager");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("the Keychain");
#else
    return QStringLiteral("the Secret Service");
#endif
}

bool Remembered::fits(const proxyauth::Challenge& challenge) const {
    return scheme == challenge.scheme &&
           (!proxyauth::schemeHasRealm(scheme) || realm == challenge.realm);
}

QCoro::Task<ReadOutcome> readProxyCredential(proxyauth::ProxyAddress proxy) {
    JobPointer<QKeychain::ReadPasswordJob> job = newJob<QKeychain::ReadPasswordJob>(proxy);
    QCoro::Task<QString> running = run(job, readTimeLimit());
    if (const QString givenUp = co_await running; !givenUp.isEmpty()) {
        qCWarning(lcNetwork).noquote()
            << QStringLiteral("Could not read %1 for the proxy %2 (%3); nothing remembered is used")
                   .arg(storeName(), proxy.text(), givenUp);
        co_return ReadOutcome{std::nullopt, givenUp};
    }
    if (job->error() == QKeychain::EntryNotFound) {
        qCInfo(lcNetwork).noquote() << QStringLiteral("Nothing remembered for the proxy %1 in %2")
                                           .arg(proxy.text(), storeName());
        co_return ReadOutcome{};
    }
    if (job->error() != QKeychain::NoError) {
        const QString reason = reasonOf(*job);
        qCWarning(lcNetwork).noquote()
            << QStringLiteral("Could not read %1 for the proxy %2 (%3); nothing remembered is used")
                   .arg(storeName(), proxy.text(), reason);
        co_return ReadOutcome{std::nullopt, reason};
    }
    const QJsonObject entry = QJsonDocument::fromJson(job->textData().toUtf8()).object();
    const QJsonValue user = entry.value(QLatin1String("user"));
    const QJsonValue password = entry.value(QLatin1String("password"));
    const QJsonValue scheme = entry.value(QLatin1String("scheme"));
    const QJsonValue realm = entry.value(QLatin1String("realm"));
    if (!user.isString() || !password.isString()) {
        // Not one of ours, or damaged: as good as none. Its content stays out of the log.
        qCWarning(lcNetwork).noquote()
            << QStringLiteral("The entry for the proxy %1 in %2 is not one this program wrote; it "
                              "is not used")
                   .arg(proxy.text(), storeName());
        co_return ReadOutcome{};
    }
    if (!scheme.isString() || scheme.toString().isEmpty()) {
        // Written before credentials belonged to a scheme: which one it was given for is not
        // known, so it answers none.
        qCWarning(lcNetwork).noquote()
            << QStringLiteral("The entry for the proxy %1 in %2 names no scheme; it is not used")
                   .arg(proxy.text(), storeName());
        co_return ReadOutcome{};
    }
    qCInfo(lcNetwork).noquote()
        << QStringLiteral("A user name and password for the proxy %1 are remembered in %2 for %3")
               .arg(proxy.text(), storeName(), scheme.toString());
    co_return ReadOutcome{
        Remembered{{user.toString(), password.toString()}, scheme.toString(), realm.toString()},
        QString()};
}

QCoro::Task<QString> rememberProxyCredential(proxyauth::ProxyAddress proxy, Remembered remembered) {
    JobPointer<QKeychain::WritePasswordJob> job = newJob<QKeychain::WritePasswordJob>(proxy);
    QJsonObject entry;
    entry.insert(QLatin1String("user"), remembered.credential.user);
    entry.insert(QLatin1String("password"), remembered.credential.password);
    entry.insert(QLatin1String("scheme"), remembered.scheme);
    if (proxyauth::schemeHasRealm(remembered.scheme)) {
        entry.insert(QLatin1String("realm"), remembered.realm);
    }
    job->setTextData(QString::fromUtf8(QJsonDocument(entry).toJson(QJsonDocument::Compact)));
    QCoro::Task<QString> running = run(job, std::nullopt);
    QString reason = co_await running;
    if (reason.isEmpty() && job->error() != QKeychain::NoError) {
        reason = reasonOf(*job);
    }
    if (!reason.isEmpty()) {
        qCWarning(lcNetwork).noquote()
            << QStringLiteral("Could not remember the user name and password for the proxy %1 in "
                              "%2: %3")
                   .arg(proxy.text(), storeName(), reason);
        co_return reason;
    }
    qCInfo(lcNetwork).noquote()
        << QStringLiteral("Remembered the user name and password for the proxy %1 in %2 for %3")
               .arg(proxy.text(), storeName(), remembered.scheme);
    co_return QString();
}

QCoro::Task<QString> forgetProxyCredential(proxyauth::ProxyAddress proxy) {
    JobPointer<QKeychain::DeletePasswordJob> job = newJob<QKeychain::DeletePasswordJob>(proxy);
    QCoro::Task<QString> running = run(job, std::nullopt);
    QString reason = co_await running;
    if (reason.isEmpty() && job->error() != QKeychain::NoError &&
        job->error() != QKeychain::EntryNotFound) {
        reason = reasonOf(*job);
    }
    if (!reason.isEmpty()) {
        qCWarning(lcNetwork).noquote()
            << QStringLiteral("Could not forget the user name and password for the proxy %1 in %2: "
                              "%3")
                   .arg(proxy.text(), storeName(), reason);
        co_return reason;
    }
    qCInfo(lcNetwork).noquote() << QStringLiteral(
                                       "Nothing remembered any more for the proxy %1 in %2")
                                       .arg(proxy.text(), storeName());
    co_return QString();
}

void setReadTimeLimit(std::optional<std::chrono::milliseconds> limit) {
    readTimeLimit() = limit;
}

} // namespace credentialstore
