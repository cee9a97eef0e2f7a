#include "networkfixture.h"

#include "platform/http.h"
#include "platform/httperrors.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <cstring>

namespace networktest {
namespace {

using testing_support::drainEvents;

// A reply that announces a length, delivers fewer bytes and then reports itself complete without
// an error: what Qt now and then makes of a body that the server cut short. No real server can
// make Qt do it on demand, so it comes through the adapter's client seam.
class ShortReply : public QNetworkReply {
public:
    ShortReply(const QNetworkRequest& request, QByteArray body, qint64 announced)
        : m_body(std::move(body)) {
        setRequest(request);
        setUrl(request.url());
        setOperation(QNetworkAccessManager::GetOperation);
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
        setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QByteArray("OK"));
        setHeader(QNetworkRequest::ContentLengthHeader, announced);
        setRawHeader("Content-Length", QByteArray::number(announced));
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        QTimer::singleShot(0, this, [this] {
            emit metaDataChanged();
            emit readyRead();
            QTimer::singleShot(0, this, [this] {
                setFinished(true);
                emit finished();
            });
        });
    }

    void abort() override {}
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override {
        return m_body.size() - m_offset + QIODevice::bytesAvailable();
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const qint64 n = std::min(maxSize, qint64(m_body.size()) - m_offset);
        std::memcpy(data, m_body.constData() + m_offset, static_cast<size_t>(n));
        m_offset += n;
        return n;
    }

private:
    QByteArray m_body;
    qint64 m_offset = 0;
};

class ShortReplyClient : public QNetworkAccessManager {
public:
    ShortReplyClient(QByteArray body, qint64 announced)
        : m_body(std::move(body))
        , m_announced(announced) {}

protected:
    QNetworkReply* createRequest(Operation, const QNetworkRequest& request, QIODevice*) override {
        // Owned by the client, as Qt's own replies are: it goes when the client does.
        auto* reply = new ShortReply(request, m_body, m_announced);
        reply->setParent(this);
        return reply;
    }

private:
    QByteArray m_body;
    qint64 m_announced;
};

class ScopedClientFactory {
public:
    explicit ScopedClientFactory(http::ClientFactory factory)
        : m_previous(http::setClientFactory(std::move(factory))) {}
    ~ScopedClientFactory() { http::setClientFactory(std::move(m_previous)); }
    ScopedClientFactory(const ScopedClientFactory&) = delete;
    ScopedClientFactory& operator=(const ScopedClientFactory&) = delete;

private:
    http::ClientFactory m_previous;
};

TEST_F(NetworkTest, BodyReportedCompleteShortOfItsLengthFailsAndKeepsTheBytes) {
    const QByteArray received(300, 'x');
    ScopedClientFactory client([received] { return new ShortReplyClient(received, 1000); });
    const QString target = tempFile(QStringLiteral("velmar.ccx"));

    const auto outcome = awaitTask(
        state.downloadPackageFile(QStringLiteral("https://cdn.example.com/p.ccx"), target));
    drainEvents();

    const auto error = outcome.errorAs<NetworkError>();
    ASSERT_TRUE(error) << "a short body must not count as a download";
    EXPECT_TRUE(error->message().contains(QStringLiteral("closed after 300 of 1000 bytes")))
        << error->message().toStdString();
    EXPECT_TRUE(error->message().contains(QStringLiteral("https://cdn.example.com/p.ccx")));
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), received) << "the received bytes stay until the next download";
}

} // namespace
} // namespace networktest
