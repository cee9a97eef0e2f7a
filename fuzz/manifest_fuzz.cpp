// The manifest decoder: charset choice, strict decoding, JSON and the members. The first byte
// picks the Content-Type so the fuzzer explores every charset path.
#include "fuzzing.h"

#include "core/manifest.h"
#include "platform/errors.h"

#include <array>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ensureApplication();
    if (size == 0) {
        return 0;
    }
    static const std::array<QByteArray, 6> contentTypes = {
        QByteArray(),
        QByteArray("application/json"),
        QByteArray("application/json; charset=utf-8"),
        QByteArray("application/json; charset=US-ASCII"),
        QByteArray("text/plain; charset=\"ISO-8859-1\""),
        QByteArray("application/json;charset=UTF-8;q=1"),
    };
    const QByteArray& contentType = contentTypes[data[0] % contentTypes.size()];
    const QByteArray body(reinterpret_cast<const char*>(data + 1),
                          static_cast<qsizetype>(size - 1));
    try {
        const QString text = decodeManifestBody(body, contentType);
        const auto manifest = parseManifest(text);
        for (const char* key : {"hostMinVersion", "name", "pluginId", "versionString", "url"}) {
            const QString value = requiredString(manifest, key);
            FUZZ_ASSERT(!value.isNull() || value.isEmpty());
        }
        const QString sha = manifestSha256(manifest);
        FUZZ_ASSERT(sha.isEmpty() || sha.size() == 64);
    } catch (const AppError&) {
    }
    return 0;
}
