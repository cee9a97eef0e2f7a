#pragma once

#if defined(_WIN32)
#include <windows.h>
#endif

namespace testing_support {

// Whether this Windows program runs under Wine, whose ntdll alone exports wine_get_version. For
// the few tests that Wine cannot mean: each says why when it skips.
inline bool underWine() {
#if defined(_WIN32)
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

} // namespace testing_support
