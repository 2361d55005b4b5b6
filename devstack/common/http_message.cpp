/*
 * Helpers for HTTP text: ASCII case folding, trimming and splitting, percent coding, query and
 * timestamp parsing, an ordered header list, body loading and reason phrases. Header lookups
 * compare names through EqualsIgnoreCase and walk the fields in stored order, which decides what
 * Get returns and how GetJoined combines repeats. ParseQuery cuts the raw text first and hands the
 * pieces to PercentDecode. Malformed input is reported by an empty optional, -1 or an error
 * result, which callers must check before using the value.
 */
#include "common/http_message.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace tidemark::devstack {

namespace {
// Works on ASCII only and ignores the locale; bytes above 127 pass through unchanged.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Equal lengths are required first, which also keeps the index valid for both views.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = LowerAscii(c);
  return out;
}

// For all-blank input b runs up to e, the second loop stops at once and the result is empty.
std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// Yields one part more than there are separators, keeping empty ones: "a,,b" gives "a", "" and
// "b", and an empty string gives one empty part.
std::vector<std::string> SplitOn(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    // When no separator is left, p is npos and the oversized count is clamped by substr to the end
    // of the string.
    out.push_back(s.substr(start, p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

std::string CollapseBlanks(const std::string& v) {
  std::string out;
  bool blank = false;
  for (char c : TrimSpace(v)) {
    if (c == ' ' || c == '\t') {
      // A run of blanks is only remembered here and written as one space before the next
      // character, so "a \t b" becomes "a b".
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

int64_t ParseIsoBasicTime(const std::string& s) {
  std::tm tm{};
  // Fixes the width and both letters beforehand, because strptime alone also accepts shorter
  // number fields.
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return -1;
  const char* end = strptime(s.c_str(), "%Y%m%dT%H%M%SZ", &tm);
  if (!end || *end) return -1;
  // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
  return static_cast<int64_t>(timegm(&tm));
}

// Decodes in a single pass, so "%2541" becomes "%41" and is not decoded again. A broken escape
// fails the whole string.
std::optional<std::string> PercentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the view: "%2" has size 2, so index 2 is already out and the
      // input is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F" this is 2 * 16 + 15 = 47, the slash.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string PercentEncode(std::string_view s, bool keepSlash) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char, bytes above 127 would be negative and c >> 4
  // would index before kHex. Byte 0xE9 gives digits 14 and 9, hence "%E9".
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~' || (keepSlash && c == '/');
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Splitting comes before decoding, so an encoded "%26" or "%3D" stays part of a name or value.
// "a=1&b&&c=" gives (a, 1), (b, empty) and (c, empty); order and duplicates are kept.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // pos may equal the size, for an empty query or after a trailing '&'; the item is then empty and
  // the next step ends the loop.
  while (pos <= raw.size()) {
    size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view item = raw.substr(pos, amp - pos);
    if (!item.empty()) {
      size_t eq = item.find('=');
      auto name = PercentDecode(item.substr(0, eq));
      auto value = eq == std::string_view::npos ? std::optional<std::string>("") : PercentDecode(item.substr(eq + 1));
      // One malformed escape rejects the whole query rather than dropping a single pair.
      if (!name || !value) return std::nullopt;
      out.emplace_back(std::move(*name), std::move(*value));
    }
    pos = amp + 1;
  }
  return out;
}

void Headers::Add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

// Replaces all fields of that name with one, which moves to the end of the list.
void Headers::Set(const std::string& name, std::string value) {
  Remove(name);
  fields_.push_back({name, std::move(value)});
}

// Rebuilds the list so that the remaining fields keep their order.
void Headers::Remove(std::string_view name) {
  std::vector<HeaderField> kept;
  for (auto& f : fields_) {
    if (!EqualsIgnoreCase(f.name, name)) kept.push_back(std::move(f));
  }
  fields_ = std::move(kept);
}

bool Headers::Has(std::string_view name) const { return Get(name).has_value(); }

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualsIgnoreCase(f.name, name)) return f.value;
  }
  return std::nullopt;
}

std::string Headers::GetOr(std::string_view name, std::string fallback) const {
  auto v = Get(name);
  return v ? *v : fallback;
}

// Joins repeated fields with a bare comma, so values "a" and "b" give "a,b". Without a match the
// result is nullopt, distinct from a field that is present but empty.
std::optional<std::string> Headers::GetJoined(std::string_view name) const {
  std::optional<std::string> out;
  for (const auto& f : fields_) {
    if (!EqualsIgnoreCase(f.name, name)) continue;
    // Tests whether a field was found, not whether its value is empty: an empty value followed by
    // "x" gives ",x".
    if (out) {
      *out += ",";
      *out += f.value;
    } else {
      out = f.value;
    }
  }
  return out;
}

// A body kept in a file is loaded into memory in full on each call, so the cost grows with its
// size.
Result<std::string> RequestBody::ReadAll() const {
  if (!InFile()) return memory;
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error("open request body " + file + ": " + std::strerror(errno));
  std::ostringstream ss;
  // For an empty file this insertion sets failbit on ss, but str() still returns the correct empty
  // string.
  ss << in.rdbuf();
  return ss.str();
}

// Codes outside the table give "Unknown"; a fault rule can lead here, as ParseFaultRule accepts
// any status from 100 to 599, such as 418.
std::string StatusReason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

}  // namespace tidemark::devstack
