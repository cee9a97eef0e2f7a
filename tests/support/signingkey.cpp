#include "support/signingkey.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace testing_support {

struct SigningKey::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

SigningKey::SigningKey()
    : m_key(std::make_unique<Key>()) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    const bool made = context != nullptr && EVP_PKEY_keygen_init(context) == 1 &&
                      EVP_PKEY_keygen(context, &m_key->pkey) == 1;
    EVP_PKEY_CTX_free(context);
    if (!made) {
        throw std::runtime_error("cannot make an Ed25519 key");
    }
}

SigningKey::~SigningKey() = default;

QString SigningKey::publicKey() const {
    unsigned char raw[32];
    size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(m_key->pkey, raw, &length) != 1 || length != sizeof raw) {
        throw std::runtime_error("cannot read the Ed25519 public key");
    }
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(raw), static_cast<qsizetype>(length)).toBase64());
}

QString SigningKey::sign(const QByteArray& message) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char signature[64];
    size_t length = sizeof signature;
    const bool signedOk =
        context != nullptr &&
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, m_key->pkey) == 1 &&
        EVP_DigestSign(context, signature, &length,
                       reinterpret_cast<const unsigned char*>(message.constData()),
                       static_cast<size_t>(message.size())) == 1;
    EVP_MD_CTX_free(context);
    if (!signedOk) {
        throw std::runtime_error("cannot sign with the Ed25519 key");
    }
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(signature), static_cast<qsizetype>(length))
            .toBase64());
}

} // namespace testing_support
