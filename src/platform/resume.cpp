#include "platform/resume.h"

#include "platform/httperrors.h"
#include "platform/logging.h"

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <limits>

namespace {

// The validator If-Range may name: a strong ETag, or else the Last-Modified date.
QByteArray validatorOf(const http::Response& response) {
    const QByteArray etag = response.etag.trimmed();
    if (etag.startsWith('"') && etag.endsWith('"') && etag.size() >= 2) {
        return etag;
    }
    return response.lastModified.trimmed();
}

// An error's text with the address in the form the log may hold.
QString logSafeText(QString text, const QUrl& address) {
    return text.replace(address.toDisplayString(), logSafeUrl(address));
}

QString waitText(std::chrono::milliseconds wait) {
    return wait.count() % 1000 == 0 ? QStringLiteral("%1 s").arg(wait.count() / 1000)
                                    : QStringLiteral("%1 ms").arg(wait.count());
}

std::chrono::milliseconds waitBefore(int nextTry, std::chrono::milliseconds base) {
    // 1, 2, 4, 8 times the base before the second, third, fourth and fifth try.
    return base * (qint64(1) << std::max(0, nextTry - 2));
}

} // namespace

std::chrono::milliseconds retryBase() {
    // Eight times the base must still fit a timer's int.
    return http::millisecondsSetting("VELMAR_RETRY_BASE_MS", kRetryBase,
                                     std::numeric_limits<int>::max() / 8);
}

DownloadTries::DownloadTries(QUrl address)
    : m_address(std::move(address))
    , m_base(retryBase()) {}

void DownloadTries::begin(const http::RequestHeaders& headers) {
    ++m_tries;
    QString range = QStringLiteral("the whole body");
    for (const auto& [name, value] : headers) {
        if (name == "Range") {
            range = QStringLiteral("Range %1, If-Range naming the file's %2")
                        .arg(QString::fromLatin1(value), m_validator.startsWith('"')
                                                             ? QStringLiteral("ETag")
                                                             : QStringLiteral("Last-Modified"));
        }
    }
    qCInfo(lcNetwork).noquote() << QStringLiteral("Package download, try %1 of %2: GET %3, %4")
                                       .arg(m_tries)
                                       .arg(kMaxDownloadTries)
                                       .arg(logSafeUrl(m_address), range);
}

QString DownloadTries::purpose() const {
    return QStringLiteral("package download, try %1 of %2").arg(m_tries).arg(kMaxDownloadTries);
}

void DownloadTries::firstAnswer(const http::Response& response) {
    m_validator = validatorOf(response);
    m_total = response.contentLength;
    m_appending = false;
}

http::RequestHeaders DownloadTries::nextHeaders(qint64 written) const {
    if (written <= 0 || m_validator.isEmpty()) {
        return {};
    }
    return {{"Range", "bytes=" + QByteArray::number(written) + '-'}, {"If-Range", m_validator}};
}

DownloadTries::Decision DownloadTries::judge(const http::Response& response, qint64 written) {
    if (response.status == 200) {
        qCInfo(lcNetwork).noquote()
            << QStringLiteral("Package download: the whole file came, so it starts again from "
                              "zero (%1 bytes written are dropped)")
                   .arg(written);
        m_validator = validatorOf(response);
        m_total = response.contentLength;
        m_appending = false;
        return Decision::ReadFromZero;
    }
    if (response.status != 206) {
        qCWarning(lcNetwork).noquote()
            << QStringLiteral("Package download: giving up on HTTP %1").arg(response.status);
        return Decision::Fail;
    }
    // The one 206 that fits: from exactly the first missing byte to the end of the same file.
    const std::optional<http::ContentRange> range = http::parseContentRange(response.contentRange);
    const bool asked = !nextHeaders(written).isEmpty();
    const qint64 start = asked ? written : 0;
    const bool fits =
        range && range->first == start && range->complete &&
        (!m_total || *range->complete == *m_total) && range->last == *range->complete - 1 &&
        (!response.contentLength || *response.contentLength == range->last - range->first + 1);
    if (fits) {
        m_total = range->complete;
        m_appending = true;
        if (start != written) {
            // The whole file as a 206, to a request without a range: it replaces what is there.
            qCInfo(lcNetwork).noquote()
                << QStringLiteral("Package download: the whole file came, so it starts again from "
                                  "zero (%1 bytes written are dropped)")
                       .arg(written);
            return Decision::ReadFromZero;
        }
        qCInfo(lcNetwork).noquote()
            << QStringLiteral("Package download: appending from byte %1 of %2")
                   .arg(start)
                   .arg(*m_total);
        return Decision::Append;
    }
    if (!asked) {
        // Asking again without a range would only bring the same answer.
        qCWarning(lcNetwork).noquote()
            << QStringLiteral("Package download: giving up on a part of the file that was not "
                              "asked for");
        return Decision::Fail;
    }
    qCWarning(lcNetwork).noquote()
        << QStringLiteral("Package download: the answer is not the missing part of the same file, "
                          "so it starts again from zero (%1 bytes written are dropped)")
               .arg(written);
    m_validator.clear();
    m_appending = false;
    return Decision::AskFromZero;
}

