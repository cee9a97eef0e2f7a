#include "plugin/pluginregistry.h"

#include "platform/errors.h"
#include "platform/hostsystem.h"
#include "platform/jsondepth.h"
#include "platform/logging.h"
#include "platform/paths.h"
#include "platform/retry.h"
#include "plugin/registryerrors.h"

#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace {
using nlohmann::ordered_json;

QString systemReason(const std::error_code& error) {
    return QString::fromLocal8Bit(error.message());
}

// What stands at the path; fails when the system cannot tell (e.g. no right to search the
// folder above), so an unreadable registry is never taken for a missing one.
std::filesystem::file_type entryType(const QString& path) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(nativePath(path), error);
    if (error && status.type() != std::filesystem::file_type::not_found) {
        throw FileSystemError(
            QStringLiteral("Could not check %1: %2").arg(path, systemReason(error)));
    }
    return status.type();
}

// Makes the folder (with its parents) unless a folder already stands there. A file at the path
// counts as missing, so the creation is attempted and fails.
void ensureFolder(const QString& path) {
    if (entryType(path) == std::filesystem::file_type::directory) {
        return;
    }
    qCDebug(lcPlugin).noquote() << path + QStringLiteral(" not exist");
    std::error_code error;
    createFolders(path, error);
    if (error) {
        throw FileSystemError(
            QStringLiteral("Could not create folder %1: %2").arg(path, systemReason(error)));
    }
}

QString requireEnv(const char* name) {
    const auto value = hostSystem().env(QLatin1String(name));
    if (!value) {
        throw MissingValueError(
            QStringLiteral("The environment variable %1 is not set.").arg(QLatin1String(name)));
    }
    return *value;
}
} // namespace

PluginRegistry::PluginRegistry(QList<Plugin> plugins, nlohmann::ordered_json extraMembers)
    : m_plugins(std::move(plugins)) {
    if (extraMembers.is_object()) {
        for (auto it = extraMembers.begin(); it != extraMembers.end(); ++it) {
            if (it.key() != "plugins") {
                m_extra[it.key()] = std::move(it.value());
            }
        }
    }
}

// ---- Host folders ---------------------------------------------------------------------------

QString PluginRegistry::getUxpPath() {
    switch (hostSystem().os) {
    case HostOs::MacOS:
        return joinPath({requireEnv("HOME"), QStringLiteral("Library"),
                         QStringLiteral("Application Support"), QStringLiteral("Adobe"),
                         QStringLiteral("UXP")});
    case HostOs::Windows:
        return joinPath({requireEnv("APPDATA"), QStringLiteral("Adobe"), QStringLiteral("UXP")});
    case HostOs::Other:
        break;
    }
    throw UnsupportedError(QStringLiteral("This platform is not supported."));
}

QString PluginRegistry::getPluginsPath() {
    return joinPath({getUxpPath(), QStringLiteral("Plugins"), QStringLiteral("External")});
}

QString PluginRegistry::getPluginsInfoPath() {
    return joinPath({getUxpPath(), QStringLiteral("PluginsInfo"), QStringLiteral("v1")});
}

QCoro::Task<QString> PluginRegistry::getPsJsonPath() {
    // Both paths first, so a missing variable fails before anything is created.
    const QString pluginsPath = getPluginsPath();
    const QString pluginsInfoPath = getPluginsInfoPath();
    ensureFolder(pluginsPath);
    ensureFolder(pluginsInfoPath);
    co_return joinPath({pluginsInfoPath, QStringLiteral("PS.json")});
}

// ---- JSON mapping ---------------------------------------------------------------------------

PluginRegistry PluginRegistry::fromJson(const nlohmann::ordered_json& object) {
    if (!object.is_object()) {
        throw RegistryFormatError(QStringLiteral("the top level must be a JSON object"));
    }
    const auto list = object.find("plugins");
    if (list == object.end() || !list->is_array()) {
        throw RegistryFormatError(QStringLiteral("member \"plugins\" must be an array"));
    }
    QList<Plugin> plugins;
    plugins.reserve(static_cast<qsizetype>(list->size()));
    qsizetype index = 0;
    for (const ordered_json& entry : *list) {
        ++index;
        try {
            plugins.append(Plugin::fromJson(entry));
        } catch (const RegistryFormatError& error) {
            throw RegistryFormatError(
                QStringLiteral("entry %1 of \"plugins\": %2").arg(index).arg(error.message()));
        }
    }
    return PluginRegistry(std::move(plugins), object);
}

nlohmann::ordered_json PluginRegistry::toJson() const {
    ordered_json list = ordered_json::array();
    for (const Plugin& plugin : m_plugins) {
        list.push_back(plugin.toJson());
    }
    ordered_json out = ordered_json::object();
    out["plugins"] = std::move(list);
    for (auto it = m_extra.begin(); it != m_extra.end(); ++it) {
        out[it.key()] = it.value();
    }
    return out;
}

QByteArray PluginRegistry::encode() const {
    return QByteArray::fromStdString(toJson().dump());
}

