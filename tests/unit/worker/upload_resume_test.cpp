// The resume rule's pure parts: the time rule with its clock-skew margin and the choice of the
// listed parts that fit the part-size plan.
#include "worker/upload_resume.h"

#include <gtest/gtest.h>

namespace tidemark::worker {
namespace {

TEST(InitiatedAfterSource, MarginCoversSkewAndTruncatedSeconds) {
  struct Case {
    int64_t initiated, modified, skew;
    bool after;
  } cases[] = {
      {1000, 1000, 0, false},   // same second: the change may have come later in that second
      {1001, 1000, 0, true},
      {1900, 1000, 900, false},  // exactly the margin is not enough (seconds are cut)
      {1901, 1000, 900, true},
      {999, 1000, 0, false},
      {2000, 1000, -5, true},    // a negative margin counts as none
      {1000, 1000, -5, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InitiatedAfterSource(c.initiated, c.modified, c.skew), c.after)
        << c.initiated << " " << c.modified << " " << c.skew;
  }
}

std::vector<kvo::vex::ListPartType> Listed(const std::vector<std::pair<int, int64_t>>& parts) {
  std::vector<kvo::vex::ListPartType> out;
  for (const auto& [n, size] : parts) {
    kvo::vex::ListPartType p;
    p.PartNumber = n;
    p.Size = size;
    p.ETag = "etag-" + std::to_string(n);
    out.push_back(p);
  }
  return out;
}

TEST(ChooseKeptParts, KeepsOnlyPartsOfThePlanProvenByPartOne) {
  // 10 bytes in parts of 4: 4, 4, 2.
  const int64_t size = 10;
  const PartPlan plan = PlanParts(size, 4);
  ASSERT_EQ(plan.totalPartNum, 3);
  struct Case {
    const char* name;
    std::vector<std::pair<int, int64_t>> listed;
    bool proven;
    std::vector<int> kept;
    std::vector<int64_t> missing;
  } cases[] = {
      {"all fit", {{1, 4}, {2, 4}, {3, 2}}, true, {1, 2, 3}, {}},
      {"some missing", {{1, 4}, {3, 2}}, true, {1, 3}, {2}},
      {"wrong size is sent again", {{1, 4}, {2, 3}, {3, 2}}, true, {1, 3}, {2}},
      {"last part too long", {{1, 4}, {2, 4}, {3, 4}}, true, {1, 2}, {3}},
      {"beyond the plan is ignored", {{1, 4}, {4, 1}}, true, {1}, {2, 3}},
      {"no part 1", {{2, 4}, {3, 2}}, false, {}, {}},
      // Cut in parts of 6 (6, 4): part 2 has a fitting size but other bytes; part 1 gives it away.
      {"another part size", {{1, 6}, {2, 4}}, false, {}, {}},
      // No part stored yet (a worker that died right after initiating): no bytes to mix up.
      {"nothing listed", {}, true, {}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeptParts k = ChooseKeptParts(plan, size, Listed(c.listed));
    EXPECT_EQ(k.planProven, c.proven);
    std::vector<int> kept;
    for (const auto& p : k.kept) {
      kept.push_back(p.PartNumber);
      EXPECT_EQ(p.ETag, "etag-" + std::to_string(p.PartNumber));
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(k.missing, c.missing);
  }
}

TEST(ChooseKeptParts, PartsWithoutAUsableETagAreSentAgain) {
  const PartPlan plan = PlanParts(10, 4);
  auto listed = Listed({{1, 4}, {2, 4}, {3, 2}});
  listed[1].ETag = "";
  listed[2].ETag = std::string("\xff\xfe", 2);
  KeptParts k = ChooseKeptParts(plan, 10, listed);
  ASSERT_TRUE(k.planProven);
  ASSERT_EQ(k.kept.size(), 1u);
  EXPECT_EQ(k.missing, (std::vector<int64_t>{2, 3}));
}

TEST(UploadRegistry, ForgetsWhatItAbortsOrLeaves) {
  UploadRegistry r;
  r.Add("u1", nullptr, "b", "k1", 1);
  r.Add("u2", nullptr, "b", "k2", 2);
  r.Add("u1", nullptr, "b", "k1", 1);
  EXPECT_EQ(r.Size(), 2u);
  r.Remove("u2");
  EXPECT_EQ(r.Size(), 1u);
  r.LeaveAll();
  EXPECT_EQ(r.Size(), 0u);
  r.Add("u3", nullptr, "b", "k3", 3);
  r.AbortAll();  // no client: nothing to send, still forgotten
  EXPECT_EQ(r.Size(), 0u);
}

}  // namespace
}  // namespace tidemark::worker
