#pragma once

#include <string_view>

// JSON from outside (the manifest, the host's PS.json) is refused above this nesting depth before
// it is parsed: copying, comparing and writing a JSON value recurse once per level, and a
// document of 100000 '[' would run the stack out (1 MiB on Windows' main thread). Real documents
// nest a few levels.
inline constexpr int kMaxJsonDepth = 256;

// Whether arrays and objects nest deeper than `limit` in the text, counting brackets outside
// strings. For ill-formed text the answer may be either; the parser rejects such text anyway.
bool jsonNestedDeeperThan(std::string_view text, int limit = kMaxJsonDepth);
