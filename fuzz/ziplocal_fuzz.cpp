// The hand-read local header check on its own, in memory and fast: against libzip's listing of
// the same bytes, with libzip's consistency check as the oracle (what it accepts must pass).
#include "fuzzing.h"

#include "platform/ziplocalheaders.h"

#include <QBuffer>
#include <QByteArray>

#include <zip.h>

namespace {

// libzip's archive over the bytes, or nothing when it does not open with these flags; `code`
// is its error then.
zip_t* openInMemory(const uint8_t* data, size_t size, int flags, int& code) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
    zip_t* archive = source != nullptr ? zip_open_from_source(source, flags, &error) : nullptr;
    if (archive == nullptr && source != nullptr) {
        zip_source_free(source);
    }
    code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    return archive;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int code = ZIP_ER_OK;
    zip_t* archive = openInMemory(data, size, ZIP_RDONLY, code);
    if (archive == nullptr) {
        return 0;
    }
    QList<ZipListedEntry> listed;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0) {
            zip_discard(archive);
            return 0;
        }
        listed.append({stat.crc, stat.comp_size, stat.size});
    }
    zip_discard(archive);

    QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QBuffer buffer(&bytes);
    FUZZ_ASSERT(buffer.open(QIODevice::ReadOnly));
    const LocalHeaderCheck check = checkLocalHeaders(buffer, listed);
    if (check.result == LocalHeaderCheck::Result::Ok ||
        check.result == LocalHeaderCheck::Result::NoDirectory) {
        FUZZ_ASSERT(check.entry == -1);
    } else {
        FUZZ_ASSERT(check.entry >= 0 && check.entry < listed.size());
    }

    zip_t* checked = openInMemory(data, size, ZIP_RDONLY | ZIP_CHECKCONS, code);
    if (checked != nullptr) {
        zip_discard(checked);
    }
    // Duplicate names fail that check only after the local headers passed.
    if (checked != nullptr || code == ZIP_ER_EXISTS) {
        if (check.result != LocalHeaderCheck::Result::Ok) {
            std::fprintf(stderr,
                         "libzip's consistency check passed; the local headers failed "
                         "(result %d, entry %lld)\n",
                         static_cast<int>(check.result), static_cast<long long>(check.entry));
            std::abort();
        }
    }
    return 0;
}
