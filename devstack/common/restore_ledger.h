#pragma once
// Restore state of archived objects that requests change (oss-store): an object moves from its
// described state to "restore in progress" when a restore is requested, to "restored" with an
// expiry date after a set time, and back to no restored copy (header absent) once that copy
// expires. Each request is recorded as one line "restore BUCKET/KEY: STATUS" on `out`.
// Thread safety: thread-safe.
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/object_catalog.h"

namespace tidemark::devstack {

class RestoreLedger {
 public:
  // restoreSeconds: until a requested restore is done; keepSeconds: how long the restored copy
  // stays readable; out: where requests are recorded (null: nowhere).
  RestoreLedger(int64_t restoreSeconds, int64_t keepSeconds, std::FILE* out)
      : restoreSeconds_(restoreSeconds), keepSeconds_(keepSeconds), out_(out) {}

  // The restore text of the object now: the described one until a restore was requested, then
  // `ongoing-request="true"`, then `ongoing-request="false", expiry-date="..."`, then none.
  std::optional<std::string> Current(const CatalogObject& obj, int64_t now) const;

  // A restore request on an archived object: 202 when a restore starts, 200 when a restored
  // copy exists (its time is extended), 409 while one is in progress.
  int Request(const CatalogObject& obj, int64_t now);

 private:
  struct Entry {
    int64_t readyAt = 0;
    int64_t expiresAt = 0;
  };
  const int64_t restoreSeconds_;
  const int64_t keepSeconds_;
  std::FILE* const out_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Entry> entries_;
};

}  // namespace tidemark::devstack
