#pragma once

#include "plugin/plugin.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

// One file the unpacking put in place: its path below the plug-in folder (segments joined with
// '/'), its size and the SHA-256 of its content in lower-case hex.
struct UnpackedFile {
    QString path;
    qint64 size = 0;
    QByteArray sha256;
    bool operator==(const UnpackedFile& other) const = default;
};

// The host's registry of UXP plug-ins in memory, plus the class-level operations that find the
// host's folders and unpack packages into them.
class PluginRegistry {
public:
    PluginRegistry() = default;
    explicit PluginRegistry(QList<Plugin> plugins,
                            nlohmann::ordered_json extraMembers = nlohmann::ordered_json::object());

    // Host folders. Each call reads the environment again.
    static QString getUxpPath();
    static QString getPluginsPath();
    static QString getPluginsInfoPath();
    // Creates the external plug-in folder and the registry folder when missing.
    static QCoro::Task<QString> getPsJsonPath();

    static PluginRegistry fromJson(const nlohmann::ordered_json& object);
    nlohmann::ordered_json toJson() const;
    // The registry's written form: compact, UTF-8, no BOM, no trailing newline.
    QByteArray encode() const;
    // Parses the bytes of a PS.json file (a leading UTF-8 BOM is accepted).
    static PluginRegistry decode(const QByteArray& bytes);

    // An empty registry when PS.json does not exist; throws FileSystemError or
    // RegistryFormatError (the file is never changed by a load).
    static QCoro::Task<PluginRegistry> loadRegistry();
    // Replaces PS.json atomically: when the save fails, the previous file stays whole.
    // The registry must outlive the task.
    QCoro::Task<> saveRegistry() const;
    // Reads PS.json again, applies `change` to what it holds and saves that, so an entry that the
    // host or another installer wrote since our last read is kept. Returns the registry as saved;
    // throws as loadRegistry and saveRegistry do, and then PS.json is as it was.
    static QCoro::Task<PluginRegistry> updateRegistry(std::function<void(PluginRegistry&)> change);

    // Appends the plug-in, or replaces the first entry with its id in place (dropping any later
    // entry with that id), so the registry lists each id once.
    void addPlugin(const Plugin& plugin);
    // Removes every entry with the id; true when there was one.
    bool removePlugin(const QString& pluginId);
    std::optional<Plugin> getPlugin(const QString& pluginId) const;

    const QList<Plugin>& plugins() const { return m_plugins; }
    const nlohmann::ordered_json& extraMembers() const { return m_extra; }

    // The folder a release is unpacked into: getPluginsPath()/<pluginId>_<versionString>.
    // Throws UnsafePathError when the id or version would make it another folder.
    static QString releaseFolder(const QString& pluginId, const QString& versionString);

    // Unpacks the package at packagePath into releaseFolder(). Uses none of the registry's data.
    // Returns the files it put in place, in the package's order; a name the package holds
    // twice is listed once, with the content that stayed.
    QCoro::Task<QList<UnpackedFile>> extractPluginPackage(QString packagePath, Plugin plugin) const;

    bool operator==(const PluginRegistry& other) const = default;

private:
    QList<Plugin> m_plugins;
    nlohmann::ordered_json m_extra = nlohmann::ordered_json::object();
};
