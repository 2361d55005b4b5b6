#pragma once
// Directory checks of the configuration: look a directory up and create it (with its
// parents, mode 0755) when it is missing. Error texts name the operation and the path.
// Thread safety: pure functions over the file system.
#include <iosfwd>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tidemark::config {

// Creates `path` and its missing parents; succeeds when it already is a directory.
Status MkdirAll(const std::string& path, unsigned mode);

// Looks `path` up; when it does not exist creates it. On a look-up failure prints
// Format(lookupFailFmt, err) to `out`, on a creation failure Format(createFailFmt, err),
// and returns that error.
Status EnsureDirectory(const std::string& path, std::string_view lookupFailFmt, std::string_view createFailFmt,
                       std::ostream& out);

// Text of an OS error in the form "<op> <path>: <reason>".
std::string OsErrorText(std::string_view op, const std::string& path, int err);

}  // namespace tidemark::config
