/*
 * Cuts a URL down to its path and decodes the percent escapes. Fragment, query, scheme and
 * authority are removed before decoding, so an encoded %3F or %23 stays in the path and does not
 * cut it.
 */
#include "agent/url_path.h"

#include "util/format.h"

namespace tidemark::agent {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool SchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

}  // namespace

Result<std::string> ParseURLPath(const std::string& url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return util::Errorf("parse %q: net/url: invalid control character in URL", url);
  }
  std::string rest = url;
  size_t cut = rest.find('#');
  if (cut != std::string::npos) rest.resize(cut);
  cut = rest.find('?');
  if (cut != std::string::npos) rest.resize(cut);
  size_t sep = rest.find("://");
  std::string path;
  if (sep != std::string::npos) {
    if (sep == 0) return util::Errorf("parse %q: missing protocol scheme", url);
    for (size_t i = 0; i < sep; ++i) {
      if (!SchemeChar(rest[i], i == 0)) return util::Errorf("parse %q: first path segment in URL cannot contain colon", url);
    }
    size_t slash = rest.find('/', sep + 3);
    path = slash == std::string::npos ? std::string() : rest.substr(slash);
  } else {
    path = rest;
  }
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    // Both digits must be present: in "a%2", i is 1 and i + 2 equals the size 3, so it is refused.
    if (i + 2 >= path.size() || Hex(path[i + 1]) < 0 || Hex(path[i + 2]) < 0) {
      return util::Errorf("parse %q: invalid URL escape %q", url, path.substr(i, 3));
    }
    // %41 gives 4 * 16 + 1 = 65, the letter A.
    out.push_back(static_cast<char>(Hex(path[i + 1]) * 16 + Hex(path[i + 2])));
    i += 2;
  }
  return out;
}

}  // namespace tidemark::agent
