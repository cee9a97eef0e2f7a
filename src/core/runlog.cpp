#include "core/runlog.h"

#include "core/manifest.h"
#include "platform/devmode.h"
#include "platform/errors.h"
#include "platform/hostsystem.h"
#include "platform/logfile.h"
#include "platform/logging.h"
#include "plugin/pluginregistry.h"

#include <QSysInfo>
#include <QtGlobal>

#include <exception>
#include <functional>

#ifndef VELMAR_BUILD
#define VELMAR_BUILD "unknown"
#endif

namespace {
QString folderOrReason(const std::function<QString()>& folder) {
    try {
        return folder();
    } catch (const std::exception& error) {
        return QStringLiteral("(none: %1)").arg(errorText(error));
    }
}
} // namespace

void logRunStart() {
    qCInfo(lcMain).noquote() << QStringLiteral("Velmar Assistant %1, build %2, %3")
                                    .arg(QStringLiteral(VELMAR_VERSION),
                                         QStringLiteral(VELMAR_BUILD),
                                         kDeveloperMode ? QStringLiteral("developer build")
                                                        : QStringLiteral("release build"));
    qCInfo(lcMain).noquote() << QStringLiteral("System: %1 (kernel %2 %3, %4)")
                                    .arg(QSysInfo::prettyProductName(), QSysInfo::kernelType(),
                                         QSysInfo::kernelVersion(),
                                         QSysInfo::currentCpuArchitecture());
    qCInfo(lcMain).noquote() << QStringLiteral("Qt %1").arg(QString::fromLatin1(qVersion()));
    qCInfo(lcMain).noquote() << QStringLiteral("Acting as: %1").arg(hostOsName(hostSystem().os));
    if (const auto folder = logfile::currentFolder()) {
        qCInfo(lcMain).noquote() << QStringLiteral("Log folder: %1").arg(*folder);
    }
    qCInfo(lcMain).noquote()
        << QStringLiteral("UXP folder: %1").arg(folderOrReason(&PluginRegistry::getUxpPath));
    qCInfo(lcMain).noquote() << QStringLiteral("Plug-ins folder: %1")
                                    .arg(folderOrReason(&PluginRegistry::getPluginsPath));
    qCInfo(lcMain).noquote() << QStringLiteral("Registry folder: %1")
                                    .arg(folderOrReason(&PluginRegistry::getPluginsInfoPath));
    qCInfo(lcMain).noquote() << QStringLiteral("Manifest: %1").arg(logSafeUrl(manifestUrl()));
}
