/*
 * Turns one entry of the plug-in registry into a Plugin value and back. Reading checks the known
 * members and hands the whole JSON object to the constructor, which sifts out the members it does
 * not know and keeps them for writing. A read followed by a write therefore preserves foreign
 * data, though not always its position or an explicit null. Format violations surface as
 * RegistryFormatError, to which PluginRegistry::fromJson adds the entry's number.
 */
#include "plugin/plugin.h"

#include "platform/hostsystem.h"
#include "plugin/registryerrors.h"

#include <array>

namespace {
using nlohmann::ordered_json;

// The members this program understands, in the order they are read and written.
constexpr std::array<const char*, 7> kKnownMembers = {
    "hostMinVersion", "name", "path", "pluginId", "status", "type", "versionString"};

bool isKnownMember(const std::string& key) {
    for (const char* known : kKnownMembers) {
        if (key == known) {
            return true;
        }
    }
    return false;
}

QString fromUtf8(const std::string& text) {
    return QString::fromStdString(text);
}

// Null is rejected like any other non-string, but an empty string passes.
QString requiredString(const ordered_json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) {
        throw RegistryFormatError(
            QStringLiteral("member \"%1\" is missing").arg(QLatin1String(key)));
    }
    if (!it->is_string()) {
        throw RegistryFormatError(
            QStringLiteral("member \"%1\" must be a string").arg(QLatin1String(key)));
    }
    return fromUtf8(it->get_ref<const std::string&>());
}

// A missing member and an explicit null both give the fallback, so "status": null is read as
// "enabled" and written back as that string.
QString optionalString(const ordered_json& object, const char* key, const QString& fallback) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return fallback;
    }
    if (!it->is_string()) {
        throw RegistryFormatError(
            QStringLiteral("member \"%1\" must be a string or null").arg(QLatin1String(key)));
    }
    return fromUtf8(it->get_ref<const std::string&>());
}
} // namespace

Plugin::Plugin(QString hostMinVersion, QString name, QString pluginId, QString versionString,
               std::optional<QString> path, QString status, QString type,
               nlohmann::ordered_json extraMembers)
    : m_hostMinVersion(std::move(hostMinVersion))
    , m_name(std::move(name))
    , m_pluginId(std::move(pluginId))
    , m_status(std::move(status))
    , m_type(std::move(type))
    , m_versionString(std::move(versionString))
    , m_extra(ordered_json::object()) {
    // A path read from PS.json is the host's and stays as stored; only a new record gets ours.
    if (path) {
        m_path = std::move(*path);
    } else {
        // Uses the members because the parameters have already been moved from. Where no path can
        // be derived, m_path ends up empty.
        m_path = derivedPath(m_pluginId, m_versionString).value_or(QString());
    }
    // Extra members never shadow the seven known ones, so the written entry has each key once.
    if (extraMembers.is_object()) {
        for (auto it = extraMembers.begin(); it != extraMembers.end(); ++it) {
            if (!isKnownMember(it.key())) {
                m_extra[it.key()] = std::move(it.value());
            }
        }
    }
}

// The "$localPlugins" prefix is stored literally and not expanded here. On macOS, id "abc" with
// version "1.2.0" gives "$localPlugins/External/abc_1.2.0".
std::optional<QString> Plugin::derivedPath(const QString& pluginId, const QString& versionString) {
    const QString folder = pluginId + QLatin1Char('_') + versionString;
    switch (hostSystem().os) {
    case HostOs::Windows:
        return QStringLiteral("$localPlugins\\External\\") + folder;
    case HostOs::MacOS:
        return QStringLiteral("$localPlugins/External/") + folder;
    case HostOs::Other:
        break;
    }
    return std::nullopt;
}

Plugin Plugin::fromJson(const nlohmann::ordered_json& object) {
    if (!object.is_object()) {
        throw RegistryFormatError(QStringLiteral("entry must be an object"));
    }
    QString hostMinVersion = requiredString(object, "hostMinVersion");
    QString name = requiredString(object, "name");
    QString path = requiredString(object, "path");
    QString pluginId = requiredString(object, "pluginId");
    QString status = optionalString(object, "status", QStringLiteral("enabled"));
    QString type = optionalString(object, "type", QStringLiteral("uxp"));
    QString versionString = requiredString(object, "versionString");
    // The path is always passed as a present value, so even an empty stored path is kept and not
    // replaced by a derived one.
    return Plugin(std::move(hostMinVersion), std::move(name), std::move(pluginId),
                  std::move(versionString), std::move(path), std::move(status), std::move(type),
                  object);
}

nlohmann::ordered_json Plugin::toJson() const {
    ordered_json out = ordered_json::object();
    out["hostMinVersion"] = m_hostMinVersion.toStdString();
    out["name"] = m_name.toStdString();
    out["path"] = m_path.toStdString();
    out["pluginId"] = m_pluginId.toStdString();
    out["status"] = m_status.toStdString();
    out["type"] = m_type.toStdString();
    out["versionString"] = m_versionString.toStdString();
    // The constructor kept known keys out of m_extra, so this cannot overwrite the values set
    // above. Extras keep their relative order but follow the seven known members, even if one
    // stood first in the entry read.
    for (auto it = m_extra.begin(); it != m_extra.end(); ++it) {
        out[it.key()] = it.value();
    }
    return out;
}
