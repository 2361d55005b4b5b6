#pragma once
// One object's migration: NewTask opens the destination client, applies the overwrite strategy
// and opens the source; Task::Run makes up to MaxRetry attempts of migrator, which copies the
// object by one PUT or by a multipart upload that later attempts resume under the same upload ID.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/task.h"
#include "kvo/errors.h"
#include "kvo/vex_client.h"
#include "sources/data_source.h"
#include "util/result.h"
#include "worker/content_proof.h"
#include "worker/migration_rules.h"
#include "worker/migration_worker.h"
#include "worker/token_queue.h"
#include "worker/upload_resume.h"
#include "worker/worker_error_code.h"

namespace tidemark::util {
class Md5LaneGroup;
}  // namespace tidemark::util

namespace tidemark::worker {

// The process-wide values a task reads (copies of the worker configuration).
// Thread safety: a plain value, copied into each task.
struct MigrationSettings {
  int64_t MaxRetry = 0;
  int64_t BlockSize = 0;
  int64_t MultiMaxConcurrency = 0;
  // Waits for free system memory before a read of source data.
  std::function<void(uint32_t logID)> checkMemUsed = [](uint32_t) {};
  // Taking over uploads left in the store (off unless set), and where running tasks note their
  // uploads for the shutdown (may be null).
  ResumeSettings resume;
  UploadRegistry* uploads = nullptr;
  // Shared by the task threads while they read whole objects of kWholeObjectLaneMinimum bytes
  // and more (may be null: each hashes alone).
  util::Md5LaneGroup* wholeObjectLanes = nullptr;
};

// Smaller whole objects are hashed on their own: a group's readers wait for each other's pieces,
// and a reader of small bodies would bring none.
inline constexpr int64_t kWholeObjectLaneMinimum = 1 << 20;

// getVexErrorInfo: whether the error is an error answer of the store (no retry) and its message.
std::pair<bool, std::string> getVexErrorInfo(const kvo::KvoError& err);

// checkVexObjectExist: the destination object's last-modified text and whether it exists; a
// failure other than 404 counts as absent.
std::pair<std::string, bool> checkVexObjectExist(kvo::vex::Client& client, const std::string& bucket,
                                                 const std::string& object);

// checkMigrationResult: the destination object exists with objectSize bytes.
bool checkMigrationResult(kvo::vex::Client& client, const std::string& bucket, const std::string& object,
                          int64_t objectSize, uint32_t logID);

// Thread safety: a Task belongs to its task thread; during a multipart pass the part threads
// only read the client, the source and the task record, and report through a channel.
class Task : public TaskRunner {
 public:
  using Outcome = std::pair<int32_t, Status>;

  // `taskInfo` must outlive the task (it is the task thread's working copy; a source may record
  // the size it found in it).
  static NewTaskOutcome NewTask(dispatch::TaskInfo& taskInfo, uint32_t logID, const MigrationSettings& settings);

  Outcome Run() override;

  // Test view of the multipart state kept across attempts.
  const std::string& uploadID() const { return uploadID_; }
  int64_t totalPartNum() const { return totalPartNum_; }
  size_t missingParts() const { return failedMultipartInfo_.size(); }
  bool forceQuit() const { return forceQuit_; }

 private:
  Task(dispatch::TaskInfo& taskInfo, uint32_t logID, MigrationSettings settings)
      : taskInfo_(taskInfo), logID_(logID), settings_(std::move(settings)) {}

  Outcome migrator();
  Outcome singlePut(kvo::vex::PutObjectArgs& args);
  Outcome newMultipartUpload(kvo::vex::PutObjectArgs& args);
  Outcome retryMultipartUpload(kvo::vex::PutObjectArgs& args);
  // Runs one pass over `parts` and records the ETags that came back.
  void uploadPass(const std::vector<sources::VexUploadInfo>& parts);
  // One pass over the parts still without an ETag (failedMultipartInfo_), if any.
  void uploadMissingParts();
  kvo::KvoStatus completeMultipartUpload(kvo::vex::PutObjectArgs& args);
  // Completes the upload once every part has its ETag. A new upload and a resumed one log the
  // same steps in different words.
  struct FinishTexts {
    const char* partsMissing;  // logID, totalPartNum, parts done, parts missing
    const char* completeFailed;  // logID, message
    const char* completed;  // logID, upload ID
  };
  Outcome finishMultipartUpload(kvo::vex::PutObjectArgs& args, const FinishTexts& texts);
  // A completion refused because the upload is gone (NoSuchUpload, or InvalidPart while the
  // upload no longer exists) while the object is in place with the expected size.
  bool uploadGoneButObjectThere(const kvo::KvoError& err);
  void multipartUpload(Channel<kvo::vex::UploadInfoType>& results, TokenQueue& tokens, util::Md5LaneGroup& lanes,
                       const sources::VexUploadInfo& info);
  // Resuming (upload_resume.cpp): takes over a provably safe upload of the key left in the
  // store, setting the multipart state as a resume expects; false when there is none.
  bool adoptUpload(const kvo::vex::PutObjectArgs& args);
  // The upload of this task is gone and its object is in place (another worker completed it).
  bool uploadCompletedElsewhere();
  // Notes the current upload in the process's registry, and drops it again.
  void noteUpload();
  void forgetUpload();
  // An initiation whose reply never arrived may still have started an upload in the store, one
  // this task never learns the ID of. When the task ends, uploads of its key initiated since
  // then (within the clock margin) other than its own are aborted, so none is left behind.
  void abortLostInitiations();
  // Once this task's object is in place, the uploads of its key that it listed before starting
  // or resuming its own and did not take over can only overwrite it: they are aborted. A worker
  // still sending to one of them finds it gone and the object in place, and counts its task done.
  void abortSupersededUploads();

  // Every part missing again, for a new read of the whole object (after a content mismatch).
  void requeueAllParts(int64_t size);

  std::shared_ptr<kvo::vex::Client> vexClient_;
  std::shared_ptr<ContentProof> proof_;
  std::shared_ptr<sources::DataSource> dataSource_;
  dispatch::TaskInfo& taskInfo_;
  uint32_t logID_;
  MigrationSettings settings_;
  std::vector<kvo::vex::UploadInfoType> partEtags_;
  std::map<int64_t, sources::VexUploadInfo> failedMultipartInfo_;
  // During a proving pass: the ETags of the parts already in the store. A part read again with
  // the same MD5 is not sent again. Not changed while part threads run.
  std::map<int64_t, std::string> storedEtags_;
  int64_t totalPartNum_ = 0;
  std::string uploadID_;
  std::string registeredUpload_;
  int64_t lostInitiationSince_ = 0;  // worker clock, Unix seconds; 0: every initiation was answered
  std::vector<std::string> supersededUploads_;  // listed by adoptUpload, not taken over
  bool isFolder_ = false;
  bool forceQuit_ = false;
  bool realUpload_ = false;
  bool dstExist_ = false;
  std::string dstLastModifiedStr_;
};

}  // namespace tidemark::worker
