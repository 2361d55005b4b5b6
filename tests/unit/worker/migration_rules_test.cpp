/*
 * Checks the rules that settle a migration before and after the transfer: how an object is cut
 * into parts, which storage class it gets, and which code its outcome is reported with. PlanParts
 * chooses a part size and count, and PartRangeOf turns that plan and a part number starting at 1
 * into a byte range. The remaining rules map values directly, so their tests are mostly tables.
 */
#include "worker/migration_rules.h"

#include <gtest/gtest.h>

#include "sources/oss_data_source.h"

namespace tidemark::worker {
namespace {

constexpr int64_t MiB = 1048576;
constexpr int64_t GiB = 1024 * MiB;

TEST(PlanParts, SizesAndCounts) {
  // The part size is the block size until more than 10000 parts would be needed; then it is size /
  // 10000 rounded up to whole MiB. For 100 GiB that is 102400 / 10000 = 10.24, so 11 MiB, and
  // 102400 / 11 rounds up to 9310 parts.
  struct Case {
    const char* name;
    int64_t size, block, partSize, parts;
  } cases[] = {
      {"exactly one block", 8 * MiB, 8 * MiB, 8 * MiB, 1},
      {"block plus one byte", 8 * MiB + 1, 8 * MiB, 8 * MiB, 2},
      {"three and a bit", 3 * 5 + 2, 5, 5, 4},
      {"at the part limit", 10000 * 8 * MiB, 8 * MiB, 8 * MiB, 10000},
      // 10001 parts at 8 MiB: ceil(N/10000) is just above 8 MiB, so the part becomes 9 MiB.
      {"one part over the limit", 10000 * 8 * MiB + 1, 8 * MiB, 9 * MiB, 8889},
      {"100 GiB", 100 * GiB, 8 * MiB, 11 * MiB, 9310},
      {"5 TiB", kMaxObjectSize, 8 * MiB, 525 * MiB, 9987},
      {"zero block is taken as one", 3, 0, 1, 3},
  };
  for (const auto& c : cases) {
    PartPlan p = PlanParts(c.size, c.block);
    EXPECT_EQ(p.partSize, c.partSize) << c.name;
    EXPECT_EQ(p.totalPartNum, c.parts) << c.name;
    EXPECT_LE(p.totalPartNum, kMaxPartCount) << c.name;
  }
}

TEST(PlanParts, RangesCoverTheObjectExactly) {
  const int64_t sizes[] = {8 * MiB + 1, 10000 * 8 * MiB + 1, 17, 100 * GiB};
  for (int64_t size : sizes) {
    // 17 bytes in blocks of 4 make five parts, the last holding a single byte.
    PartPlan p = PlanParts(size, size == 17 ? 4 : 8 * MiB);
    int64_t next = 0;
    int64_t total = 0;
    for (int64_t n = 1; n <= p.totalPartNum; ++n) {
      PartRange r = PartRangeOf(p, size, n);
      // Each part must start right after the previous one ended. Both ends of a range are
      // inclusive, hence the + 1 in the length and in the next start.
      ASSERT_EQ(r.rangeStart, next) << size << " part " << n;
      ASSERT_EQ(r.contentLength, r.rangeEnd - r.rangeStart + 1);
      ASSERT_GT(r.contentLength, 0);
      ASSERT_LE(r.contentLength, p.partSize);
      next = r.rangeEnd + 1;
      total += r.contentLength;
    }
    EXPECT_EQ(total, size);
  }
  // With one byte past a block, the second part starts and ends at the same offset.
  PartRange last = PartRangeOf(PlanParts(8 * MiB + 1, 8 * MiB), 8 * MiB + 1, 2);
  EXPECT_EQ(last.rangeStart, 8 * MiB);
  EXPECT_EQ(last.rangeEnd, 8 * MiB);
  EXPECT_EQ(last.contentLength, 1);
}

TEST(DecideStorageClass, Rules) {
  // result holds the chosen class when ok is set and the expected error text otherwise. A class
  // named in dst wins over the other two columns. SAME_AS_SOURCE takes the proposed class, turned
  // into its MAZ form for a MAZ bucket, where COLD and an empty proposal are refused. Names are
  // case-sensitive.
  struct Case {
    const char* dst;
    const char* bucket;
    const char* proposed;
    bool ok;
    const char* result;
  } cases[] = {
      {"STANDARD", "", "COLD", true, "STANDARD"},
      {"STANDARD_IA", "MAZ_STANDARD", "", true, "STANDARD_IA"},
      {"COLD", "", "STANDARD", true, "COLD"},
      {"ARCHIVE", "", "STANDARD", true, "ARCHIVE"},
      {"MAZ_STANDARD", "", "STANDARD", true, "MAZ_STANDARD"},
      {"MAZ_STANDARD_IA", "", "STANDARD", true, "MAZ_STANDARD_IA"},
      {"SAME_AS_SOURCE", "", "COLD", true, "COLD"},
      {"SAME_AS_SOURCE", "STANDARD", "STANDARD_IA", true, "STANDARD_IA"},
      {"SAME_AS_SOURCE", "MAZ_STANDARD", "STANDARD", true, "MAZ_STANDARD"},
      {"SAME_AS_SOURCE", "MAZ_STANDARD_IA", "STANDARD_IA", true, "MAZ_STANDARD_IA"},
      {"SAME_AS_SOURCE", "MAZ_STANDARD", "COLD", false,
       "the destination storageClass: COLD not support migrate to vex MAZ"},
      {"SAME_AS_SOURCE", "MAZ_STANDARD_IA", "", false,
       "the destination storageClass:  not support migrate to vex MAZ"},
      {"", "", "STANDARD", false, "the destination storageClass:  not supported"},
      {"GLACIER", "", "STANDARD", false, "the destination storageClass: GLACIER not supported"},
      {"standard", "", "STANDARD", false, "the destination storageClass: standard not supported"},
  };
  for (const auto& c : cases) {
    StorageClassDecision d = DecideStorageClass(c.dst, c.bucket, c.proposed);
    EXPECT_EQ(d.ok, c.ok) << c.dst << "/" << c.bucket << "/" << c.proposed;
    if (c.ok) {
      EXPECT_EQ(d.storageClass, c.result) << c.dst << "/" << c.bucket << "/" << c.proposed;
    } else {
      EXPECT_EQ(d.errText, c.result) << c.dst << "/" << c.bucket << "/" << c.proposed;
    }
  }
}

TEST(OutcomeCodes, RetCodeAndPreparationStatus) {
  EXPECT_EQ(RetCodeOf(VEX_OK), 0);
  EXPECT_EQ(RetCodeOf(WORKER_STATUS_RESEND), 19);
  // Apart from success and resend, the statuses tried here all collapse into -1.
  for (int32_t s : {0, 2, 5, 6, 11, 13, 17, 18}) EXPECT_EQ(RetCodeOf(s), -1) << s;
  EXPECT_EQ(PreparationFailureStatus("object is archived, restore started, resend to task service later"),
            WORKER_STATUS_RESEND);
  // The status is chosen from the wording of the error, so the text built by the OSS source has to
  // remain one that this rule recognises.
  EXPECT_EQ(PreparationFailureStatus(sources::ossResendText(7)), WORKER_STATUS_RESEND);
  EXPECT_EQ(PreparationFailureStatus("source information error, please check again"), INIT_TASK_INSTANCE_ERROR);
  EXPECT_EQ(PreparationFailureStatus(""), INIT_TASK_INSTANCE_ERROR);
}

TEST(Names, FoldersAndStrategies) {
  EXPECT_TRUE(IsFolderName("a/"));
  EXPECT_TRUE(IsFolderName("/"));
  EXPECT_FALSE(IsFolderName(""));
  EXPECT_FALSE(IsFolderName("a/b"));
  EXPECT_EQ(StrategyName(0), "FORCE_OVERWRITE");
  EXPECT_EQ(StrategyName(1), "KEEP_DESTINATION");
  EXPECT_EQ(StrategyName(2), "KEEP_NEWER");
  // Numbers outside 0 to 2 give an empty name, not an error.
  EXPECT_EQ(StrategyName(3), "");
  EXPECT_EQ(StrategyName(-1), "");
}

}  // namespace
}  // namespace tidemark::worker
