/*
 * Makes missing directories, working from the highest absent parent down to the path asked for.
 * EnsureDirectory does the first lookup and the reporting, MkdirAll the recursive creation, and
 * OsErrorText turns errno values into the texts they return.
 */
#include "config/dir_check.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "util/format.h"

namespace tidemark::config {

std::string OsErrorText(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  // Lower-case the first letter of sentence-style texts ("No such file..." -> "no such file...").
  if (reason.size() > 1 && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] + 32);
  }
  return util::Format("%s %s: %s", op, path, reason);
}

Status MkdirAll(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    // The lookup succeeded, so errno says nothing here and the reason is given by hand.
    return Error(OsErrorText("mkdir", path, ENOTDIR));
  }
  // Create the parent first.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;  // trailing separators
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;  // the last element
  // For "/a/b/" i ends at 4 and j at 3, so the parent is "/a". For "/a" j is 1 and for "a" it is
  // 0, which ends the recursion.
  if (j > 1) {
    Status parent = MkdirAll(path.substr(0, j - 1), mode);
    if (!parent.ok()) return parent;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Saved first because a failing lstat would overwrite errno.
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Error(OsErrorText("mkdir", path, err));
  }
  return Ok();
}

Status EnsureDirectory(const std::string& path, std::string_view lookupFailFmt, std::string_view createFailFmt,
                       std::ostream& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Ok();
  const int err = errno;
  // Only absence leads to creation; a denied lookup, for instance, is reported and returned.
  if (err != ENOENT) {
    Error e(OsErrorText("stat", path, err));
    out << util::Format(lookupFailFmt, e) << std::flush;
    return e;
  }
  Status made = MkdirAll(path, 0755);
  if (!made.ok()) {
    out << util::Format(createFailFmt, made.error()) << std::flush;
    return made.error();
  }
  return Ok();
}

}  // namespace tidemark::config
