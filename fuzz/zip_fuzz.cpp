// The ZIP adapter and the extraction into a temporary folder: whatever the archive holds, no
// file or folder may appear outside the plug-in's own folder. The local headers are checked by
// hand, so libzip's own consistency check is the oracle: what it accepts must open.
#include "fuzzing.h"

#include "platform/errors.h"
#include "platform/hostsystem.h"
#include "platform/zip.h"
#include "plugin/pluginregistry.h"

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <zip.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ensureApplication();
    QTemporaryDir work;
    FUZZ_ASSERT(work.isValid());
    const QString home = work.filePath(QStringLiteral("home"));
    const QString package = work.filePath(QStringLiteral("package.ccx"));
    {
        QFile file(package);
        FUZZ_ASSERT(file.open(QIODevice::WriteOnly));
        FUZZ_ASSERT(file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size)) ==
                    static_cast<qint64>(size));
    }
    int code = ZIP_ER_OK;
    if (zip_t* checked =
            zip_open(QFile::encodeName(package).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &code)) {
        zip_discard(checked);
    }
    // Duplicate names fail that check only after the local headers passed.
    if (code == ZIP_ER_OK || code == ZIP_ER_EXISTS) {
        try {
            const ZipReader reader(package);
        } catch (const ZipFormatError& error) {
            std::fprintf(stderr, "libzip's consistency check passed, the reader refused: %s\n",
                         error.what());
            std::abort();
        }
    }

    ScopedHostSystem host(HostSystem{HostOs::MacOS, [home](const QString& name) {
                                         return name == QLatin1String("HOME")
                                                    ? std::optional<QString>(home)
                                                    : std::nullopt;
                                     }});
    const Plugin plugin(QStringLiteral("23.0.0"), QStringLiteral("Fuzz"), QStringLiteral("fuzz.id"),
                        QStringLiteral("1.0.0"));
    try {
        runTask(PluginRegistry().extractPluginPackage(package, plugin));
    } catch (const AppError&) {
    }

    const QString target = PluginRegistry::getPluginsPath() + QStringLiteral("/fuzz.id_1.0.0");
    QDirIterator it(work.path(),
                    QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const bool inside = path == package || path == target || path.startsWith(target + '/') ||
                            (target.startsWith(path + '/'));
        if (!inside) {
            std::fprintf(stderr, "written outside the plug-in folder: %s\n", qPrintable(path));
            std::abort();
        }
    }
    return 0;
}