PluginRegistry PluginRegistry::decode(const QByteArray& bytes) {
    if (jsonNestedDeeperThan(std::string_view(bytes.constData(), bytes.size()))) {
        throw RegistryFormatError(
            QStringLiteral("nested more than %1 levels deep").arg(kMaxJsonDepth));
    }
    ordered_json document;
    try {
        // The parser rejects ill-formed UTF-8 and skips a leading byte-order mark.
        document = ordered_json::parse(bytes.cbegin(), bytes.cend());
    } catch (const ordered_json::exception& error) {
        // parse_error, and out_of_range for a number too large for a double.
        throw RegistryFormatError(
            QStringLiteral("not valid JSON in UTF-8 (%1)").arg(QString::fromUtf8(error.what())));
    }
    return fromJson(document);
}

// ---- File -----------------------------------------------------------------------------------

QCoro::Task<PluginRegistry> PluginRegistry::loadRegistry() {
    const QString path = co_await getPsJsonPath();
    if (entryType(path) == std::filesystem::file_type::not_found) {
        co_return PluginRegistry();
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw FileSystemError(
            QStringLiteral("Could not read %1: %2").arg(path, file.errorString()));
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw FileSystemError(
            QStringLiteral("Could not read %1: %2").arg(path, file.errorString()));
    }
    try {
        co_return decode(bytes);
    } catch (const RegistryFormatError& error) {
        throw RegistryFormatError(
            QStringLiteral("Invalid plug-in registry %1: %2").arg(path, error.message()));
    }
}

QCoro::Task<> PluginRegistry::saveRegistry() const {
    const QString path = co_await getPsJsonPath();
    const QByteArray bytes = encode();
    // Written beside the old file and renamed over it, so PS.json is never left half-written.
    // The rename is what another program holding PS.json blocks, so only it is tried again.
    // Built outside the co_await expression: g++ 12 destroys temporaries in one twice.
    const Attempt replace = [&path, &bytes]() -> std::optional<AttemptFailure> {
        QSaveFile file(path);
        file.setDirectWriteFallback(false);
        if (!file.open(QIODevice::WriteOnly)) {
            throw FileSystemError(
                QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
        }
        // A short write or failed flush must not reach commit(): it would replace the old
        // file with a truncated one.
        if (file.write(bytes) != bytes.size() || !file.flush()) {
            const QString reason = file.errorString();
            file.cancelWriting();
            throw FileSystemError(QStringLiteral("Could not write %1: %2").arg(path, reason));
        }
        if (file.commit()) {
            return std::nullopt;
        }
        return AttemptFailure{file.errorString(),
                              kFilesCanBeHeld && file.error() == QFileDevice::RenameError};
    };
    const std::optional<AttemptFailure> failure = co_await retryHeldFileAsync(replace);
    if (failure) {
        qCCritical(lcPlugin).noquote()
            << QStringLiteral("PS.json not written, it stays as it was: ") + failure->reason;
        throw FileSystemError(QStringLiteral("Could not write %1: %2").arg(path, failure->reason));
    }
    qCInfo(lcPlugin).noquote() << QStringLiteral("Wrote %1: %2 plug-in(s), %3 bytes")
                                      .arg(path, QString::number(m_plugins.size()),
                                           QString::number(bytes.size()));
}

QCoro::Task<PluginRegistry>
PluginRegistry::updateRegistry(std::function<void(PluginRegistry&)> change) {
    PluginRegistry registry = co_await loadRegistry();
    change(registry);
    co_await registry.saveRegistry();
    co_return registry;
}

// ---- List -----------------------------------------------------------------------------------

void PluginRegistry::addPlugin(const Plugin& plugin) {
    // One entry per id: a registration made since our last read (by the host, another installer)
    // is replaced where it stands, never followed by a second entry the host would load twice.
    qsizetype at = -1;
    for (qsizetype i = 0; i < m_plugins.size(); ++i) {
        if (m_plugins.at(i).pluginId() == plugin.pluginId()) {
            at = i;
            break;
        }
    }
    if (at < 0) {
        m_plugins.append(plugin);
        return;
    }
    m_plugins[at] = plugin;
    m_plugins.erase(std::remove_if(m_plugins.begin() + at + 1, m_plugins.end(),
                                   [&plugin](const Plugin& entry) {
                                       return entry.pluginId() == plugin.pluginId();
                                   }),
                    m_plugins.end());
}

bool PluginRegistry::removePlugin(const QString& pluginId) {
    // Every entry with the id: a file written by someone else may hold two, and the host would
    // still load the plug-in from the one left behind.
    return m_plugins.removeIf(
               [&pluginId](const Plugin& entry) { return entry.pluginId() == pluginId; }) > 0;
}

std::optional<Plugin> PluginRegistry::getPlugin(const QString& pluginId) const {
    for (const Plugin& plugin : m_plugins) {
        if (plugin.pluginId() == pluginId) {
            return plugin;
        }
    }
    return std::nullopt;
}
