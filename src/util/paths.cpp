/*
 * Decides containment by reducing paths to one canonical text and comparing those texts. CleanPath
 * splits a path into elements and folds them on a stack. IsWithin cleans both sides before
 * comparing prefixes, and JoinWithin glues, cleans and then asks IsWithin, so a climbing name is
 * caught once its dots are resolved.
 */
#include "util/paths.h"

#include <vector>

#include "util/format.h"

namespace tidemark::util {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." is not cancelled by the next one: "a/../../b" pops a, then keeps "..", giving
      // "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

bool IsWithin(std::string_view root, std::string_view path) {
  if (root.empty() || path.empty()) return false;
  if ((root.front() == '/') != (path.front() == '/')) return false;
  const std::string r = CleanPath(root);
  const std::string p = CleanPath(path);
  if (r == "/") return true;
  if (r == ".") return p != ".." && p.rfind("../", 0) != 0;
  if (p == r) return true;
  // The slash required after the prefix stops "/a/bc" from passing as inside "/a/b".
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

Result<std::string> JoinWithin(std::string_view root, std::string_view name) {
  if (root.empty()) return Errorf("empty root directory for %q", std::string(name));
  // C file calls stop at a NUL, so the path opened would differ from the text checked here.
  if (name.find('\0') != std::string_view::npos || root.find('\0') != std::string_view::npos) {
    return Errorf("path %q holds a NUL byte", std::string(name));
  }
  std::string joined(root);
  joined += '/';
  joined += name;
  std::string cleaned = CleanPath(joined);
  if (!IsWithin(root, cleaned)) {
    return Errorf("path %q leaves the directory %q", std::string(name), std::string(root));
  }
  return cleaned;
}

}  // namespace tidemark::util
