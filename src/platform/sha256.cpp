#include "platform/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

struct Sha256::Context {
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(digest); }
};

Sha256::Sha256()
    : m_context(std::make_unique<Context>()) {
    if (m_context->digest == nullptr ||
        EVP_DigestInit_ex(m_context->digest, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
}

Sha256::~Sha256() = default;

void Sha256::addData(QByteArrayView data) {
    if (!data.isEmpty() &&
        EVP_DigestUpdate(m_context->digest, data.data(), static_cast<size_t>(data.size())) != 1) {
        throw std::runtime_error("SHA-256 update failed");
    }
}

QByteArray Sha256::hexResult() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_context->digest, digest, &length) != 1) {
        throw std::runtime_error("SHA-256 could not be completed");
    }
    return QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length))
        .toHex();
}
