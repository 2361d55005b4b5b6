#pragma once
// Resuming a multipart upload that an earlier worker left in the store (a crash, a lease that
// ran out): a fresh attempt looks for an upload of exactly its key and takes it over only when
// every part it keeps provably holds bytes of the current source version at the right offsets;
// otherwise it starts a new upload. Uploads of the key that are not taken over are aborted once
// older than a set age, and once this attempt's object is in place. The rule and its safety argument are in docs/resume.md.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kvo/vex_client.h"
#include "worker/migration_rules.h"

namespace tidemark::worker {

// Thread safety: a plain value.
struct ResumeSettings {
  bool enabled = false;
  int64_t clockSkew = 900;      // seconds of margin between the source's and the store's clocks
  int64_t staleAge = 604800;    // seconds after which an upload that is not resumed is aborted
  std::function<int64_t()> now;  // Unix seconds; the system clock when empty
};

// InitiatedAfterSource: an upload initiated at `initiated` (store clock, whole seconds) began
// after the source version last modified at `sourceLastModified` (source clock, whole seconds),
// even if the clocks differ by up to `clockSkew` seconds and both texts were cut to the second.
bool InitiatedAfterSource(int64_t initiated, int64_t sourceLastModified, int64_t clockSkew);

// The parts of a listed upload that can be kept for an object of `objectSize` bytes cut by
// `plan`, and the part numbers still to send.
// Thread safety: a plain value.
struct KeptParts {
  // Part 1 is listed with the plan's part size: the upload was cut with this plan (every plan
  // of a multipart object has at least two parts, so part 1 has its plan's part size); or no
  // part is listed at all, so there is no cut to prove.
  bool planProven = false;
  std::vector<kvo::vex::UploadInfoType> kept;  // ascending part numbers, ETags as listed
  std::vector<int64_t> missing;                 // ascending
};
KeptParts ChooseKeptParts(const PartPlan& plan, int64_t objectSize, const std::vector<kvo::vex::ListPartType>& parts);

// What the attempt needs to know to look for an upload of its object.
// Thread safety: a plain value.
struct ResumeLookup {
  std::string bucket;
  std::string key;
  int64_t objectSize = 0;
  PartPlan plan;
  std::string storageClass;        // the class this attempt sends
  std::string sourceLastModified;  // RFC 1123 GMT text of the source; empty when unknown
};

// Thread safety: a plain value.
struct ResumePlan {
  std::string uploadID;
  KeptParts parts;
};

// findResumableUpload lists the uploads of exactly `lookup.key` and returns the one to resume
// (the most parts kept; the newest on a tie), if any; every other upload of the key older than
// the stale age is aborted. The IDs of the others (not taken over, not aborted, with a readable
// initiation time) go to `passedOver` when given: once this attempt's object is in place they
// are superseded. Listing failures are logged and give no plan.
std::optional<ResumePlan> findResumableUpload(const kvo::vex::Client& client, const ResumeLookup& lookup,
                                              const ResumeSettings& settings, uint32_t logID,
                                              std::vector<std::string>* passedOver = nullptr);

// The multipart uploads started or taken over by running tasks, so that a worker shutting down
// can abort those of tasks it cuts short.
// Thread safety: thread-safe.
class UploadRegistry {
 public:
  void Add(const std::string& uploadID, std::shared_ptr<kvo::vex::Client> client, const std::string& bucket,
           const std::string& key, uint32_t logID);
  void Remove(const std::string& uploadID);
  size_t Size() const;
  // Aborts every registered upload (logging each) and forgets it.
  void AbortAll();
  // Logs every registered upload as left to be resumed and forgets it.
  void LeaveAll();

 private:
  struct Entry {
    std::shared_ptr<kvo::vex::Client> client;
    std::string bucket, key;
    uint32_t logID = 0;
  };
  std::map<std::string, Entry> takeAll();

  mutable std::mutex mu_;
  std::map<std::string, Entry> uploads_;
};

}  // namespace tidemark::worker
