#include "util/units.h"

#include <gtest/gtest.h>

#include <limits>

namespace tidemark::util {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The one table of the conversions: start-up, reload and the worker all use these functions.
TEST(UnitsTest, MegabitsAndGibibytesTable) {
  struct Case {
    int64_t in;
    int64_t wantBytesPerSecond;  // megabits per second in
    int64_t wantBytes;           // GiB in
  } cases[] = {
      {0, 0, 0},
      {1, 131072, 1073741824LL},
      {8, 1048576, 8589934592LL},
      {10, 1310720, 10737418240LL},
      {-3, -393216, -3221225472LL},
      {kMax / 131072, (kMax / 131072) * 131072, kMax},
      {kMax / 131072 + 1, kMax, kMax},
      {kMax / 1073741824LL, (kMax / 1073741824LL) * 131072, (kMax / 1073741824LL) * 1073741824LL},
      {kMax / 1073741824LL + 1, (kMax / 1073741824LL + 1) * 131072, kMax},
      {kMax, kMax, kMax},
      {kMin / 131072, (kMin / 131072) * 131072, kMin},
      {kMin, kMin, kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MbpsToBytesPerSecond(c.in), c.wantBytesPerSecond) << c.in;
    EXPECT_EQ(GiBToBytes(c.in), c.wantBytes) << c.in;
  }
}

}  // namespace
}  // namespace tidemark::util
