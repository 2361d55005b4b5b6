/*
 * Turns a finished task into one line of key=value text and hands it to a logger at info level.
 * The overload without a logger passes its arguments on with the worker's access logger; the other
 * works out the cost from the start time and builds the line only if the logger takes info lines.
 * Nothing is kept between calls.
 */
#include "worker/access_log.h"

#include "dispatch/types.h"
#include "util/format.h"
#include "worker/worker_error_code.h"

namespace tidemark::worker {

namespace {
// A key the table lacks gives empty text, so an unknown type prints as "task_type=" with nothing
// behind it and the line is still written.
std::string nameOf(const std::unordered_map<int32_t, std::string>& table, int32_t key) {
  auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}
}  // namespace

std::string formatAccessLog(uint32_t logID, const dispatch::TaskInfo& task, int32_t status, int64_t costMs,
                            const std::string& errMsg, bool skipped) {
  // Values are matched to keys by position alone, so a new field must go into the format and the
  // argument list at the same place.
  return util::Format(
      "request_id=%s logid=%d taskid=%s task_type=%s status=%s cost_time=%d object_size=%d src_bucket=%s "
      "src_object=%s src_endpoint=%s src_region=%s src_storage_class=%s dst_bucket=%s dst_object=%s "
      "dst_prefix=%s dst_endpoint=%s dst_storage_class=%s dst_acl=%s strategy=%s encryption_type=%d skipped=%t "
      "err_msg=%s",
      task.RequestID, logID, task.MigTaskInfoID, nameOf(dispatch::DataSourceDataDestTypeMap(), task.SrcType),
      StatusCodeName(status), costMs, task.ObjectSize, task.SrcBucketName, task.SrcObjectName, task.SrcEndpoint,
      task.SrcRegion, task.SrcStorageClass, task.DstBucketName, task.DstObjectName, task.DstPrefix, task.DstEndpoint,
      task.DstStorageClass, task.DstACL, nameOf(dispatch::StrategyTypeMap(), task.Strategy), task.EncryptionType,
      skipped, errMsg);
}

void printAccessLog(log::Logger& logger, uint32_t logID, const dispatch::TaskInfo& task, int32_t status,
                    std::chrono::steady_clock::time_point startTime, const std::string& errMsg, bool skipped) {
  // The steady clock keeps wall-clock changes out of the cost, and the cast cuts fractions: 1999
  // microseconds count as 1 ms.
  const int64_t cost =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startTime).count();
  if (!logger.Accepts(log::LevelType::INFO)) return;
  // The line is the whole message: it may hold '%' from object names and must not be re-read as a format.
  logger.Info("%s", formatAccessLog(logID, task, status, cost, errMsg, skipped));
}

void printAccessLog(uint32_t logID, const dispatch::TaskInfo& task, int32_t status,
                    std::chrono::steady_clock::time_point startTime, const std::string& errMsg, bool skipped) {
  printAccessLog(log::WorkerAccessLogger(), logID, task, status, startTime, errMsg, skipped);
}

}  // namespace tidemark::worker