std::optional<QString> DownloadTries::incomplete(qint64 written) const {
    if (!m_appending || !m_total || written == *m_total) {
        return std::nullopt;
    }
    return QStringLiteral("GET %1 failed: the file ended after %2 of %3 bytes")
        .arg(logSafeUrl(m_address), QString::number(written), QString::number(*m_total));
}

bool DownloadTries::anotherAfterBreak(qint64 written, const QString& error) {
    const QString safeError = logSafeText(error, m_address);
    if (written <= m_furthest) {
        qCWarning(lcNetwork).noquote()
            << QStringLiteral("Package download: giving up after try %1, which got no further "
                              "than byte %2: %3")
                   .arg(m_tries)
                   .arg(m_furthest)
                   .arg(safeError);
        return false;
    }
    m_furthest = written;
    if (m_tries >= kMaxDownloadTries) {
        qCWarning(lcNetwork).noquote()
            << QStringLiteral("Package download: giving up after %1 tries at byte %2: %3")
                   .arg(m_tries)
                   .arg(written)
                   .arg(safeError);
        return false;
    }
    qCWarning(lcNetwork).noquote()
        << QStringLiteral("Package download: try %1 broke off at byte %2 (%3); trying again in %4")
               .arg(m_tries)
               .arg(written)
               .arg(safeError, waitText(nextWait()));
    return true;
}

bool DownloadTries::anotherAfterRefusal(const QString& why) {
    if (m_tries >= kMaxDownloadTries) {
        qCWarning(lcNetwork).noquote()
            << QStringLiteral("Package download: giving up after %1 tries: %2")
                   .arg(m_tries)
                   .arg(logSafeText(why, m_address));
        return false;
    }
    qCInfo(lcNetwork).noquote() << QStringLiteral("Package download: trying again from zero in %1")
                                       .arg(waitText(nextWait()));
    return true;
}

std::chrono::milliseconds DownloadTries::nextWait() const {
    return waitBefore(m_tries + 1, m_base);
}

QCoro::Task<http::Response> getWithRetries(QUrl url, qint64 maxBodyBytes) {
    const std::chrono::milliseconds base = retryBase();
    // A server that goes quiet twice would only cost another idle time-out each try: the
    // second ends start-up, about two minutes in, not three.
    bool wentQuietBefore = false;
    for (int tryNumber = 1;; ++tryNumber) {
        const QString tryText =
            QStringLiteral("try %1 of %2")
                .arg(QString::number(tryNumber), QString::number(kMaxManifestTries));
        qCInfo(lcNetwork).noquote() << QStringLiteral("GET %1, %2").arg(logSafeUrl(url), tryText);
        QString failure;
        try {
            // Built outside the co_await expression: g++ 12 destroys temporaries in one twice.
            QCoro::Task<http::Response> request = http::get(url, maxBodyBytes, tryText);
            http::Response response = co_await request;
            co_return response;
        } catch (const ResponseTooLargeError&) {
            throw;
        } catch (const NetworkError& error) {
            if (!error.worthRetrying() || tryNumber >= kMaxManifestTries ||
                (error.wentQuiet() && wentQuietBefore)) {
                qCWarning(lcNetwork).noquote()
                    << QStringLiteral("GET %1: giving up after %2 tries: %3")
                           .arg(logSafeUrl(url), QString::number(tryNumber),
                                logSafeText(error.message(), url));
                throw;
            }
            failure = error.message();
            wentQuietBefore = error.wentQuiet();
        }
        const std::chrono::milliseconds wait = waitBefore(tryNumber + 1, base);
        qCWarning(lcNetwork).noquote()
            << QStringLiteral("GET %1, try %2 failed (%3); trying again in %4")
                   .arg(logSafeUrl(url), QString::number(tryNumber), logSafeText(failure, url),
                        waitText(wait));
        co_await QCoro::sleepFor(wait);
    }
}
