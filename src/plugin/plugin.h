#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

// One entry of the host's plug-in registry (PS.json). Immutable once made.
class Plugin {
public:
    // Four positional texts, then the optional ones. A Plugin made without a path gets the path
    // derived from pluginId and versionString on Windows and macOS; an explicit path is kept.
    Plugin(QString hostMinVersion, QString name, QString pluginId, QString versionString,
           std::optional<QString> path = std::nullopt,
           QString status = QStringLiteral("enabled"), QString type = QStringLiteral("uxp"),
           nlohmann::ordered_json extraMembers = nlohmann::ordered_json::object());

    const QString& hostMinVersion() const { return m_hostMinVersion; }
    const QString& name() const { return m_name; }
    const QString& path() const { return m_path; }
    const QString& pluginId() const { return m_pluginId; }
    const QString& status() const { return m_status; }
    const QString& type() const { return m_type; }
    const QString& versionString() const { return m_versionString; }
    // Members of the stored entry that this program does not know, in the order read.
    const nlohmann::ordered_json& extraMembers() const { return m_extra; }

    // Throws AppError (RegistryFormatError) when the entry breaks the format rules.
    static Plugin fromJson(const nlohmann::ordered_json& object);
    nlohmann::ordered_json toJson() const;

    // "$localPlugins\External\<id>_<version>" on Windows, "$localPlugins/External/<id>_<version>"
    // on macOS, none elsewhere.
    static std::optional<QString> derivedPath(const QString& pluginId, const QString& versionString);

    bool operator==(const Plugin& other) const = default;

private:
    QString m_hostMinVersion;
    QString m_name;
    QString m_path;
    QString m_pluginId;
    QString m_status;
    QString m_type;
    QString m_versionString;
    nlohmann::ordered_json m_extra;
};
