/*
 * Pure decisions that the migration asks for before and after it moves data: how to cut an object
 * into parts, which storage class to send, and which code to report. PartRangeOf relies on a plan
 * made by PlanParts for the same object size, because the last part takes whatever remains.
 */
#include "worker/migration_rules.h"

#include "util/format.h"

namespace tidemark::worker {

namespace {
constexpr int64_t kMiB = 1048576;

// Rounds up without forming a + b - 1, which could overflow for large sizes. Right for a >= 0 and
// b > 0, which PlanParts ensures by clamping first.
int64_t CeilDiv(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }
}  // namespace

PartPlan PlanParts(int64_t objectSize, int64_t blockSize) {
  PartPlan plan;
  if (blockSize < 1) blockSize = 1;
  if (objectSize < 0) objectSize = 0;
  plan.partSize = blockSize;
  plan.totalPartNum = CeilDiv(objectSize, plan.partSize);
  if (plan.totalPartNum > kMaxPartCount) {
    // 100 GiB in 8 MiB blocks would be 12800 parts. The size per part is then at least 10737419
    // bytes, rounded up to 11 MiB, which gives 9310 parts.
    plan.partSize = CeilDiv(CeilDiv(objectSize, kMaxPartCount), kMiB) * kMiB;
    plan.totalPartNum = CeilDiv(objectSize, plan.partSize);
  }
  return plan;
}

PartRange PartRangeOf(const PartPlan& plan, int64_t objectSize, int64_t partNumber) {
  PartRange r;
  r.partNumber = partNumber;
  r.rangeStart = plan.partSize * (partNumber - 1);
  // The last part stops at the object's end: 25 bytes in parts of 10 make part 3 the range 20 to
  // 24, length 5. An empty object has no parts, so no range to ask for.
  r.rangeEnd = partNumber == plan.totalPartNum ? objectSize - 1 : plan.partSize * partNumber - 1;
  r.contentLength = r.rangeEnd - r.rangeStart + 1;
  return r;
}

StorageClassDecision DecideStorageClass(const std::string& dstStorageClass, const std::string& dstBucketStorageClass,
                                        const std::string& proposed) {
  StorageClassDecision d;
  if (dstStorageClass == "STANDARD" || dstStorageClass == "STANDARD_IA" || dstStorageClass == "COLD" ||
      dstStorageClass == "ARCHIVE" || dstStorageClass == "MAZ_STANDARD" || dstStorageClass == "MAZ_STANDARD_IA") {
    d.ok = true;
    d.storageClass = dstStorageClass;
    return d;
  }
  if (dstStorageClass == "SAME_AS_SOURCE") {
    if (dstBucketStorageClass == "MAZ_STANDARD" || dstBucketStorageClass == "MAZ_STANDARD_IA") {
      if (proposed == "STANDARD") {
        d.ok = true;
        d.storageClass = "MAZ_STANDARD";
      } else if (proposed == "STANDARD_IA") {
        d.ok = true;
        d.storageClass = "MAZ_STANDARD_IA";
      } else {
        d.errText = util::Format("the destination storageClass: %s not support migrate to vex MAZ", proposed);
      }
      return d;
    }
    d.ok = true;
    d.storageClass = proposed;
    return d;
  }
  d.errText = util::Format("the destination storageClass: %s not supported", dstStorageClass);
  return d;
}

int32_t RetCodeOf(int32_t status) {
  if (status == VEX_OK) return 0;
  if (status == WORKER_STATUS_RESEND) return 19;
  return -1;
}

// The phrase in the error text is the only signal, so rewording it where the error is made would
// turn a resend into a plain failure.
int32_t PreparationFailureStatus(const std::string& errText) {
  return errText.find("resend to task service") != std::string::npos ? WORKER_STATUS_RESEND : INIT_TASK_INSTANCE_ERROR;
}

bool IsFolderName(const std::string& objectName) { return !objectName.empty() && objectName.back() == '/'; }

std::string StrategyName(int32_t strategy) {
  switch (strategy) {
    case STRATEGY_FORCE_OVERWRITE: return "FORCE_OVERWRITE";
    case STRATEGY_KEEP_DESTINATION: return "KEEP_DESTINATION";
    case STRATEGY_KEEP_NEWER: return "KEEP_NEWER";
    default: return "";
  }
}

}  // namespace tidemark::worker
