/*
 * Raises three glibc malloc limits through mallopt, leaving out those already named in
 * GLIBC_TUNABLES. The decision is kept apart from the system calls: a plan is made from the text,
 * then applied.
 */
#include "util/allocator_tuning.h"

#include <malloc.h>

#include <cstdlib>

namespace tidemark::util {
namespace {

constexpr int64_t kMmapThreshold = int64_t{32} << 20;
// 256 << 20 is 268435456, which still fits the int that mallopt takes.
constexpr int64_t kTrimThreshold = int64_t{256} << 20;
constexpr int64_t kTopPad = int64_t{16} << 20;

// Whether the colon-separated tunables name `key` (as `key=value`).
bool Names(std::string_view tunables, std::string_view key) {
  while (!tunables.empty()) {
    const size_t colon = tunables.find(':');
    std::string_view item = tunables.substr(0, colon);
    // The strict size test makes the index valid, and the '=' test stops a longer name that merely
    // begins with the key from matching.
    if (item.size() > key.size() && item.substr(0, key.size()) == key && item[key.size()] == '=') return true;
    if (colon == std::string_view::npos) break;
    tunables.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

AllocatorTuning PlanAllocatorTuning(std::string_view glibcTunables) {
  AllocatorTuning plan;
  plan.mmapThreshold = kMmapThreshold;
  plan.trimThreshold = kTrimThreshold;
  plan.topPad = kTopPad;
  plan.setMmapThreshold = !Names(glibcTunables, "glibc.malloc.mmap_threshold");
  plan.setTrimThreshold = !Names(glibcTunables, "glibc.malloc.trim_threshold");
  plan.setTopPad = !Names(glibcTunables, "glibc.malloc.top_pad");
  return plan;
}

bool ApplyAllocatorTuning(const AllocatorTuning& plan) {
  bool ok = true;
  // The call stands left of "&& ok" so that it still runs after an earlier refusal.
  if (plan.setMmapThreshold) ok = mallopt(M_MMAP_THRESHOLD, static_cast<int>(plan.mmapThreshold)) == 1 && ok;
  if (plan.setTrimThreshold) ok = mallopt(M_TRIM_THRESHOLD, static_cast<int>(plan.trimThreshold)) == 1 && ok;
  if (plan.setTopPad) ok = mallopt(M_TOP_PAD, static_cast<int>(plan.topPad)) == 1 && ok;
  return ok;
}

bool TuneAllocator() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return ApplyAllocatorTuning(PlanAllocatorTuning(tunables ? tunables : ""));
}

}  // namespace tidemark::util
