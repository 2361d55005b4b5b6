#pragma once
// Lexical path helpers. Paths that arrive inside tasks are data: these helpers decide
// containment on the text alone (no file-system access, symbolic links are not followed),
// so a name such as "a/../../etc/passwd" can be refused before anything is opened.
// Thread safety: pure functions.
#include <string>
#include <string_view>

#include "util/result.h"

namespace tidemark::util {

// The shortest lexically equivalent path: repeated "/" collapsed, "." elements removed,
// ".." elements removed together with the element before them; ".." at the root of an
// absolute path is dropped, ".." leading a relative path is kept. The empty path gives ".".
std::string CleanPath(std::string_view path);

// True when `path` names `root` itself or something below it, after both are cleaned.
// Both must be of the same kind (absolute or relative); a relative path is never inside
// an absolute root and vice versa.
bool IsWithin(std::string_view root, std::string_view path);

// Joins `name` under `root` lexically and returns the cleaned result when it stays inside
// `root` (leading "/" of `name` is taken as relative to root). A name that climbs out of
// root, an empty root or a name holding a NUL byte gives an error.
Result<std::string> JoinWithin(std::string_view root, std::string_view name);

}  // namespace tidemark::util
