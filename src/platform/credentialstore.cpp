#include "platform/credentialstore.h"

#include "platform/logging.h"

#include <QJsonDocument>
#include <QJsonObject>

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

// Runs the job to its end.
QCoro::Task<> run(QKeychain::Job& job) {
    // Awaiting starts here, before the job: its end is never missed.
    QCoro::Task<QKeychain::Job*> finished = qCoro(&job, &QKeychain::Job::finished);
    job.start();
    co_await finished;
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

QCoro::Task<std::optional<proxyauth::Credential>>
readProxyCredential(proxyauth::ProxyAddress proxy) {
    const JobPointer<QKeychain::ReadPasswordJob> job = newJob<QKeychain::ReadPasswordJob>(proxy);
    co_await run(*job);
    if (job->error() == QKeychain::EntryNotFound) {
        qCInfo(lcNetwork).noquote() << QStringLiteral("Nothing remembered for the proxy %1 in %2")
                                           .arg(proxy.text(), storeName());
        co_return std::nullopt;
    }
    if (job->error() != QKeychain::NoError) {
        qCWarning(lcNetwork).noquote()
            << QStringLiteral("Could not read %1 for the proxy %2 (%3); nothing remembered is used")
                   .arg(storeName(), proxy.text(), reasonOf(*job));
        co_return std::nullopt;
    }
    const QJsonObject entry = QJsonDocument::fromJson(job->textData().toUtf8()).object();
    const QJsonValue user = entry.value(QLatin1String("user"));
    const QJsonValue password = entry.value(QLatin1String("password"));
    if (!user.isString() || !password.isString()) {
        // Not one of ours, or damaged: as good as none. Its content stays out of the log.
        qCWarning(lcNetwork).noquote()
            << QStringLiteral("The entry for the proxy %1 in %2 is not one this program wrote; it "
                              "is not used")
                   .arg(proxy.text(), storeName());
        co_return std::nullopt;
    }
    qCInfo(lcNetwork).noquote() << QStringLiteral("A user name and password for the proxy %1 "
                                                  "are remembered in %2")
                                       .arg(proxy.text(), storeName());
    co_return proxyauth::Credential{user.toString(), password.toString()};
}

QCoro::Task<QString> rememberProxyCredential(proxyauth::ProxyAddress proxy,
                                             proxyauth::Credential credential) {
    const JobPointer<QKeychain::WritePasswordJob> job = newJob<QKeychain::WritePasswordJob>(proxy);
    QJsonObject entry;
    entry.insert(QLatin1String("user"), credential.user);
    entry.insert(QLatin1String("password"), credential.password);
    job->setTextData(QString::fromUtf8(QJsonDocument(entry).toJson(QJsonDocument::Compact)));
    co_await run(*job);
    if (job->error() != QKeychain::NoError) {
        const QString reason = reasonOf(*job);
        qCWarning(lcNetwork).noquote()
            << QStringLiteral("Could not remember the user name and password for the proxy %1 in "
                              "%2: %3")
                   .arg(proxy.text(), storeName(), reason);
        co_return reason;
    }
    qCInfo(lcNetwork).noquote()
        << QStringLiteral("Remembered the user name and password for the proxy %1 in %2")
               .arg(proxy.text(), storeName());
    co_return QString();
}

QCoro::Task<QString> forgetProxyCredential(proxyauth::ProxyAddress proxy) {
    const JobPointer<QKeychain::DeletePasswordJob> job =
        newJob<QKeychain::DeletePasswordJob>(proxy);
    co_await run(*job);
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
        const QString reason = reasonOf(*job);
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

} // namespace credentialstore
