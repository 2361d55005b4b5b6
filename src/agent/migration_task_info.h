#pragma once
// The agent's record of one migration task: what the control plane described, the state of
// its current list-file slice, its checkpoints and its buffer of generated transfer tasks.
// Thread safety: descriptive fields are fixed once the record is in the generator's table,
// except those refreshed from a list reply under the generator lock. The slice state
// (SliceState) and the buffer lists are guarded by TaskBuffer.Mu; take the generator lock
// first when both are held. Counters and checkpoints change only in the progress walk (under
// TaskBuffer.Mu) and in list/report replies (under the generator lock and TaskBuffer.Mu).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/task.h"
#include "util/format.h"

namespace tidemark::agent {

struct ProcessedCount {
  int64_t TotalObjectCount = 0;
  int64_t TotalObjectBytes = 0;
  int64_t TotalFinishedCount = 0;
  int64_t TotalFailCount = 0;
};

struct DispatchCheckPoint {
  ProcessedCount DispatchProcessedCount;
  int64_t Offset = 0;  // read position in the local slice file
  bool DispatchDone = false;
  int64_t ListFileSliceNum = 0;
  bool CurrentSliceReadDone = false;
  bool CurrentSliceDispatchDone = false;
};

struct SnapshotInfo {
  int64_t DispatchOffset = 0;  // the checkpoint reported to the control plane
  bool DispatchDone = false;
};

struct FileSystemListCheckPoint {
  int64_t SliceIndexNum = 0;
  int64_t TotalCount = 0;
  int64_t TotalBytes = 0;
  int64_t FsListDone = 0;
};

struct MigrationTaskInfo {
  explicit MigrationTaskInfo(int64_t localBufferTaskSize) : TaskBuffer(localBufferTaskSize) {}
  MigrationTaskInfo(const MigrationTaskInfo&) = delete;
  MigrationTaskInfo& operator=(const MigrationTaskInfo&) = delete;

  bool Stop = false;
  std::string TaskID;
  std::string Name;
  int64_t RunningStatus = 0;
  int32_t Strategy = 0;
  std::string SrcDataProvider;
  std::string SrcAk, SrcSk;              // never filled by the agent
  std::string SrcAkEncrypt, SrcSkEncrypt;  // bytes
  std::string SrcBucket, SrcPrefix, SrcEndpoint, SrcRegion, SrcObjectURL;
  std::string DstAk, DstSk;              // filled only by the local directory listing
  std::string DstAkEncrypt, DstSkEncrypt;  // bytes
  std::string DstBucket, DstPrefix, DstEndpoint, DstRegion, DstACL, DstStorageClass, DstBucketStorageClass;
  int64_t BandWidth = 0;
  std::string ListFileSliceURL;
  bool IsListFileURLValid = true;
  std::string LocalTaskFileName;
  int64_t LocalTaskFileSize = 0;
  int64_t DailyStartTime = 0, DailyEndTime = 0;  // minutes after local midnight
  int64_t KeepPath = 0;
  int64_t MigrationDone = 0;
  dispatch::TransferTaskBuffer TaskBuffer;
  // The settings its newest transfer tasks share, kept while they stay the same (under TaskBuffer.Mu).
  dispatch::TransferSettingsPtr RecordSettings;
  DispatchCheckPoint DispcheckPoint;
  SnapshotInfo SnapShotCheckPoint;
  int64_t FileSystemListDone = 0;
  int64_t FileSystemLocalListDone = 0;
  FileSystemListCheckPoint FSListCheckPoint;
  int64_t SrcObjectStartTime = 0, SrcObjectEndTime = 0;
  std::string NotIncludeConfig;
  std::vector<std::string> NotIncludeSetting;
};

using MigrationTaskPtr = std::shared_ptr<MigrationTaskInfo>;

// Prints the record without any credential field (plain or encrypted). The caller holds
// TaskBuffer.Mu or otherwise knows the slice state is not changing.
std::string FormatValue(const MigrationTaskInfo& v, const util::FormatSpec& verbSpec);
std::string FormatValue(const ProcessedCount& v, const util::FormatSpec& verbSpec);
std::string FormatValue(const DispatchCheckPoint& v, const util::FormatSpec& verbSpec);
std::string FormatValue(const SnapshotInfo& v, const util::FormatSpec& verbSpec);

}  // namespace tidemark::agent
