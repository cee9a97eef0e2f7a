#include "core/manifest.h"

#include "platform/devmode.h"
#include "platform/httperrors.h"
#include "platform/jsondepth.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <optional>

#ifndef VELMAR_MANIFEST_HOST
#error "VELMAR_MANIFEST_HOST must name the host of the release manifest"
#endif

namespace {

using Json = nlohmann::ordered_json;

enum class Charset { Utf8, UsAscii, Latin1, Utf8OrLatin1 };

QByteArray charsetParameter(const QByteArray& contentType) {
    const QList<QByteArray> parts = contentType.split(';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts[i].trimmed();
        const qsizetype equals = parameter.indexOf('=');
        if (equals < 0 || parameter.left(equals).trimmed().toLower() != "charset") {
            continue;
        }
        QByteArray value = parameter.mid(equals + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) {
            value = value.mid(1, value.size() - 2);
        }
        return value;
    }
    return {};
}

// application/json, or a structured +json type such as application/manifest+json.
bool isJsonMediaType(const QByteArray& contentType) {
    const QByteArray type = contentType.split(';').value(0).trimmed().toLower();
    return type == "application/json" || (type.contains('/') && type.endsWith("+json"));
}

Charset charsetOf(const QByteArray& contentType) {
    const QByteArray name = charsetParameter(contentType).toLower();
    if (name == "utf-8" || name == "csutf8") {
        return Charset::Utf8;
    }
    // The registered names of US-ASCII.
    static const QList<QByteArray> ascii{
        "us-ascii",  "ascii", "iso-ir-6", "ansi_x3.4-1968", "ansi_x3.4-1986", "iso_646.irv:1991",
        "iso646-us", "us",    "ibm367",   "cp367",          "csascii"};
    if (ascii.contains(name)) {
        return Charset::UsAscii;
    }
    // JSON between systems is UTF-8 (RFC 8259) and its media type has no charset parameter, so
    // most servers send none; older ones that serve Latin-1 still work, since their bytes are
    // rarely valid UTF-8.
    if (name.isEmpty() && isJsonMediaType(contentType)) {
        return Charset::Utf8OrLatin1;
    }
    return Charset::Latin1;
}

std::optional<QString> strictUtf8(const QByteArray& body) {
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(body);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

} // namespace

#ifndef VELMAR_PLUGIN_ID
#define VELMAR_PLUGIN_ID ""
#endif

namespace {
QUrl& commandLineManifestUrl() {
    static QUrl url;
    return url;
}
} // namespace

void overrideManifestUrl(const QUrl& url) {
    commandLineManifestUrl() = url;
}

QString builtInPluginId() {
    if (const auto overridden = developerSetting("VELMAR_PLUGIN_ID")) {
        return *overridden;
    }
    return QStringLiteral(VELMAR_PLUGIN_ID);
}

QUrl manifestUrl() {
    if (!commandLineManifestUrl().isEmpty()) {
        return commandLineManifestUrl();
    }
    if (const auto overridden = developerSetting("VELMAR_MANIFEST_URL")) {
        return QUrl(*overridden);
    }
    return QUrl(QStringLiteral("https://" VELMAR_MANIFEST_HOST "/apps/psx/77ee3966_PS.json"));
}

QString decodeManifestBody(const QByteArray& body, const QByteArray& contentType) {
    switch (charsetOf(contentType)) {
    case Charset::Utf8:
        if (auto text = strictUtf8(body)) {
            return *text;
        }
        throw ManifestError(QStringLiteral("The manifest is not valid UTF-8"));
    case Charset::Utf8OrLatin1:
        if (auto text = strictUtf8(body)) {
            return *text;
        }
        return QString::fromLatin1(body);
    case Charset::UsAscii:
        for (const char byte : body) {
            if (static_cast<unsigned char>(byte) > 0x7f) {
                throw ManifestError(QStringLiteral("The manifest is not valid US-ASCII"));
            }
        }
        return QString::fromLatin1(body);
    case Charset::Latin1:
        break;
    }
    return QString::fromLatin1(body);
}

Json parseManifest(const QString& text) {
    const std::string utf8 = text.toStdString();
    if (jsonNestedDeeperThan(utf8)) {
        throw ManifestError(QStringLiteral("The manifest is not valid JSON: nested more than %1 "
                                           "levels deep")
                                .arg(kMaxJsonDepth));
    }
    try {
        return Json::parse(utf8);
    } catch (const Json::exception& error) {
        throw ManifestError(QStringLiteral("The manifest is not valid JSON: %1")
                                .arg(QString::fromUtf8(error.what())));
    }
}

QString requiredString(const Json& manifest, const char* key) {
    if (!manifest.is_object()) {
        throw ManifestError(QStringLiteral("The manifest is not a JSON object"));
    }
    const auto found = manifest.find(key);
    if (found == manifest.end()) {
        throw ManifestError(QStringLiteral("The manifest has no \"%1\"").arg(QLatin1String(key)));
    }
    if (!found->is_string()) {
        throw ManifestError(QStringLiteral("The manifest's \"%1\" is not a string (%2)")
                                .arg(QLatin1String(key), QLatin1String(found->type_name())));
    }
    return QString::fromStdString(found->get<std::string>());
}

QString manifestSha256(const Json& manifest) {
    if (!manifest.is_object() || !manifest.contains("sha256")) {
        return {};
    }
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    const Json& value = manifest.at("sha256");
    // Release tools write these for "no digest".
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
        return {};
    }
    if (!value.is_string() ||
        !hex.match(QString::fromStdString(value.get<std::string>())).hasMatch()) {
        throw ManifestError(
            QStringLiteral("The manifest's \"sha256\" is not 64 hexadecimal digits"));
    }
    return QString::fromStdString(value.get<std::string>()).toLower();
}

QString manifestSignature(const Json& manifest) {
    if (!manifest.is_object() || !manifest.contains("signature")) {
        return {};
    }
    const Json& value = manifest.at("signature");
    if (value.is_null()) {
        return {};
    }
    if (!value.is_string()) {
        return QString::fromStdString(value.dump());
    }
    return QString::fromStdString(value.get<std::string>());
}
