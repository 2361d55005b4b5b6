/*
 * Finds a multipart upload already in the store that a task can continue, and clears away uploads
 * nobody will finish. adoptUpload describes the task's object in a lookup, findResumableUpload
 * filters the uploads of that key, and ChooseKeptParts compares their parts with the plan; the
 * result becomes the task's upload ID, kept ETags and parts still to send. Meanwhile noteUpload
 * and forgetUpload keep the shared, mutex-guarded registry in step with the task, so that shutdown
 * can abort or leave whatever is registered. IDs passed over during adoption stay in the task
 * until abortSupersededUploads takes them.
 */
#include "worker/upload_resume.h"

#include <algorithm>
#include <utility>

#include "log/log.h"
#include "util/http_date.h"
#include "util/time_format.h"
#include "util/utf8.h"
#include "worker/migration_task.h"

namespace tidemark::worker {

// With a source time of 1000 and a skew of 900, an initiation at 1900 is refused and one at 1901
// accepted. A negative skew counts as 0, so it cannot loosen the test.
bool InitiatedAfterSource(int64_t initiated, int64_t sourceLastModified, int64_t clockSkew) {
  // The modification happened before sourceLastModified + 1 on the source's clock, so before
  // sourceLastModified + 1 + clockSkew on the store's; the initiation at or after `initiated`.
  return initiated > sourceLastModified + std::max<int64_t>(0, clockSkew);
}

// If the plan cuts 25 bytes into 10, 10 and 5, and the store lists part 1 with 10 bytes and part 3
// with 4, then part 1 is kept and parts 2 and 3 are missing.
KeptParts ChooseKeptParts(const PartPlan& plan, int64_t objectSize, const std::vector<kvo::vex::ListPartType>& parts) {
  KeptParts out;
  std::map<int64_t, const kvo::vex::ListPartType*> byNumber;
  // The map points into `parts` and is used only during this call. If a number is listed twice,
  // the later entry wins.
  for (const auto& p : parts) byNumber[p.PartNumber] = &p;
  // The loop follows the plan, not the listing, so a listed number above totalPartNum lands in
  // neither list.
  for (int64_t n = 1; n <= plan.totalPartNum; ++n) {
    auto it = byNumber.find(n);
    const PartRange r = PartRangeOf(plan, objectSize, n);
    // An ETag that is not UTF-8 could not be sent back in the JSON part list as it came.
    const bool fits = it != byNumber.end() && it->second->Size == r.contentLength && !it->second->ETag.empty() &&
                      util::ValidUtf8(it->second->ETag);
    // An upload without any part holds no bytes that could be cut another way.
    if (n == 1) out.planProven = fits || parts.empty();
    if (fits) {
      out.kept.push_back({static_cast<int>(n), it->second->ETag});
    } else {
      out.missing.push_back(n);
    }
  }
  // Without a proven cut, a part of the right size may still hold bytes from another offset, so
  // both lists are emptied. Callers must test planProven before they use them.
  if (!out.planProven) {
    out.missing.clear();
    out.kept.clear();
  }
  return out;
}

namespace {

int64_t Now(const ResumeSettings& s) { return s.now ? s.now() : util::NowUTCSeconds(); }

}  // namespace

// Works in two passes over the same candidates: the first picks the upload to resume, the second
// aborts or reports the rest. If the uploads cannot be listed it returns before both, so nothing
// is aborted.
std::optional<ResumePlan> findResumableUpload(const kvo::vex::Client& client, const ResumeLookup& lookup,
                                              const ResumeSettings& settings, uint32_t logID,
                                              std::vector<std::string>* passedOver) {
  auto& log = log::WorkerLogger();
  if (!settings.enabled) return std::nullopt;
  auto listed = client.ListAllMultipartUploads(lookup.bucket, lookup.key);
  if (!listed.ok()) {
    log.Warn("[logid:%d] list multipart uploads error: %s, a new upload is started", logID, listed.error().text());
    return std::nullopt;
  }
  // An unreadable source time does not end the search: the first pass then skips every candidate,
  // while the second still aborts the stale ones.
  auto srcTime = util::parseGMTToUnix(lookup.sourceLastModified);
  if (!srcTime.ok()) {
    log.Debug("[logid:%d] source last-modified time %q unknown, no upload is resumed", logID, lookup.sourceLastModified);
  }

  // `upload` points into `listed`, which must stay unchanged while the candidates are in use.
  struct Candidate {
    const kvo::vex::MultipartUploadSummary* upload;
    int64_t initiated;
  };
  std::vector<Candidate> ofKey;
  for (const auto& u : *listed) {
    if (u.Key != lookup.key || u.UploadId.empty()) continue;  // the prefix also lists longer keys
    auto t = util::ParseISO8601(u.Initiated);
    // An initiation time that does not parse proves nothing and makes the upload look new.
    ofKey.push_back({&u, t.ok() ? *t : Now(settings)});
  }
  // Newest first: on a tie in kept parts the newest upload wins.
  std::sort(ofKey.begin(), ofKey.end(), [](const Candidate& a, const Candidate& b) { return a.initiated > b.initiated; });

  std::optional<ResumePlan> best;
  for (const auto& c : ofKey) {
    const auto& u = *c.upload;
    // The initiation text is parsed again because c.initiated may be the current time put in for
    // an unreadable one, which could pass the check below.
    if (!srcTime.ok() || !util::ParseISO8601(u.Initiated).ok()) continue;
    if (!InitiatedAfterSource(c.initiated, *srcTime, settings.clockSkew)) {
      log.Info("[logid:%d] multipart upload %s of %s was initiated before the source was last modified, not resumed",
               logID, u.UploadId, lookup.key);
      continue;
    }
    // Compared before the parts are requested, so an upload of another class costs no ListAllParts
    // call.
    if (u.StorageClass != lookup.storageClass) {
      log.Info("[logid:%d] multipart upload %s of %s has storage class %s, not %s, not resumed", logID, u.UploadId,
               lookup.key, u.StorageClass, lookup.storageClass);
      continue;
    }
    auto parts = client.ListAllParts(lookup.bucket, lookup.key, u.UploadId);
    // A failed parts listing rules out this candidate only; the second pass still handles it by
    // age.
    if (!parts.ok()) {
      log.Warn("[logid:%d] list parts of upload %s error: %s", logID, u.UploadId, parts.error().text());
      continue;
    }
    // The parts listing states the upload's class as well; both must agree.
    if (!parts->StorageClass.empty() && parts->StorageClass != lookup.storageClass) continue;
    KeptParts kept = ChooseKeptParts(lookup.plan, lookup.objectSize, parts->Parts);
    if (!kept.planProven) {
      log.Info("[logid:%d] multipart upload %s of %s has no part 1 of %d bytes, not resumed", logID, u.UploadId,
               lookup.key, lookup.plan.partSize);
      continue;
    }
    // The strict comparison keeps the newer upload on a tie: with 3, 5 and 5 parts kept, newest
    // first, the second is chosen. An upload with no parts can still be chosen when nothing better
    // turns up.
    if (!best || kept.kept.size() > best->parts.kept.size()) best = ResumePlan{u.UploadId, std::move(kept)};
  }

  const int64_t now = Now(settings);
  for (const auto& c : ofKey) {
    const auto& u = *c.upload;
    // The chosen upload is exempt whatever its age, or the pass could abort what is about to be
    // resumed.
    if (best && u.UploadId == best->uploadID) continue;
    // With a staleAge of 604800, an upload exactly that old is passed over and one a second older
    // is aborted.
    if (now - c.initiated <= settings.staleAge) {
      // An initiation time that does not parse proves nothing, not even that the upload is old.
      if (passedOver && util::ParseISO8601(u.Initiated).ok()) passedOver->push_back(u.UploadId);
      continue;
    }
    auto st = client.AbortMultipartUpload(lookup.bucket, lookup.key, u.UploadId);
    if (!st.ok()) {
      log.Warn("[logid:%d] abort stale multipart upload error: %s, key: %s, uploadId: %s", logID, st.error().text(),
               lookup.key, u.UploadId);
    } else {
      log.Info("[logid:%d] aborted stale multipart upload, key: %s, uploadId: %s, initiated: %s", logID, lookup.key,
               u.UploadId, u.Initiated);
    }
  }
  return best;
}

// On true the task holds everything needed to send just the missing parts. On false the upload ID
// and part lists are unchanged, though supersededUploads_ may have been filled.
bool Task::adoptUpload(const kvo::vex::PutObjectArgs& args) {
  if (!settings_.resume.enabled) return false;
  ResumeLookup lookup;
  lookup.bucket = taskInfo_.DstBucketName;
  lookup.key = taskInfo_.DstObjectName;
  lookup.objectSize = args.ContentLength;
  lookup.plan = PlanParts(args.ContentLength, settings_.BlockSize);
  lookup.storageClass = args.StorageClass;
  lookup.sourceLastModified = dataSource_->getLastModified();
  // findResumableUpload only appends, so IDs from an earlier call have to go first.
  supersededUploads_.clear();
  auto plan = findResumableUpload(*vexClient_, lookup, settings_.resume, logID_, &supersededUploads_);
  if (!plan) return false;

  uploadID_ = plan->uploadID;
  totalPartNum_ = lookup.plan.totalPartNum;
  partEtags_ = plan->parts.kept;
  // Parts still to send are entered as failed parts, keyed by number with their byte range. The
  // map stays empty when every part was kept.
  failedMultipartInfo_.clear();
  for (int64_t n : plan->parts.missing) {
    const PartRange r = PartRangeOf(lookup.plan, args.ContentLength, n);
    sources::VexUploadInfo info;
    info.uploadID = uploadID_;
    info.partNumber = n;
    info.rangeStart = r.rangeStart;
    info.rangeEnd = r.rangeEnd;
    info.contentLength = r.contentLength;
    failedMultipartInfo_[n] = info;
  }
  // Must follow the assignment of uploadID_, which is the ID that gets registered.
  noteUpload();
  log::WorkerLogger().Info("[logid:%d] resume multipart upload, key: %s, uploadId: %s, parts kept: %d, parts sent: %d",
                           logID_, lookup.key, uploadID_, partEtags_.size(), failedMultipartInfo_.size());
  return true;
}

// Drops the task's previous registration first, so a task has at most one upload in the registry.
// registeredUpload_ remembers that ID separately, so the right entry is removed even after
// uploadID_ has changed.
void Task::noteUpload() {
  if (!settings_.uploads || uploadID_.empty()) return;
  forgetUpload();
  settings_.uploads->Add(uploadID_, vexClient_, taskInfo_.DstBucketName, taskInfo_.DstObjectName, logID_);
  registeredUpload_ = uploadID_;
}

// Can be called repeatedly: once registeredUpload_ is cleared, further calls change nothing.
void Task::forgetUpload() {
  if (settings_.uploads && !registeredUpload_.empty()) settings_.uploads->Remove(registeredUpload_);
  registeredUpload_.clear();
}

// A pass that left parts missing may have lost a race: another worker holding the same task
// completed the upload meanwhile. Its object then stands in the store.
bool Task::uploadCompletedElsewhere() {
  if (!settings_.resume.enabled || uploadID_.empty()) return false;
  kvo::vex::ListPartsArgs args;
  // One part is enough, because only the success of the request matters: an upload that can still
  // be listed was not completed.
  args.MaxParts = 1;
  auto r = vexClient_->ListParts(taskInfo_.DstBucketName, taskInfo_.DstObjectName, uploadID_, &args);
  if (r.ok()) return false;
  return uploadGoneButObjectThere(r.error());
}

// The entry shares ownership of the client, so an abort at shutdown does not depend on the task
// still holding it. Adding an ID again replaces its entry.
void UploadRegistry::Add(const std::string& uploadID, std::shared_ptr<kvo::vex::Client> client,
                         const std::string& bucket, const std::string& key, uint32_t logID) {
  std::lock_guard lk(mu_);
  uploads_[uploadID] = Entry{std::move(client), bucket, key, logID};
}

// An unknown ID is ignored, as happens when a task ends after takeAll has emptied the registry.
void UploadRegistry::Remove(const std::string& uploadID) {
  std::lock_guard lk(mu_);
  uploads_.erase(uploadID);
}

size_t UploadRegistry::Size() const {
  std::lock_guard lk(mu_);
  return uploads_.size();
}

// Empties the registry in one step under the lock, so the callers send requests and write logs
// without blocking Add or Remove. Uploads added afterwards remain registered.
std::map<std::string, UploadRegistry::Entry> UploadRegistry::takeAll() {
  std::lock_guard lk(mu_);
  return std::exchange(uploads_, {});
}

// The entries are already out of the registry here, so a failed abort is logged and not tried
// again.
void UploadRegistry::AbortAll() {
  auto& log = log::WorkerLogger();
  for (const auto& [id, e] : takeAll()) {
    if (!e.client) continue;
    auto st = e.client->AbortMultipartUpload(e.bucket, e.key, id);
    if (!st.ok()) {
      log.Warn("[logid:%d] abort multipart upload error: %s, uploadId: %s", e.logID, st.error().text(), id);
    } else {
      log.Info("[logid:%d] task cut short by shutdown, aborted multipart upload, key: %s, uploadId: %s", e.logID, e.key,
               id);
    }
  }
}

void UploadRegistry::LeaveAll() {
  auto& log = log::WorkerLogger();
  for (const auto& [id, e] : takeAll()) {
    log.Info("[logid:%d] task cut short by shutdown, multipart upload left to be resumed, key: %s, uploadId: %s",
             e.logID, e.key, id);
  }
}

// Belongs after the task's object is in place, since only then are these uploads superseded. The
// list is swapped out first, so a second call has nothing left to abort.
void Task::abortSupersededUploads() {
  auto& log = log::WorkerLogger();
  for (const std::string& id : std::exchange(supersededUploads_, {})) {
    auto st = vexClient_->AbortMultipartUpload(taskInfo_.DstBucketName, taskInfo_.DstObjectName, id);
    if (!st.ok()) {
      log.Warn("[logid:%d] abort superseded multipart upload error: %s, key: %s, uploadId: %s", logID_,
               st.error().text(), taskInfo_.DstObjectName, id);
    } else {
      log.Info("[logid:%d] aborted superseded multipart upload, key: %s, uploadId: %s", logID_, taskInfo_.DstObjectName,
               id);
    }
  }
}

// Handles initiation requests that got no answer and may still have created an upload. A
// lostInitiationSince_ of 0 means there were none; if the listing fails the mark is kept, so a
// later call can look again.
void Task::abortLostInitiations() {
  if (lostInitiationSince_ == 0 || !vexClient_) return;
  auto& log = log::WorkerLogger();
  const std::string& key = taskInfo_.DstObjectName;
  auto listed = vexClient_->ListAllMultipartUploads(taskInfo_.DstBucketName, key);
  if (!listed.ok()) {
    log.Warn("[logid:%d] list multipart uploads error: %s, uploads of initiations without an answer may be left, key: %s",
             logID_, listed.error().text(), key);
    return;
  }
  // The store's clock may differ from ours by up to the configured margin.
  const int64_t since = lostInitiationSince_ - std::max<int64_t>(settings_.resume.clockSkew, 0);
  for (const auto& u : *listed) {
    // The upload this task is using also matches the key and may be recent enough, so it is
    // excluded by ID.
    if (u.Key != key || u.UploadId.empty() || u.UploadId == uploadID_) continue;
    auto initiated = util::ParseISO8601(u.Initiated);
    // With a mark of 5000 and a skew of 900, uploads initiated from 4100 on are aborted. One with
    // an unreadable time is left alone.
    if (!initiated.ok() || *initiated < since) continue;
    auto st = vexClient_->AbortMultipartUpload(taskInfo_.DstBucketName, key, u.UploadId);
    if (!st.ok()) {
      log.Warn("[logid:%d] abort multipart upload of an unanswered initiation error: %s, key: %s, uploadId: %s",
               logID_, st.error().text(), key, u.UploadId);
    } else {
      log.Info("[logid:%d] aborted multipart upload of an unanswered initiation, key: %s, uploadId: %s", logID_, key,
               u.UploadId);
    }
  }
  lostInitiationSince_ = 0;
}

}  // namespace tidemark::worker
