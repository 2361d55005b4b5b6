/*
 * Checks that splitting at a separator character gives one piece more than there are separators,
 * whether the pieces are returned or put into a vector of the caller.
 */
#include "util/split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tidemark::util {
namespace split_test {

TEST(Split, EveryOccurrenceMakesAPieceAndEmptyPiecesStay) {
  struct Case {
    std::string text;
    char sep;
    std::vector<std::string> want;
  } cases[] = {
      {"", '/', {""}},
      {"a", '/', {"a"}},
      {"a/b/c", '/', {"a", "b", "c"}},
      {"a//b", '/', {"a", "", "b"}},
      {"/a/", '/', {"", "a", ""}},
      {"ongoing-request=\"false\", expiry-date=\"Fri, 23 Dec 2022 00:00:00 GMT\"", '"',
       {"ongoing-request=", "false", ", expiry-date=", "Fri, 23 Dec 2022 00:00:00 GMT", ""}},
  };
  // One vector serves all the cases, so a piece left from an earlier call would break the size
  // check. "/a/" has two separators and must leave exactly three pieces.
  std::vector<std::string_view> reused = {"left", "over"};
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (auto v : Split(c.text, c.sep)) got.emplace_back(v);
    EXPECT_EQ(got, c.want) << c.text;
    SplitInto(c.text, c.sep, reused);  // replaces what the vector held
    ASSERT_EQ(reused.size(), c.want.size()) << c.text;
    for (size_t i = 0; i < reused.size(); ++i) EXPECT_EQ(reused[i], c.want[i]) << c.text;
  }
}

}  // namespace split_test
}  // namespace tidemark::util
