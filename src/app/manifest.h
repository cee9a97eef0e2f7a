#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

// The release manifest on the maker's file server.

// https://<VELMAR_MANIFEST_HOST>/apps/psx/77ee3966_PS.json, or developer mode's
// VELMAR_MANIFEST_URL in its place.
QUrl manifestUrl();

// The body as text, by the charset parameter of the Content-Type header: UTF-8 or US-ASCII when it
// names one of them (any case), ISO-8859-1 otherwise. A byte that is invalid in the chosen charset
// throws ManifestError.
QString decodeManifestBody(const QByteArray& body, const QByteArray& contentType);

// Throws ManifestError when the text is not JSON.
nlohmann::ordered_json parseManifest(const QString& text);

// A member that must be present and a JSON string; throws ManifestError otherwise (also when the
// value is not an object).
QString requiredString(const nlohmann::ordered_json& manifest, const char* key);

// The optional "sha256" in lower case, or empty when the manifest has none. A value that is not
// 64 hexadecimal digits throws ManifestError.
QString manifestSha256(const nlohmann::ordered_json& manifest);

// The optional "signature" as it stands, or empty when the manifest has none (absent, null or
// ""). A value that is not text is kept as its JSON text, so the check at install time calls it
// malformed instead of start-up failing.
QString manifestSignature(const nlohmann::ordered_json& manifest);
