#pragma once

#include "plugin/pluginregistry.h"

// The two registries the writer process swaps between. They differ in size by far, so a torn or
// interleaved write can never pass for either of them. Paths are explicit, so the writer (acting as
// macOS) and the test (on the real host) build the same bytes.
namespace crashtest {

inline PluginRegistry smallRegistry() {
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    extra["hostOwned"] = "kept";
    return PluginRegistry({Plugin("23.0.0", "Sample Tools", "a1b2c3d4", "1.2.0",
                                  QStringLiteral("$localPlugins/External/a1b2c3d4_1.2.0"))},
                          extra);
}

inline PluginRegistry largeRegistry() {
    QList<Plugin> plugins;
    for (int i = 0; i < 200; ++i) {
        const QString id = QStringLiteral("id%1").arg(i, 6, 10, QLatin1Char('0'));
        const QString version = QStringLiteral("2.%1.0").arg(i);
        plugins.append(Plugin("24.0.0", QStringLiteral("Large Set %1").arg(i), id, version,
                              QStringLiteral("$localPlugins/External/%1_%2").arg(id, version)));
    }
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    extra["hostOwned"] = std::string(4096, 'x');
    return PluginRegistry(std::move(plugins), extra);
}

} // namespace crashtest
