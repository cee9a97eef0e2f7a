#pragma once

#include "platform/errors.h"

#include <QByteArray>
#include <QString>

#include <optional>

// A release that the maker's key does not vouch for: signature missing, malformed, or not
// matching. Also a configured key that is not one.
class SignatureError : public AppError {
public:
    using AppError::AppError;
};

// The bytes a release signature covers: a fixed label, the plug-in's id and version and the
// package's SHA-256 (lower-case hex), one per line, LF line ends, no final LF.
QByteArray releaseSignedBytes(const QString& pluginId, const QString& versionString,
                              const QString& sha256Hex);

// Standard base64 with padding, nothing else (no line breaks, no URL alphabet, no missing or
// extra padding); nothing when the text is not exactly that.
std::optional<QByteArray> decodeStrictBase64(const QString& text);

// The maker's Ed25519 public key (the raw 32 bytes, base64) that releases must be signed with:
// developer mode's VELMAR_RELEASE_PUBLIC_KEY when set, else the one compiled in, else none.
std::optional<QString> releasePublicKey();

// Throws SignatureError unless `signature` (base64) is a valid Ed25519 signature by `publicKey`
// (base64 of the raw 32 bytes) over `message`.
void verifyEd25519(const QString& publicKey, const QByteArray& message, const QString& signature);
