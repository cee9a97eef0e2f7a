#include "core/releaserecord.h"

#include "platform/errors.h"
#include "platform/jsondepth.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "plugin/entryname.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QSet>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

namespace {
QString joinRelative(HostOs style, const QString& folder, const QString& relative) {
    QStringList parts{folder};
    parts += relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return joinPath(style, parts);
}

// The file's SHA-256 in lower-case hex, or nothing when it cannot be read whole.
std::optional<QByteArray> hashOf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    Sha256 hash;
    QByteArray buffer(256 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(buffer.data(), buffer.size());
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        hash.addData(QByteArrayView(buffer.constData(), got));
    }
    return hash.hexResult();
}

} // namespace

namespace releaserecord {
namespace {

using nlohmann::ordered_json;

constexpr int kFormat = 1;

std::optional<QString> nonEmptyEnv(const HostSystem& system, const char* name) {
    std::optional<QString> value = system.env(QLatin1String(name));
    if (!value || value->isEmpty()) {
        return std::nullopt;
    }
    return value;
}

std::string utf8(const QString& text) {
    return text.toStdString();
}

bool isSha256(const std::string& text) {
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Whether a record's path, joined to the folder, names a place below it on every system. The
// unpacking writes paths as segments joined with '/', none of them empty, "." or "..". One pass:
// a record lists every file of the release, and start-up reads it.
bool staysBelow(const QString& relative) {
    if (relative.isEmpty() ||
        (relative.size() >= 2 && relative.at(0).isLetter() && relative.at(1) == QLatin1Char(':'))) {
        return false;
    }
    qsizetype segmentStart = 0;
    for (qsizetype i = 0; i <= relative.size(); ++i) {
        if (i < relative.size()) {
            const QChar c = relative.at(i);
            if (c == QLatin1Char('\\') || c.unicode() < 0x20) {
                return false;
            }
            if (c != QLatin1Char('/')) {
                continue;
            }
        }
        const QStringView segment = QStringView(relative).mid(segmentStart, i - segmentStart);
        if (segment.isEmpty() || segment == u"." || segment == u"..") {
            return false;
        }
        segmentStart = i + 1;
    }
    return true;
}

// Why the parsed text is not the record of that release; empty when it is, and then `out` holds it.
QString parse(const ordered_json& json, const QString& pluginId, const QString& version,
              ReleaseRecord& out) {
    const auto text = [&json](const char* key) -> std::optional<QString> {
        const auto it = json.find(key);
        if (it == json.end() || !it->is_string()) {
            return std::nullopt;
        }
        return QString::fromStdString(it->get_ref<const std::string&>());
    };
    if (!json.is_object()) {
        return QStringLiteral("not a JSON object");
    }
    const auto format = json.find("format");
    if (format == json.end() || !format->is_number_integer() || format->get<int>() != kFormat) {
        return QStringLiteral("not a record this program writes (format)");
    }
    const std::optional<QString> id = text("pluginId");
    const std::optional<QString> release = text("version");
    const std::optional<QString> folder = text("folder");
    if (!id || !release || !folder || folder->isEmpty()) {
        return QStringLiteral("pluginId, version or folder is missing");
    }
    if (*id != pluginId || *release != version) {
        return QStringLiteral("it describes %1 %2").arg(*id, *release);
    }
    const auto files = json.find("files");
    if (files == json.end() || !files->is_array()) {
        return QStringLiteral("files is missing");
    }
    ReleaseRecord record{*id, *release, *folder, {}};
    QSet<QString> seen;
    for (const ordered_json& file : *files) {
        if (!file.is_object()) {
            return QStringLiteral("a file is not an object");
        }
        const auto path = file.find("path");
        const auto size = file.find("size");
        const auto sha256 = file.find("sha256");
        if (path == file.end() || !path->is_string() || size == file.end() ||
            !size->is_number_integer() || size->get<qint64>() < 0 || sha256 == file.end() ||
            !sha256->is_string() || !isSha256(sha256->get_ref<const std::string&>())) {
            return QStringLiteral("a file's path, size or sha256 is malformed");
        }
        const QString relative = QString::fromStdString(path->get_ref<const std::string&>());
        if (!staysBelow(relative) || seen.contains(relative)) {
            return QStringLiteral("the file path %1 is not one below the folder")
                .arg(printableEntryName(relative));
        }
        seen.insert(relative);
        record.files.append(UnpackedFile{relative, size->get<qint64>(),
                                         QByteArray::fromStdString(sha256->get<std::string>())});
    }
    out = std::move(record);
    return {};
}

} // namespace

std::optional<QString> folderFor(const HostSystem& system) {
    const QString app = QStringLiteral("Velmar Assistant");
    const QString releases = QStringLiteral("Releases");
    const auto join = [](const QStringList& parts) {
        return QDir::toNativeSeparators(joinPath(kNativePathStyle, parts));
    };
    switch (system.os) {
    case HostOs::MacOS:
        if (const auto home = nonEmptyEnv(system, "HOME")) {
            return join({*home, QStringLiteral("Library"), QStringLiteral("Application Support"),
                         app, releases});
        }
        return std::nullopt;
    case HostOs::Windows:
        if (const auto roaming = nonEmptyEnv(system, "APPDATA")) {
            return join({*roaming, app, releases});
        }
        return std::nullopt;
    case HostOs::Other:
        break;
    }
    if (const auto data = nonEmptyEnv(system, "XDG_DATA_HOME")) {
        return join({*data, app, releases});
    }
    if (const auto home = nonEmptyEnv(system, "HOME")) {
        return join({*home, QStringLiteral(".local"), QStringLiteral("share"), app, releases});
    }
    return std::nullopt;
}

QString filePath(const QString& recordsFolder, const QString& pluginId, const QString& version) {
    return joinPath(kNativePathStyle, {recordsFolder, pluginId + QLatin1Char('_') + version +
                                                          QStringLiteral(".json")});
}

void write(const QString& recordsFolder, const ReleaseRecord& record) {
    std::error_code made;
    createFolders(recordsFolder, made);
    if (made) {
        throw FileSystemError(QStringLiteral("Cannot create folder %1: %2")
                                  .arg(recordsFolder, QString::fromLocal8Bit(made.message())));
    }
    ordered_json files = ordered_json::array();
    for (const UnpackedFile& file : record.files) {
        files.push_back(ordered_json{
            {"path", utf8(file.path)}, {"size", file.size}, {"sha256", file.sha256.toStdString()}});
    }
    const ordered_json json{{"format", kFormat},
                            {"pluginId", utf8(record.pluginId)},
                            {"version", utf8(record.version)},
                            {"folder", utf8(record.folder)},
                            {"files", std::move(files)}};
    const QByteArray bytes = QByteArray::fromStdString(json.dump());
    const QString path = filePath(recordsFolder, record.pluginId, record.version);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        throw FileSystemError(
            QStringLiteral("Cannot write file %1: %2").arg(path, file.errorString()));
    }
}

std::optional<ReleaseRecord> read(const QString& recordsFolder, const QString& pluginId,
                                  const QString& version, QString* problem) {
    // The id and version may come from PS.json: a separator in them would name a file elsewhere.
    // No release of such a name is ever unpacked, so none has a record.
    for (const QString& part : {pluginId, version}) {
        if (part.contains(QLatin1Char('/')) || part.contains(QLatin1Char('\\'))) {
            return std::nullopt;
        }
    }
    const QString path = filePath(recordsFolder, pluginId, version);
    QFile file(path);
    if (!file.exists()) {
        return std::nullopt;
    }
    const auto fail = [&](const QString& why) -> std::optional<ReleaseRecord> {
        if (problem) {
            *problem = QStringLiteral("The record %1 is not used: %2").arg(path, why);
        }
        return std::nullopt;
    };
    if (!file.open(QIODevice::ReadOnly)) {
        return fail(file.errorString());
    }
    const QByteArray bytes = file.readAll();
    const std::string_view text(bytes.constData(), static_cast<size_t>(bytes.size()));
    if (jsonNestedDeeperThan(text)) {
        return fail(QStringLiteral("nested too deeply"));
    }
    const ordered_json json = ordered_json::parse(text, nullptr, false);
    if (json.is_discarded()) {
        return fail(QStringLiteral("not JSON"));
    }
    ReleaseRecord record;
    if (const QString why = parse(json, pluginId, version, record); !why.isEmpty()) {
        return fail(why);
    }
    return record;
}

bool remove(const QString& recordsFolder, const QString& pluginId, const QString& version) {
    const QString path = filePath(recordsFolder, pluginId, version);
    std::error_code error;
    std::filesystem::remove(nativePath(path), error);
    return !error;
}

} // namespace releaserecord

