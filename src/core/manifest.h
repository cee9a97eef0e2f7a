#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

// The release manifest on the maker's file server.

// Real manifests are a few hundred bytes; anything past this is not one, and is not read.
inline constexpr qint64 kMaxManifestBytes = 1024 * 1024;

// https://<VELMAR_MANIFEST_HOST>/apps/psx/77ee3966_PS.json, or developer mode's
// VELMAR_MANIFEST_URL in its place.
QUrl manifestUrl();
// A command line's --manifest (an internal mirror, say): the address for the rest of the run, in
// front of both of the above.
void overrideManifestUrl(const QUrl& url);

// The plug-in this build installs, as the build was told (the CMake value VELMAR_PLUGIN_ID, or
// developer mode's VELMAR_PLUGIN_ID in its place): what PS.json is searched for when the manifest
// is not read. Empty when the build was not told.
QString builtInPluginId();

// The body as text, by the charset parameter of the Content-Type header: UTF-8 or US-ASCII when it
// names one of them (any case), ISO-8859-1 when it names another. A JSON media type
// (application/json or a +json type) without a charset is UTF-8 when the body is valid UTF-8 and
// ISO-8859-1 otherwise; any other type without one is ISO-8859-1. A byte that is invalid in a
// named charset throws ManifestError.
QString decodeManifestBody(const QByteArray& body, const QByteArray& contentType);

// Throws ManifestError when the text is not JSON.
nlohmann::ordered_json parseManifest(const QString& text);

// A member that must be present and a JSON string; throws ManifestError otherwise (also when the
// value is not an object).
QString requiredString(const nlohmann::ordered_json& manifest, const char* key);

// The optional "sha256" in lower case, or empty when the manifest has none (also when it is null
// or the empty text). Any other value that is not 64 hexadecimal digits throws ManifestError.
QString manifestSha256(const nlohmann::ordered_json& manifest);

// The optional "signature" as it stands, or empty when the manifest has none (absent, null or
// ""). A value that is not text is kept as its JSON text, so the check at install time calls it
// malformed instead of start-up failing.
QString manifestSignature(const nlohmann::ordered_json& manifest);
