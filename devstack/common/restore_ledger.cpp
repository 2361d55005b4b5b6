/*
 * Derives restore state from two stored deadlines per object, with no timer: Request sets them and
 * Current compares them with the caller's `now`, both under mu_.
 */
#include "common/restore_ledger.h"

#include "common/s3_layout.h"
#include "util/http_date.h"

namespace tidemark::devstack {

std::optional<std::string> RestoreLedger::Current(const CatalogObject& obj, int64_t now) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find({obj.bucket, obj.key});
  // Once an entry exists it hides the described text for good, even after the copy expires.
  if (it == entries_.end()) return obj.restore;
  if (now < it->second.readyAt) return std::string("ongoing-request=\"true\"");
  if (now < it->second.expiresAt) {
    return "ongoing-request=\"false\", expiry-date=\"" + util::FormatGMT(it->second.expiresAt) + "\"";
  }
  return std::nullopt;
}

int RestoreLedger::Request(const CatalogObject& obj, int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  int status = 202;
  auto it = entries_.find({obj.bucket, obj.key});
  if (it != entries_.end() && now < it->second.readyAt) {
    status = 409;
  } else if (it != entries_.end() && now < it->second.expiresAt) {
    it->second.expiresAt = now + keepSeconds_;
    status = 200;
  } else if (it == entries_.end() && obj.restore && RestoredCopyReadable(*obj.restore, now)) {
    status = 200;  // a described restored copy; it stays as described
  } else {
    // Also replaces an expired entry. With 10 seconds to restore and 60 to keep, a request at 100
    // is ready at 110 and gone at 170.
    entries_[{obj.bucket, obj.key}] = Entry{now + restoreSeconds_, now + restoreSeconds_ + keepSeconds_};
  }
  if (out_) {
    std::fprintf(out_, "restore %s/%s: %d\n", obj.bucket.c_str(), obj.key.c_str(), status);
    std::fflush(out_);
  }
  return status;
}

}  // namespace tidemark::devstack
