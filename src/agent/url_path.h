#pragma once
// The decoded path of a URL from an object list, parsed the way a lenient URL parser does:
// "scheme://authority/path?query#fragment", or a bare path. Control characters, bad percent
// escapes and a missing scheme before "://" are errors.
// Thread safety: a pure function.
#include <string>

#include "util/result.h"

namespace tidemark::agent {

Result<std::string> ParseURLPath(const std::string& url);

}  // namespace tidemark::agent
