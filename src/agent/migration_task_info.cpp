/*
 * Renders a task record and the counters and checkpoints nested in it as text, each overload
 * handing pairs of name and value to a RecordPrinter and returning what Done gives. The names are
 * string literals kept by hand, so a renamed member keeps its old label and a new one stays out of
 * the output until a Field call is added. The overloads take no lock, so the caller has to keep
 * values that other threads change still.
 */
#include "agent/migration_task_info.h"

#include "config/record_format.h"

namespace tidemark::agent {

std::string FormatValue(const ProcessedCount& v, const util::FormatSpec& verbSpec) {
  config::RecordPrinter p("agent.ProcessedCount", verbSpec);
  p.Field("TotalObjectCount", v.TotalObjectCount)
      .Field("TotalObjectBytes", v.TotalObjectBytes)
      .Field("TotalFinishedCount", v.TotalFinishedCount)
      .Field("TotalFailCount", v.TotalFailCount);
  return p.Done();
}

// Offset is how far the slice was read, which may run ahead of the DispatchOffset that
// SnapshotInfo prints: with lines read up to byte 900 and records counted as finished up to byte
// 300, they show 900 and 300.
std::string FormatValue(const DispatchCheckPoint& v, const util::FormatSpec& verbSpec) {
  config::RecordPrinter p("agent.DispatchCheckPoint", verbSpec);
  p.Field("DispatchProcessedCount", v.DispatchProcessedCount)
      .Field("Offset", v.Offset)
      .Field("DispatchDone", v.DispatchDone)
      .Field("ListFileSliceNum", v.ListFileSliceNum)
      .Field("CurrentSliceReadDone", v.CurrentSliceReadDone)
      .Field("CurrentSliceDispatchDone", v.CurrentSliceDispatchDone);
  return p.Done();
}

std::string FormatValue(const SnapshotInfo& v, const util::FormatSpec& verbSpec) {
  config::RecordPrinter p("agent.SnapshotInfo", verbSpec);
  p.Field("DispatchOffset", v.DispatchOffset).Field("DispatchDone", v.DispatchDone);
  return p.Done();
}

// Besides the key fields, TaskBuffer, RecordSettings, FSListCheckPoint and NotIncludeSetting are
// left out. RecordSettings has to stay out for the same reason as the keys, since lineContext
// copies the encrypted keys into it.
std::string FormatValue(const MigrationTaskInfo& v, const util::FormatSpec& verbSpec) {
  config::RecordPrinter p("agent.MigrationTaskInfo", verbSpec);
  p.Field("Stop", v.Stop)
      .Field("TaskID", v.TaskID)
      .Field("Name", v.Name)
      .Field("RunningStatus", v.RunningStatus)
      .Field("Strategy", v.Strategy)
      .Field("SrcDataProvider", v.SrcDataProvider)
      .Field("SrcBucket", v.SrcBucket)
      .Field("SrcPrefix", v.SrcPrefix)
      .Field("SrcEndpoint", v.SrcEndpoint)
      .Field("SrcRegion", v.SrcRegion)
      .Field("SrcObjectURL", v.SrcObjectURL)
      .Field("DstBucket", v.DstBucket)
      .Field("DstPrefix", v.DstPrefix)
      .Field("DstEndpoint", v.DstEndpoint)
      .Field("DstRegion", v.DstRegion)
      .Field("DstACL", v.DstACL)
      .Field("DstStorageClass", v.DstStorageClass)
      .Field("DstBucketStorageClass", v.DstBucketStorageClass)
      .Field("BandWidth", v.BandWidth)
      .Field("ListFileSliceURL", v.ListFileSliceURL)
      .Field("IsListFileURLValid", v.IsListFileURLValid)
      .Field("LocalTaskFileName", v.LocalTaskFileName)
      .Field("LocalTaskFileSize", v.LocalTaskFileSize)
      .Field("DailyStartTime", v.DailyStartTime)
      .Field("DailyEndTime", v.DailyEndTime)
      .Field("KeepPath", v.KeepPath)
      .Field("MigrationDone", v.MigrationDone)
      .Field("DispcheckPoint", v.DispcheckPoint)
      .Field("SnapShotCheckPoint", v.SnapShotCheckPoint)
      .Field("FileSystemListDone", v.FileSystemListDone)
      .Field("FileSystemLocalListDone", v.FileSystemLocalListDone)
      .Field("SrcObjectStartTime", v.SrcObjectStartTime)
      .Field("SrcObjectEndTime", v.SrcObjectEndTime)
      .Field("NotIncludeConfig", v.NotIncludeConfig);
  return p.Done();
}

}  // namespace tidemark::agent
