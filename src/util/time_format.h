#pragma once
// Time texts used on the wire: ISO 8601 (UTC, seconds) and RFC 1123 with the zone GMT.
// Thread safety: pure functions.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tidemark::util {

// The current time as whole seconds since the Unix epoch.
int64_t NowUTCSeconds();
// 1704164645 -> "2024-01-02T03:04:05Z".
std::string FormatISO8601(int64_t seconds);
// Parses "2024-01-02T03:04:05Z" back to seconds.
Result<int64_t> ParseISO8601(std::string_view text);
// 1704164645 -> "Tue, 02 Jan 2024 03:04:05 GMT".
std::string FormatRFC1123(int64_t seconds);
// Parses "Tue, 02 Jan 2024 03:04:05 GMT" (the day name is not checked against the date).
Result<int64_t> ParseRFC1123(std::string_view text);

}  // namespace tidemark::util
