// The multipart upload of one object: parts are read from the source and uploaded by at most
// MultiMaxConcurrency part threads; a pass that leaves parts missing is resumed by the next
// attempt under the same upload ID.
#include <algorithm>
#include <chrono>
#include <thread>

#include "log/log.h"
#include "metrics/metrics.h"
#include "util/crc64.h"
#include "util/format.h"
#include "util/md5_lanes.h"
#include "util/time_format.h"
#include "util/utf8.h"
#include "worker/migration_task.h"
#include "util/thread_name.h"

namespace tidemark::worker {

namespace {
int64_t MillisElapsed(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// The part record with its field names, as a log line shows it.
std::string UploadInfoText(const sources::VexUploadInfo& i) {
  return util::Format("sources.VexUploadInfo{uploadID:%q, partNumber:%d, rangeStart:%d, rangeEnd:%d, contentLength:%d}",
                      i.uploadID, i.partNumber, i.rangeStart, i.rangeEnd, i.contentLength);
}
}  // namespace

void Task::multipartUpload(Channel<kvo::vex::UploadInfoType>& results, TokenQueue& tokens,
                           util::Md5LaneGroup& lanes, const sources::VexUploadInfo& info) {
  auto& log = log::WorkerLogger();
  kvo::vex::UploadInfoType result;
  result.PartNumber = static_cast<int>(info.partNumber);
  // A part thread is detached: an exception leaving it would end the process. One thrown below
  // fails this part only, like any other failed part.
  bool recorded = false;  // the proof hears of each part once (its ordered feed waits on it)
  try {
    settings_.checkMemUsed(logID_);
    const auto start = std::chrono::steady_clock::now();
    auto body = [&] {
      // The parts' MD5s are hashed side by side while the part threads read them.
      util::Md5LaneGroup::Scope inLanes(&lanes);
      return dataSource_->getBodyStream(info);
    }();
    recorded = true;
    proof_->RecordPart(info.partNumber, body.ok() ? &*body : nullptr);
    if (!body.ok()) {
      log.Warn("logid:%d] getBodyStream occur an error: %s, cost time: %d, upload info: %s", logID_,
               body.error().text, MillisElapsed(start), UploadInfoText(info));
    } else {
      auto& m = metrics::DefaultWorkerMetrics();
      m.SourceRead(taskInfo_.SrcType).Increment(static_cast<double>(body->size));
      log.Trace("[logid:%d] get partNumber %d cost time: %d, get part size:%d", logID_, info.partNumber,
                MillisElapsed(start), info.contentLength);
      auto inStore = storedEtags_.find(info.partNumber);
      if (inStore != storedEtags_.end() && ContentProof::ETagIsMd5Of(*body, inStore->second)) {
        // A proving pass: the store holds these very bytes already.
        result.ETag = inStore->second;
      } else {
        auto etag = vexClient_->UploadPart(taskInfo_.DstBucketName, taskInfo_.DstObjectName, info.uploadID,
                                           static_cast<int>(info.partNumber), *body, nullptr);
        m.StoreRequest("upload_part", etag.ok() ? 200 : etag.error().StatusCode());
        if (etag.ok()) m.DestinationWritten(taskInfo_.SrcType).Increment(static_cast<double>(body->size));
        if (!etag.ok()) {
          log.Warn("[logid:%d] UploadPart occur an error: %s, partNumber: %d, cost time: %d", logID_,
                   etag.error().text(), info.partNumber, MillisElapsed(start));
        } else if (Status stored = ContentProof::CheckStoreETag(*body, *etag, util::Format("part %d", info.partNumber));
                   !stored.ok()) {
          log.Warn("[logid:%d] %s", logID_, stored.error().text);
          proof_->NoteMismatch(stored.error().text);
        } else if (!util::ValidUtf8(*etag)) {
          // The completion body is JSON: such a tag could not be sent back as it came.
          log.Warn("[logid:%d] UploadPart returned an ETag that is not UTF-8: %q, partNumber: %d", logID_, *etag,
                   info.partNumber);
        } else {
          log.Trace("[logid:%d] partNumber %d upload success, cost time: %d", logID_, info.partNumber,
                    MillisElapsed(start));
          result.ETag = *etag;
        }
      }
      if (body->stream) (void)body->stream->Close();
    }
    // The part's bytes are released at the end of this block, before the result is reported,
    // so a finished pass holds no part buffer.
  } catch (const std::exception& e) {
    result.ETag.clear();
    if (!recorded) proof_->RecordPart(info.partNumber, nullptr);
    log.Warn("[logid:%d] partNumber %d failed with an unexpected error: %s", logID_, info.partNumber, e.what());
  } catch (...) {
    result.ETag.clear();
    if (!recorded) proof_->RecordPart(info.partNumber, nullptr);
    log.Warn("[logid:%d] partNumber %d failed with an unexpected error", logID_, info.partNumber);
  }
  // Nothing of the task is touched after the result is sent: the object's thread may go on.
  results.Send(std::move(result));
  tokens.Take();
}

void Task::uploadPass(const std::vector<sources::VexUploadInfo>& parts) {
  // Shared with the part threads, which are detached: a thread may still be giving back its
  // token after the last result has been collected.
  struct PassState {
    PassState(size_t n, size_t c) : results(n), tokens(c) {}
    Channel<kvo::vex::UploadInfoType> results;
    TokenQueue tokens;
    util::Md5LaneGroup lanes;
  };
  auto state = std::make_shared<PassState>(parts.size(),
                                           static_cast<size_t>(std::max<int64_t>(1, settings_.MultiMaxConcurrency)));
  std::vector<int64_t> numbers;
  numbers.reserve(parts.size());
  for (const auto& info : parts) numbers.push_back(info.partNumber);
  proof_->BeginPass(numbers, totalPartNum_);
  for (const auto& info : parts) {
    state->tokens.Put();
    std::thread([this, state, info] {
      util::NameThisThread("part");
      multipartUpload(state->results, state->tokens, state->lanes, info);
    }).detach();
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    auto r = state->results.Receive();
    if (!r) break;
    if (!r->ETag.empty()) {
      failedMultipartInfo_.erase(r->PartNumber);
      partEtags_.push_back(std::move(*r));
    }
  }
  state->results.Close();
}

kvo::KvoStatus Task::completeMultipartUpload(kvo::vex::PutObjectArgs& args) {
  std::sort(partEtags_.begin(), partEtags_.end(),
            [](const kvo::vex::UploadInfoType& a, const kvo::vex::UploadInfoType& b) { return a.PartNumber < b.PartNumber; });
  kvo::vex::CompleteMultipartUploadArgs cargs;
  cargs.Parts = partEtags_;
  cargs.UserMeta = args.UserMeta;
  auto r = vexClient_->CompleteMultipartUploadFromStruct(taskInfo_.DstBucketName, taskInfo_.DstObjectName, uploadID_,
                                                         cargs);
  metrics::DefaultWorkerMetrics().StoreRequest("complete_multipart_upload", r.ok() ? 200 : r.error().StatusCode());
  if (!r.ok()) return r.error();
  return kvo::KvoStatus();
}

Task::Outcome Task::newMultipartUpload(kvo::vex::PutObjectArgs& args) {
  auto& log = log::WorkerLogger();
  log.Info("[logid:%d] start a multipart file upload", logID_);
  failedMultipartInfo_.clear();
  const int64_t size = args.ContentLength;
  PartPlan plan = PlanParts(size, settings_.BlockSize);

  kvo::vex::InitiateMultipartUploadArgs iargs;
  iargs.CacheControl = args.CacheControl;
  iargs.ContentDisposition = args.ContentDisposition;
  iargs.StorageClass = args.StorageClass;
  iargs.CannedAcl = args.CannedAcl;
  auto init = vexClient_->InitiateMultipartUpload(taskInfo_.DstBucketName, taskInfo_.DstObjectName, args.ContentType,
                                                  &iargs);
  metrics::DefaultWorkerMetrics().StoreRequest("initiate_multipart_upload", init.ok() ? 200 : init.error().StatusCode());
  if (!init.ok()) {
    auto [isService, msg] = getVexErrorInfo(init.error());
    forceQuit_ = isService;
    // No answer from the store (reset, cut short, timed out): it may have started the upload.
    if (!isService && lostInitiationSince_ == 0) lostInitiationSince_ = util::NowUTCSeconds();
    log.Warn("[logid:%d] init multipart upload error: %s", logID_, msg);
    return {VEX_INIT_MULTIPART_UPLOAD_ERROR, util::Errorf("Destnation error, Message: %s", msg)};
  }
  uploadID_ = init->UploadId;
  noteUpload();
  totalPartNum_ = plan.totalPartNum;
  log.Info("[logid:%d] init multipart upload success, uploadId: %s, totalPartNum: %d", logID_, uploadID_,
           totalPartNum_);

  requeueAllParts(size);
  uploadMissingParts();
  return finishMultipartUpload(
      args, {"[logid:%d] multipart upload failed, totalPartNum: %d, %d part success, and %d part failed",
             "[logid:%d] complete multipart upload error: %s",
             "[logid:%d] complete multipart upload success, uploadId: %s"});
}

void Task::uploadMissingParts() {
  std::vector<sources::VexUploadInfo> parts;
  parts.reserve(failedMultipartInfo_.size());
  for (const auto& [n, info] : failedMultipartInfo_) parts.push_back(info);
  if (!parts.empty()) uploadPass(parts);
}

Task::Outcome Task::retryMultipartUpload(kvo::vex::PutObjectArgs& args) {
  uploadMissingParts();
  return finishMultipartUpload(args, {"[logid:%d] multipart upload error, totalPartNum: %d, %d success, %d failed",
                                      "[logid:%d] vex complete multipart upload error: %s",
                                      "[logid:%d] vex complete multipart upload success, uploadId: %s"});
}

// An earlier attempt, or another worker holding the same upload, may have completed it although
// this attempt's result was lost or its check failed; completing again then finds no upload, or,
// when the two completions crossed, parts that vanished under it. The object itself tells whether
// it is done.
bool Task::uploadGoneButObjectThere(const kvo::KvoError& err) {
  const kvo::KvoServiceError* se = err.service();
  if (!se) return false;
  if (se->Code == "InvalidPart") {
    // Parts missing at completion are a real fault unless the upload itself is gone.
    kvo::vex::ListPartsArgs args;
    args.MaxParts = 1;
    auto listed = vexClient_->ListParts(taskInfo_.DstBucketName, taskInfo_.DstObjectName, uploadID_, &args);
    if (listed.ok() || !listed.error().service() || listed.error().service()->Code != "NoSuchUpload") return false;
  } else if (se->Code != "NoSuchUpload") {
    return false;
  }
  return checkMigrationResult(*vexClient_, taskInfo_.DstBucketName, taskInfo_.DstObjectName, taskInfo_.ObjectSize,
                              logID_);
}

void Task::requeueAllParts(int64_t size) {
  PartPlan plan = PlanParts(size, settings_.BlockSize);
  partEtags_.clear();
  failedMultipartInfo_.clear();
  for (int64_t n = 1; n <= totalPartNum_; ++n) {
    PartRange r = PartRangeOf(plan, size, n);
    sources::VexUploadInfo info;
    info.uploadID = uploadID_;
    info.partNumber = n;
    info.rangeStart = r.rangeStart;
    info.rangeEnd = r.rangeEnd;
    info.contentLength = r.contentLength;
    failedMultipartInfo_[n] = info;
  }
}

Task::Outcome Task::finishMultipartUpload(kvo::vex::PutObjectArgs& args, const FinishTexts& texts) {
  auto& log = log::WorkerLogger();
  Result<std::optional<uint64_t>> proof = std::optional<uint64_t>();
  for (bool fullPassDone = false;;) {
    const std::string storeMismatch = proof_->TakeMismatch();
    if (static_cast<int64_t>(partEtags_.size()) < totalPartNum_) {
      if (uploadCompletedElsewhere()) {
        log.Info("[logid:%d] upload %s was completed by another worker, the destination object is in place", logID_,
                 uploadID_);
        uploadID_.clear();  // nothing left to abort
        return {VEX_OK, Ok()};
      }
      log.Warn(texts.partsMissing, logID_, totalPartNum_, partEtags_.size(), failedMultipartInfo_.size());
      if (!storeMismatch.empty()) return {CONTENT_CHECKSUM_MISMATCH, Error(storeMismatch)};
      return {VEX_MULTIPART_UPLOAD_ERROR, Error(kTextMigrationTimeout)};
    }
    proof = proof_->FinishParts(totalPartNum_);
    if (!proof.ok() || fullPassDone || !proof_->NeedsFullPass()) break;
    // Every part is in place, but read over several passes: the source's whole-object MD5 or
    // qetag covers none of them, and a part changed on its way in an earlier pass would be
    // completed unnoticed. One pass reading every part again in order proves the object; only a
    // part whose bytes differ from those in the store is sent again.
    log.Info("[logid:%d] parts were read over several passes; reading all %d parts again to prove the object",
             logID_, totalPartNum_);
    for (const auto& p : partEtags_) storedEtags_[p.PartNumber] = p.ETag;
    requeueAllParts(args.ContentLength);
    uploadMissingParts();
    storedEtags_.clear();
    fullPassDone = true;
  }
  if (!proof.ok()) {
    // The parts in place hold what was read; a later attempt reads the whole object again.
    log.Warn("[logid:%d] %s", logID_, proof.error().text);
    requeueAllParts(args.ContentLength);
    return {CONTENT_CHECKSUM_MISMATCH, proof.error()};
  }
  if (*proof) args.UserMeta[kCrc64MetaName] = util::Crc64Text(**proof);
  kvo::KvoStatus st = completeMultipartUpload(args);
  if (!st.ok() && uploadGoneButObjectThere(st.error())) {
    log.Info("[logid:%d] upload %s already completed, the destination object is in place", logID_, uploadID_);
    uploadID_.clear();  // nothing left to abort
    return {VEX_OK, Ok()};
  }
  if (!st.ok()) {
    auto [isService, msg] = getVexErrorInfo(st.error());
    forceQuit_ = isService;
    log.Warn(texts.completeFailed, logID_, msg);
    return {VEX_COMPLETE_MULTIPART_UPLOAD_ERROR, util::Errorf("Destnation error, Message: %s", msg)};
  }
  log.Info(texts.completed, logID_, uploadID_);
  return {VEX_OK, Ok()};
}

}  // namespace tidemark::worker
