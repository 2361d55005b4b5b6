// The OBS source's storage-class table and the repair of one-digit days in restore dates.
#include <gtest/gtest.h>

#include "sources/obs_data_source.h"
#include "sources/source_rules.h"

namespace tidemark::sources {
namespace obs_rules_test {

// A fixed moment in November 2023 keeps the tables independent of the clock; the expiry dates
// below lie years to either side of it.
constexpr int64_t kNow = 1700000000;

// Builds the header of a finished restore; whether the copy is still readable depends on the date
// alone.
std::string restored(const std::string& date) { return "ongoing-request=\"false\", expiry-date=\"" + date + "\""; }

// The repair pads the day with a zero, which brings the date from 28 to 29 characters. Headers
// without a date, and the empty one, must come back unchanged.
TEST(ObsSource, DateRepair) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {restored("Wed, 7 Nov 2012 00:00:00 GMT"), restored("Wed, 07 Nov 2012 00:00:00 GMT")},  // 28 characters
      {restored("Wed, 07 Nov 2012 00:00:00 GMT"), restored("Wed, 07 Nov 2012 00:00:00 GMT")},  // 29: unchanged
      {"ongoing-request=\"true\"", "ongoing-request=\"true\""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(obsRepairRestore(c.in), c.want) << c.in;
  // Without the repair a one-digit day does not parse, so the copy would look unreadable.
  EXPECT_EQ(ParseRestoreStatus(restored("Sun, 2 Dec 2040 00:00:00 GMT"), kNow), RestoreState::NoReadableCopy);
  // The same header, once repaired, parses, and its expiry in 2040 is later than kNow.
  EXPECT_EQ(ParseRestoreStatus(obsRepairRestore(restored("Sun, 2 Dec 2040 00:00:00 GMT")), kNow), RestoreState::Readable);
}

TEST(ObsSource, StorageClassTable) {
  // One message covers the expired, the unfinished and the missing restore.
  const std::string blocked = "source storage class: COLD not allow download, it must be retrieved after thawing";
  struct Case {
    // An empty class counts as STANDARD. Names are matched with their case, so "warm" is refused
    // although "WARM" is known.
    const char* cls;
    std::string restore;
    std::string want;
    bool ok;
  } cases[] = {
      {"", "", "STANDARD", true},
      {"STANDARD", "", "STANDARD", true},
      {"WARM", "", "STANDARD_IA", true},
      {"COLD", restored("Sun, 23 Dec 2040 00:00:00 GMT"), "COLD", true},
      {"COLD", restored("Sun, 2 Dec 2040 00:00:00 GMT"), "COLD", true},  // readable only after the repair
      {"COLD", restored("Fri, 2 Dec 2011 00:00:00 GMT"), blocked, false},
      {"COLD", "ongoing-request=\"true\"", blocked, false},
      {"COLD", "", blocked, false},
      {"DEEP_ARCHIVE", "", "source storage class: DEEP_ARCHIVE not support", false},
      {"INTELLIGENT_TIERING", "", "source storage class: INTELLIGENT_TIERING not support", false},
      {"warm", "", "source storage class: warm not support", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cls) + " / " + c.restore);
    auto r = obsStorageClass(c.cls, c.restore, kNow);
    // The message prints whichever side the result holds, as reading the value of a failed result
    // or the error of a good one would be wrong.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error().text);
    EXPECT_EQ(c.ok ? *r : r.error().text, c.want);
  }
}

}  // namespace obs_rules_test
}  // namespace tidemark::sources
