#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

// SHA-256 through OpenSSL's libcrypto: several times faster than QCryptographicHash (Qt 6.4
// feeds its SHA-256 byte by byte), which decided how long a large package took to check.
// Not thread-safe; one instance may move between threads when the hand-over is synchronised.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void addData(QByteArrayView data);
    // The digest in lower-case hexadecimal; ends the hash (no data may follow).
    QByteArray hexResult();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};
