#pragma once
// Splitting a text at every occurrence of one separator, keeping empty pieces: "a//b" at '/'
// gives "a", "", "b"; an empty text gives one empty piece. The pieces are views into the text.
// Thread safety: pure functions.
#include <string_view>
#include <vector>

namespace tidemark::util {

// Replaces the contents of `out` with the pieces (its capacity is kept for the next call).
inline void SplitInto(std::string_view text, char sep, std::vector<std::string_view>& out) {
  out.clear();
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

inline std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  SplitInto(text, sep, out);
  return out;
}

}  // namespace tidemark::util
