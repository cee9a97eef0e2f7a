#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace testing_support {

// A fresh Ed25519 key pair of the test's own, made through OpenSSL as a maker would with openssl.
class SigningKey {
public:
    SigningKey();
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    // The raw 32-byte public key, base64: what the program is built with.
    QString publicKey() const;
    // The base64 Ed25519 signature of the bytes.
    QString sign(const QByteArray& message) const;

private:
    struct Key;
    std::unique_ptr<Key> m_key;
};

} // namespace testing_support
