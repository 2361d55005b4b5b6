#pragma once
// HTTP dates in the RFC 1123 form with the literal zone GMT ("Mon, 02 Jan 2006 15:04:05 GMT"),
// the form in which last-modified times travel between sources and the migration.
// Thread safety: pure functions (no use of the process time zone).
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tidemark::util {

// Whole seconds since 1970-01-01 00:00:00 UTC. An empty text fails with "time string is
// empty"; anything but the exact form above (a numeric zone included) fails with a parse error.
Result<int64_t> parseGMTToUnix(std::string_view text);

// The RFC 1123 GMT text of a Unix time in seconds.
std::string FormatGMT(int64_t unixSeconds);

}  // namespace tidemark::util
