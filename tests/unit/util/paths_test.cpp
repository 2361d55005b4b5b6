/*
 * Tests path handling that works on the text of a path: CleanPath normalises it, IsWithin decides
 * whether a path stays under a root, and JoinWithin builds a path under a root or refuses. The
 * same cases of dot-dot, doubled slashes and trailing slashes recur through the three tables.
 */
#include "util/paths.h"

#include <gtest/gtest.h>

namespace tidemark::util {
namespace {

TEST(PathsTest, CleanPathTable) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A dot-dot removes the name before it; with none left it is kept in a relative path and dropped
  // at the root. So a/../../b becomes ../b, while /../a becomes /a.
  const Case cases[] = {
      {"", "."},          {"/", "/"},           {"a/b/c", "a/b/c"},     {"a//b", "a/b"},
      {"a/./b/", "a/b"},  {"a/../b", "b"},      {"../a", "../a"},       {"a/../../b", "../b"},
      {"/../a", "/a"},    {"/a/b/../../..", "/"}, {"./", "."},          {"/data//x/./y/..", "/data/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathsTest, IsWithinTable) {
  struct Case {
    const char* root;
    const char* path;
    bool want;
  };
  // A bare prefix match is not enough: /database begins with /data but is a sibling. Dot-dot
  // counts before the comparison, so /data/../etc is outside.
  const Case cases[] = {
      {"/data", "/data", true},          {"/data", "/data/a/b", true},     {"/data", "/database", false},
      {"/data", "/data/../etc", false},  {"/data/", "/data/x/../y", true}, {"/", "/anything", true},
      {"/data", "data/x", false},        {"dir", "dir/x", true},           {"dir", "dir/../../x", false},
      {".", "x/y", true},                {".", "../x", false},             {"/data", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWithin(c.root, c.path), c.want) << c.root << " " << c.path;
}

TEST(PathsTest, JoinWithinKeepsNamesInsideRoot) {
  struct Case {
    const char* root;
    const char* name;
    const char* want;  // nullptr: refused
  };
  // A leading slash in the name does not restart at the filesystem root: /a/b lands at /data/a/b.
  // An empty root is refused.
  const Case cases[] = {
      {"/data", "f", "/data/f"},
      {"/data", "/a/b", "/data/a/b"},
      {"/data/", "a/./b/../c", "/data/a/c"},
      {"/data", "../etc/passwd", nullptr},
      {"/data", "a/../../etc", nullptr},
      {"/data", "..", nullptr},
      {"", "a", nullptr},
  };
  for (const auto& c : cases) {
    auto r = JoinWithin(c.root, c.name);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_FALSE(r.ok()) << c.name << " gave " << (r.ok() ? *r : "");
    }
  }
  // The explicit length 3 keeps the NUL and the b; built from the literal alone, the string would
  // stop at a, an acceptable name.
  auto withNul = JoinWithin("/data", std::string("a\0b", 3));
  EXPECT_FALSE(withNul.ok());
}

}  // namespace
}  // namespace tidemark::util
