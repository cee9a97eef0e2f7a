#include "platform/signature.h"

#include "platform/devmode.h"

#include <QRegularExpression>

#include <openssl/evp.h>

#include <memory>

#ifndef VELMAR_RELEASE_PUBLIC_KEY
#define VELMAR_RELEASE_PUBLIC_KEY ""
#endif

namespace {

constexpr qsizetype kPublicKeyBytes = 32;
constexpr qsizetype kSignatureBytes = 64;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

} // namespace

QByteArray releaseSignedBytes(const QString& pluginId, const QString& versionString,
                              const QString& sha256Hex) {
    return QByteArrayLiteral("velmar-release-v1\n") + pluginId.toUtf8() + '\n' +
           versionString.toUtf8() + '\n' + sha256Hex.toLower().toUtf8();
}

std::optional<QByteArray> decodeStrictBase64(const QString& text) {
    static const QRegularExpression shape(QStringLiteral("^[A-Za-z0-9+/]*={0,2}$"));
    if (text.size() % 4 != 0 || !shape.match(text).hasMatch()) {
        return std::nullopt;
    }
    const QByteArray ascii = text.toLatin1();
    auto decoded = QByteArray::fromBase64Encoding(ascii, QByteArray::AbortOnBase64DecodingErrors);
    // Re-encoding catches the spellings the decoder tolerates (stray bits in the last digit).
    if (!decoded || decoded.decoded.toBase64() != ascii) {
        return std::nullopt;
    }
    return decoded.decoded;
}

std::optional<QString> releasePublicKey() {
    if (auto overridden = developerSetting("VELMAR_RELEASE_PUBLIC_KEY")) {
        return overridden;
    }
    const QString builtIn = QStringLiteral(VELMAR_RELEASE_PUBLIC_KEY).trimmed();
    if (builtIn.isEmpty()) {
        return std::nullopt;
    }
    return builtIn;
}

void verifyEd25519(const QString& publicKey, const QByteArray& message, const QString& signature) {
    const std::optional<QByteArray> key = decodeStrictBase64(publicKey.trimmed());
    if (!key || key->size() != kPublicKeyBytes) {
        throw SignatureError(QStringLiteral(
            "This program's release key is not a valid Ed25519 public key; it cannot check the "
            "release"));
    }
    const std::optional<QByteArray> raw = decodeStrictBase64(signature);
    if (!raw || raw->size() != kSignatureBytes) {
        throw SignatureError(QStringLiteral(
            "The release's signature is malformed (expected the base64 text of 64 bytes)"));
    }
    const std::unique_ptr<EVP_PKEY, KeyFree> pkey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->constData()),
        static_cast<size_t>(key->size())));
    const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    if (!pkey || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        throw SignatureError(QStringLiteral("Ed25519 signatures cannot be checked on this system"));
    }
    const int verified =
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(raw->constData()),
                         static_cast<size_t>(raw->size()),
                         reinterpret_cast<const unsigned char*>(message.constData()),
                         static_cast<size_t>(message.size()));
    if (verified != 1) {
        throw SignatureError(QStringLiteral(
            "The release is not signed by the plug-in's maker: its signature does not match"));
    }
}