FolderComparison compareWithRecord(const ReleaseRecord& record, const QString& folder, HostOs style,
                                   CompareOptions options) {
    FolderComparison result;
    const auto done = [&] {
        return options.stopAtFirst && !(result.changed.isEmpty() && result.unrecorded.isEmpty());
    };
    QSet<QString> recorded;
    for (const UnpackedFile& file : record.files) {
        if (options.walk) {
            recorded.insert(file.path.normalized(QString::NormalizationForm_C));
        }
        const QString path = joinRelative(style, folder, file.path);
        const std::filesystem::path native = nativePath(path);
        const auto unreadable = [&](const std::error_code& error) {
            result.unreadable = QStringLiteral("Could not check %1: %2")
                                    .arg(path, QString::fromLocal8Bit(error.message()));
            return result;
        };
        std::error_code error;
        // One look per file where only sizes count (thousands of files at start-up): only a
        // file has a size. Content is compared only in the file itself: a link in its place is
        // not ours.
        std::uintmax_t size = options.hashes ? 0 : std::filesystem::file_size(native, error);
        if (options.hashes || error) {
            std::error_code typeError;
            const std::filesystem::file_status status =
                options.hashes ? std::filesystem::symlink_status(native, typeError)
                               : std::filesystem::status(native, typeError);
            if (status.type() == std::filesystem::file_type::not_found) {
                result.missing.append(file.path);
                continue;
            }
            if (typeError) {
                return unreadable(typeError);
            }
            if (status.type() != std::filesystem::file_type::regular) {
                (options.hashes ? result.changed : result.missing).append(file.path);
                if (done()) {
                    return result;
                }
                continue;
            }
            error.clear();
            size = std::filesystem::file_size(native, error);
            if (error) {
                return unreadable(error);
            }
        }
        if (static_cast<qint64>(size) != file.size) {
            result.changed.append(file.path);
        } else if (options.hashes) {
            const std::optional<QByteArray> hash = hashOf(path);
            if (!hash) {
                result.unreadable = QStringLiteral("Could not read %1").arg(path);
                return result;
            }
            if (*hash != file.sha256) {
                result.changed.append(file.path);
            }
        }
        if (done()) {
            return result;
        }
    }
    if (!options.walk) {
        return result;
    }
    const std::filesystem::path root = nativePath(folder);
    std::error_code error;
    // Links to folders are listed, not followed: what they lead to is not in this folder.
    std::filesystem::recursive_directory_iterator it(root, error);
    const std::filesystem::recursive_directory_iterator end;
    for (; !error && it != end; it.increment(error)) {
        std::error_code typeError;
        const std::filesystem::file_type type = it->symlink_status(typeError).type();
        if (type == std::filesystem::file_type::directory) {
            continue;
        }
        const QString relative =
            QString::fromStdU16String(it->path().lexically_relative(root).generic_u16string());
        if (typeError || type != std::filesystem::file_type::regular ||
            !recorded.contains(relative.normalized(QString::NormalizationForm_C))) {
            result.unrecorded.append(relative);
            if (done()) {
                return result;
            }
        }
    }
    if (error) {
        result.unreadable = QStringLiteral("Could not list %1: %2")
                                .arg(folder, QString::fromLocal8Bit(error.message()));
    }
    return result;
}
