#pragma once
// Query-component escaping as URL query strings and object-list lines use it: unreserved
// characters kept, the blank as '+', every other byte as %XX (upper-case hex).
// Thread safety: a pure function.
#include <string>
#include <string_view>

namespace tidemark::util {

std::string QueryEscape(std::string_view s);

}  // namespace tidemark::util
