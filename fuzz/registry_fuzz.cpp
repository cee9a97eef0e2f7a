// PS.json decoding and the round trip: whatever loads must save to bytes that load to the same
// registry, and saving that again must give the same bytes.
#include "fuzzing.h"

#include "platform/errors.h"
#include "platform/hostsystem.h"
#include "plugin/pluginregistry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ensureApplication();
    static ScopedHostSystem host(HostOs::MacOS);
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    PluginRegistry loaded;
    try {
        loaded = PluginRegistry::decode(bytes);
    } catch (const AppError&) {
        return 0; // rejected input is fine; any other exception type is a finding
    }
    const QByteArray saved = loaded.encode();
    PluginRegistry reloaded;
    try {
        reloaded = PluginRegistry::decode(saved);
    } catch (const AppError& error) {
        std::fprintf(stderr, "saved registry does not load: %s\n", error.what());
        std::abort();
    }
    FUZZ_ASSERT(reloaded == loaded);
    FUZZ_ASSERT(reloaded.encode() == saved);
    return 0;
}
