/*
 * Turns a task description into a checked Task and runs it until an attempt succeeds, retries run
 * out or an error forbids another try. NewTask chooses the client and the data source, or ends
 * early with a skip or an error. Run then calls migrator, which hands disk destinations to the
 * file copiers and otherwise checks dates, size and storage class before uploading whole or in
 * parts. Attempts share state: forceQuit_ ends the loop, realUpload_ asks Run to check the stored
 * size, and the part records let a later attempt resume.
 */
#include "worker/migration_task.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <chrono>

#include "log/log.h"
#include "metrics/metrics.h"
#include "util/crc64.h"
#include "util/format.h"
#include "util/http_date.h"
#include "util/md5_lanes.h"
#include "worker/fs_destination.h"
#include "sources/vex_clients.h"
#include "worker/task_prepare.h"

namespace tidemark::worker {

namespace {
int64_t MillisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

std::string Upper(std::string s) {
  // The cast to unsigned char matters: std::toupper is undefined for negative values, which a
  // plain char may hold.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

// The flag is true only when the store itself answered with an error. Callers in this file copy it
// into forceQuit_, so such an answer ends the retries, while a client-side failure leaves them
// open.
std::pair<bool, std::string> getVexErrorInfo(const kvo::KvoError& err) {
  if (const auto* se = err.service()) return {true, util::Format("Code: %s, Message: %s", se->Code, se->Message)};
  if (const auto* ce = err.client()) return {false, util::Format("message: %s", ce->Message)};
  return {false, err.text()};
}

std::pair<std::string, bool> checkVexObjectExist(kvo::vex::Client& client, const std::string& bucket,
                                                 const std::string& object) {
  auto meta = client.GetObjectMeta(bucket, object);
  if (meta.ok()) return {meta->LastModified, true};
  if (meta.error().IsServiceError() && meta.error().StatusCode() == 404) return {"", false};
  log::WorkerLogger().Warn("check vex object exist failed, err: %s", meta.error().text());
  return {"", false};
}

// Compares lengths only; the content is checked elsewhere. Metadata that can't be read counts as a
// failed check, so Run treats the attempt as failed.
bool checkMigrationResult(kvo::vex::Client& client, const std::string& bucket, const std::string& object,
                          int64_t objectSize, uint32_t logID) {
  auto meta = client.GetObjectMeta(bucket, object);
  if (!meta.ok()) return false;
  if (meta->ContentLength == objectSize) {
    log::WorkerLogger().Trace("[logid:%d] check result:dst content length %d, src objectsize %d", logID,
                              meta->ContentLength, objectSize);
    return true;
  }
  log::WorkerLogger().Warn("[logid:%d] check result:dst content length %d, src objectsize %d", logID,
                           meta->ContentLength, objectSize);
  return false;
}

NewTaskOutcome Task::NewTask(dispatch::TaskInfo& taskInfo, uint32_t logID, const MigrationSettings& settings) {
  auto& log = log::WorkerLogger();
  NewTaskOutcome out;
  if (Status st = checkTaskInfo(taskInfo, sources::CurrentSourceSettings().IsCheckInternalIP,
                                sources::CurrentSourceSettings().Guard);
      !st.ok()) {
    out.err = st.error();
    return out;
  }
  // The destination decides between the store and the local disk: a store source type aimed at
  // the local disk takes its disk form (as the agent does when it generates tasks), and a pair
  // that has no migrator is refused here rather than sent to the wrong one.
  const bool fsDestination = Upper(taskInfo.DstEndpoint) == "FILESYSTEM";
  const int32_t srcType = dispatch::SrcTypeForDestination(taskInfo.SrcType, taskInfo.DstEndpoint);
  const bool fsType = srcType == dispatch::MIGRATE_FROM_VEX_TO_FILESYSTEM ||
                      srcType == dispatch::MIGRATE_FROM_FILESYSTEM_TO_FILESYSTEM;
  if (fsDestination != fsType) {
    out.err = util::Errorf("taskType: %d not suppost destination endpoint: %s", taskInfo.SrcType, taskInfo.DstEndpoint);
    return out;
  }
  // Written back into the caller's taskInfo before the Task is built, because the branch below and
  // migrator both choose their path by SrcType.
  taskInfo.SrcType = srcType;
  std::unique_ptr<Task> task(new Task(taskInfo, logID, settings));
  if (fsDestination) {
    // A disk-to-disk task is given no client: migrator returns through migratorFSToFS before it
    // reaches code that would use one.
    if (taskInfo.SrcType == dispatch::MIGRATE_FROM_VEX_TO_FILESYSTEM) {
      auto c = sources::getVexClient(taskInfo.SrcAk, taskInfo.SrcSk, taskInfo.SrcEndpoint, taskInfo.SrcBucketName);
      if (!c.ok()) {
        out.err = c.error();
        return out;
      }
      task->vexClient_ = *c;
    }
  } else {
    auto c = sources::getVexClient(taskInfo.DstAk, taskInfo.DstSk, taskInfo.DstEndpoint, taskInfo.DstBucketName);
    if (!c.ok()) {
      out.err = c.error();
      return out;
    }
    task->vexClient_ = *c;
    // The destination is looked up only when the strategy depends on it. For KEEP_NEWER the date
    // is kept here and compared later in migrator, so retries use this same date rather than a
    // fresh one.
    if (taskInfo.Strategy != STRATEGY_FORCE_OVERWRITE) {
      auto [lastModified, exists] =
          checkVexObjectExist(*task->vexClient_, taskInfo.DstBucketName, taskInfo.DstObjectName);
      task->dstExist_ = exists;
      task->dstLastModifiedStr_ = lastModified;
      if (taskInfo.Strategy == STRATEGY_KEEP_DESTINATION && exists) {
        // A skip leaves both task and err unset, so the caller has to look at skipped before it
        // uses task.
        out.skipped = true;
        return out;
      }
    }
    log.Debug("[logid:%d] check task info finish", logID);
  }
  task->isFolder_ = IsFolderName(taskInfo.SrcObjectName);
  if (task->isFolder_) {
    // In the store a folder is written as an empty object, so bytes listed under such a name would
    // be lost; the task is refused instead.
    if (taskInfo.ObjectSize != 0) {
      log.Warn("[logid:%d] the source object:%s ends with a slash, but size is: %d", logID, taskInfo.SrcObjectName,
               taskInfo.ObjectSize);
      out.err = Error(kTextSourceChanged);
      return out;
    }
  } else {
    // Folders get no data source, and migrator returns from its folder branch before it touches
    // dataSource_.
    auto ds = sources::newDataSource(taskInfo, logID);
    if (!ds.ok()) {
      out.err = ds.error();
      return out;
    }
    task->dataSource_ = std::move(*ds);
  }
  out.task = std::move(task);
  return out;
}

Task::Outcome Task::Run() {
  auto& log = log::WorkerLogger();
  if (settings_.MaxRetry < 1) {
    // The outcome stays a failed attempt; the text says why nothing was tried.
    log.Warn("[logid:%d] %s", logID_, kTextNoAttempt);
    return {0, Error(kTextNoAttempt)};
  }
  // However Run ends, its upload is no longer one of a running task.
  struct Forget {
    Task* t;
    // Declared after the MaxRetry check, so a Run that tries nothing skips it. On the other paths
    // it runs last, after the abort at the end of Run has used uploadID_.
    ~Forget() {
      t->abortLostInitiations();
      t->forgetUpload();
    }
  } forget{this};
  Outcome last{0, Ok()};
  int64_t attempt = 0;
  // MaxRetry counts all attempts, the first included: with 3, migrator runs at most three times
  // and the retries metric grows by at most two.
  while (attempt < settings_.MaxRetry && !forceQuit_) {
    last = migrator();
    // Counted per attempt, so one task can add several mismatches.
    if (last.first == CONTENT_CHECKSUM_MISMATCH) metrics::DefaultWorkerMetrics().contentMismatches.Increment();
    // Disk copies, folders and a destination kept as newer succeed without an upload, so there is
    // no stored size to compare and the result stands.
    if (last.second.ok() && !realUpload_) return last;
    if (last.second.ok()) {
      log.Trace("[logid:%d] check destination and source side object size started", logID_);
      if (checkMigrationResult(*vexClient_, taskInfo_.DstBucketName, taskInfo_.DstObjectName, taskInfo_.ObjectSize,
                               logID_)) {
        // Other uploads are dropped only once the size check has confirmed the new object.
        abortSupersededUploads();
        return last;
      }
      log.Warn("[logid:%d] destination object does not exist or check error, migration task failed", logID_);
      // Replaces the attempt's success, so that running out of retries here reports a failure.
      // forceQuit_ stays unset and the upload may be tried again.
      last = {VEX_CHECK_OBJECT_ERROR, Error("destination object check failed")};
    }
    ++attempt;
    if (attempt < settings_.MaxRetry && !forceQuit_) {
      metrics::DefaultWorkerMetrics().retries.Increment();
    }
    if (attempt < settings_.MaxRetry) log.Warn("[logid:%d] migration task failed, will retry", logID_);
  }
  // Reached only when no attempt succeeded. A multipart upload left open would keep its parts in
  // the store. If the abort fails, its text replaces the last error but the status code remains
  // that of the last attempt.
  if (!uploadID_.empty()) {
    auto st = vexClient_->AbortMultipartUpload(taskInfo_.DstBucketName, taskInfo_.DstObjectName, uploadID_);
    if (!st.ok()) {
      log.Warn("[logid:%d] abort multipart upload error: %s, uploadId: %s", logID_, st.error().text(), uploadID_);
      last.second = st.error().ToError();
    }
  }
  return last;
}

Task::Outcome Task::migrator() {
  auto& log = log::WorkerLogger();
  // Cleared on each attempt, so that a return before the upload starts is not judged by what an
  // earlier attempt did.
  realUpload_ = false;
  if (taskInfo_.SrcType == dispatch::MIGRATE_FROM_VEX_TO_FILESYSTEM) return migratorVEXToFS(*vexClient_, taskInfo_, logID_);
  if (taskInfo_.SrcType == dispatch::MIGRATE_FROM_FILESYSTEM_TO_FILESYSTEM) return migratorFSToFS(taskInfo_, logID_);

  if (isFolder_) {
    auto etag = vexClient_->PutObjectFromString(taskInfo_.DstBucketName, taskInfo_.DstObjectName, "", nullptr);
    if (!etag.ok()) {
      auto [isService, msg] = getVexErrorInfo(etag.error());
      forceQuit_ = isService;
      log.Warn("[logid:%d] put object error: %s", logID_, msg);
      return {VEX_PUT_OBJECT_ERROR, util::Errorf("Destnation error, %s", msg)};
    }
    log.Info("[logid:%d] put object success, get etag: %s", logID_, etag->ETag);
    return {VEX_OK, Ok()};
  }

  if (taskInfo_.Strategy == STRATEGY_KEEP_NEWER && dstExist_) {
    auto dstTime = util::parseGMTToUnix(dstLastModifiedStr_);
    if (!dstTime.ok()) {
      log.Warn("[logid:%d] get destination object lastmodified error: %s", logID_, dstTime.error().text);
      return {GET_DST_OBJECT_LASTMODIFIED_ERROR, util::Errorf("Destnation error: %s", dstTime.error().text)};
    }
    auto srcTime = util::parseGMTToUnix(dataSource_->getLastModified());
    if (!srcTime.ok()) {
      log.Warn("[logid:%d] get source object lastmodified error: %s", logID_, srcTime.error().text);
      return {GET_OBJECT_LASTMODIFIED_ERROR, Error("get source object meta data failed")};
    }
    // Equal times keep the destination: both at 12:00:00 means nothing is copied, and a source one
    // second later is.
    if (*dstTime >= *srcTime) {
      log.Info("[logid:%d] destination object last modified newer than source object, migration task success",
               logID_);
      return {VEX_OK, Ok()};
    }
    log.Info("[logid:%d] destination object: %s exist, will be over write", logID_, taskInfo_.DstObjectName);
  }

  auto [srcStorageClass, argsPtr] = dataSource_->getMeta();
  if (!argsPtr) {
    forceQuit_ = true;
    log.Warn("[logid:%d] source object meta is nil", logID_);
    return {GET_OBJECT_META_ERROR, Error("unknown error")};
  }
  kvo::vex::PutObjectArgs& args = *argsPtr;
  // Exactly 5 TiB still passes. This is tested before the size comparison, so an oversized object
  // is reported as out of range even when its listed size agrees.
  if (args.ContentLength > kMaxObjectSize) {
    forceQuit_ = true;
    log.Warn("[logid:%d] source object size: %d out of range", logID_, args.ContentLength);
    return {OBJECT_SIZE_OUT_OF_RANGE, util::Errorf("source object size: %d out of range", args.ContentLength)};
  }
  // A local file source reports the listed size as its own; its size on disk is what would be
  // read. Without this look a file that grew since the listing would be uploaded cut to the
  // listed size by ranged part reads and reported as copied.
  int64_t sourceSize = args.ContentLength;
  if (taskInfo_.SrcType == dispatch::MIGRATE_FROM_FILESYSTEM_TO_VEX) {
    struct stat st {};
    if (::stat(taskInfo_.SrcObjectName.c_str(), &st) != 0) {
      log.Warn("[logid:%d] get source object error: %s", logID_, std::strerror(errno));
      return {GET_OBJECT_ERROR, Error(kTextMigrationTimeout)};
    }
    sourceSize = static_cast<int64_t>(st.st_size);
  }
  // The listed size is fixed in the task, so a difference ends the task instead of using up
  // retries.
  if (sourceSize != taskInfo_.ObjectSize) {
    forceQuit_ = true;
    log.Warn("[logid:%d] head object content length is: %d, but taskinfo.ObjectSize is: %d", logID_, sourceSize,
             taskInfo_.ObjectSize);
    return {CONTENT_LENGTH_NOT_EQUAL, Error(kTextSourceChanged)};
  }
  log.Debug("[logid:%d] destination canned acl: %s", logID_, args.CannedAcl);

  StorageClassDecision sc = DecideStorageClass(taskInfo_.DstStorageClass, taskInfo_.DstBucketStorageClass,
                                               args.StorageClass);
  if (!sc.ok) {
    forceQuit_ = true;
    log.Warn("[logid:%d] %s", logID_, sc.errText);
    return {DESTINATION_STORAGE_CLASS_ERROR, Error(sc.errText)};
  }
  // Stored in args because both the single put and the multipart paths take their settings from
  // there.
  args.StorageClass = sc.storageClass;
  // Made once and kept for later attempts. The data source's own MD5 claim comes first; the
  // Content-MD5 in args only fills in when that claim is empty.
  if (!proof_) {
    sources::ContentClaims claims = dataSource_->contentClaims();
    if (claims.md5Base64.empty() && !args.ContentMD5.empty()) {
      claims.md5Base64 = args.ContentMD5;
      claims.md5Origin = "Content-MD5";
    }
    proof_ = std::make_shared<ContentProof>(std::move(claims));
  }
  log.Info("[logid:%d] the source object storage class is: %s, and the destination storage class is: %s", logID_,
           srcStorageClass, args.StorageClass);
  // Set only after every check has passed, so from here on a success must also survive the size
  // check in Run.
  realUpload_ = true;

  // An object of exactly BlockSize goes up in a single put. For larger ones, part records from an
  // earlier attempt are resumed first, then an upload that can be adopted, and only then is a new
  // one started.
  if (args.ContentLength > settings_.BlockSize) {
    if (!partEtags_.empty() || !failedMultipartInfo_.empty()) return retryMultipartUpload(args);
    if (adoptUpload(args)) return retryMultipartUpload(args);
    return newMultipartUpload(args);
  }
  return singlePut(args);
}

Task::Outcome Task::singlePut(kvo::vex::PutObjectArgs& args) {
  auto& log = log::WorkerLogger();
  log.Info("[logid:%d] start a sigle file upload", logID_);
  settings_.checkMemUsed(logID_);
  sources::VexUploadInfo info;
  info.contentLength = args.ContentLength;
  const auto start = std::chrono::steady_clock::now();
  // The lambda limits the lane scope to reading the body; it has ended before the proof and the
  // put begin.
  auto body = [&] {
    // Whole objects read by the task threads at the same time share their MD5 lanes.
    util::Md5LaneGroup::Scope inLanes(args.ContentLength >= kWholeObjectLaneMinimum ? settings_.wholeObjectLanes
                                                                                    : nullptr);
    return dataSource_->getBodyStream(info);
  }();
  if (!body.ok()) {
    log.Warn("[logid:%d] get source object error: %s", logID_, body.error().text);
    return {GET_OBJECT_ERROR, Error(kTextMigrationTimeout)};
  }
  // Closes the stream on every return below. It is declared after body and so destroyed before it,
  // which keeps the reference valid.
  struct Closer {
    kvo::Body& b;
    ~Closer() {
      if (b.stream) (void)b.stream->Close();
    }
  } closer{*body};
  auto& m = metrics::DefaultWorkerMetrics();
  m.SourceRead(taskInfo_.SrcType).Increment(static_cast<double>(body->size));
  log.Trace("[logid:%d] get source object cost time: %d, object size:%d", logID_, MillisSince(start),
            args.ContentLength);
  // Comes before the put, so bytes that contradict the source's claims never replace the
  // destination object. forceQuit_ stays unset, and a retry reads the source again.
  if (Status proof = proof_->CheckWhole(*body); !proof.ok()) {
    log.Warn("[logid:%d] %s", logID_, proof.error().text);
    return {CONTENT_CHECKSUM_MISMATCH, proof.error()};
  }
  // Has to be set before the put, as user metadata travels with that request. A later copy out of
  // the store can then check its bytes against this value.
  if (body->hasCrc64) args.UserMeta[kCrc64MetaName] = util::Crc64Text(body->crc64nvme);
  log.Info("[logid:%d] start put object, dstBucket: %s, dstObject: %s", logID_, taskInfo_.DstBucketName,
           taskInfo_.DstObjectName);
  auto etag = vexClient_->PutObject(taskInfo_.DstBucketName, taskInfo_.DstObjectName, *body, &args);
  m.StoreRequest("put_object", etag.ok() ? 200 : etag.error().StatusCode());
  if (etag.ok()) m.DestinationWritten(taskInfo_.SrcType).Increment(static_cast<double>(body->size));
  if (!etag.ok()) {
    auto [isService, msg] = getVexErrorInfo(etag.error());
    forceQuit_ = isService;
    log.Warn("[logid:%d] put object error: %s", logID_, msg);
    return {VEX_PUT_OBJECT_ERROR, util::Errorf("Destnation error, Message: %s", msg)};
  }
  // By now the object is already stored, so a mismatch can't prevent the write; it fails the
  // attempt, and a retry uploads the object again.
  if (Status stored = ContentProof::CheckStoreETag(*body, etag->ETag, "the object"); !stored.ok()) {
    log.Warn("[logid:%d] %s", logID_, stored.error().text);
    return {CONTENT_CHECKSUM_MISMATCH, stored.error()};
  }
  log.Info("[logid:%d] put object success, get etag: %s", logID_, etag->ETag);
  return {VEX_OK, Ok()};
}

}  // namespace tidemark::worker
