/*
 * Turns the text of a Range header and the object's size into inclusive byte positions. The text
 * is trimmed, the unit and the dash are checked, and the numbers go through a strict digit parser;
 * `out` is written only when the result is kSatisfiable.
 */
#include "common/http_range.h"

#include <charconv>
#include <optional>

#include "common/http_message.h"

namespace tidemark::devstack {

namespace {
std::optional<uint64_t> Digits(std::string_view s) {
  // Nineteen digits stay below 2^64, so the value cannot overflow.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

RangeKind ParseSingleRange(std::string_view header, uint64_t size, ByteRange* out) {
  std::string h = TrimSpace(header);
  std::string_view v = h;
  if (v.size() < 6 || !EqualsIgnoreCase(v.substr(0, 6), "bytes=")) return RangeKind::kNone;
  v.remove_prefix(6);
  std::string rangeText = TrimSpace(v);
  if (rangeText.find(',') != std::string::npos) return RangeKind::kNone;
  size_t dash = rangeText.find('-');
  if (dash == std::string::npos) return RangeKind::kNone;
  std::string firstText = TrimSpace(std::string_view(rangeText).substr(0, dash));
  std::string lastText = TrimSpace(std::string_view(rangeText).substr(dash + 1));
  if (firstText.empty()) {
    // Suffix form: the last N bytes.
    auto n = Digits(lastText);
    if (!n) return RangeKind::kNone;
    if (*n == 0 || size == 0) return RangeKind::kUnsatisfiable;
    // With size 1000, "-300" gives 700 to 999 and "-5000" gives 0 to 999.
    out->first = *n >= size ? 0 : size - *n;
    out->last = size - 1;
    return RangeKind::kSatisfiable;
  }
  auto first = Digits(firstText);
  if (!first) return RangeKind::kNone;
  uint64_t last = 0;
  if (lastText.empty()) {
    // An open range on an empty object always ends here, so size - 1 cannot wrap.
    if (*first >= size) return RangeKind::kUnsatisfiable;
    last = size - 1;
  } else {
    auto l = Digits(lastText);
    // Checked before the size, so "9-2" is ignored even past the end.
    if (!l || *l < *first) return RangeKind::kNone;
    if (*first >= size) return RangeKind::kUnsatisfiable;
    last = *l >= size ? size - 1 : *l;
  }
  out->first = *first;
  out->last = last;
  return RangeKind::kSatisfiable;
}

}  // namespace tidemark::devstack
