#pragma once
// The transfer-task model: the agent's TransferTask, the wire record TaskInfo that a
// worker receives, a migration task's TransferTaskBuffer, and list-line helpers.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/clock.h"
#include "dispatch/transfer_settings.h"
#include "dispatch/types.h"
#include "util/format.h"
#include "util/result.h"
#include "util/ring_deque.h"

namespace tidemark::dispatch {

// One object to migrate, as the agent keeps it. Shared by pointer between a migration
// task's buffer lists and the task manager.
// Thread safety: the descriptive fields (Settings included) are written by the creator before
// the task is shared and read-only afterwards. The bookkeeping fields change only under the task
// manager's pool lock; Status, CurRetryTime, ObjectSize and the send times are atomics
// so that other threads (progress reporting) read them safely at any time. ErrorInfo is
// written only before Status becomes TASK_FINISHED, which is terminal: read it after
// seeing Status() == TASK_FINISHED.
class TransferTask {
 public:
  TaskType Type = OBJECT_TRANSFER;
  // The migration task's settings (endpoints, buckets, credentials, options), shared by its
  // records; never null.
  TransferSettingsPtr Settings = NoTransferSettings();
  std::string SrcObjectName;
  std::string SrcStorageClass;
  std::string SrcObjectURL;
  std::string DstObjectName;
  std::string TaskID;
  std::string RequestID;
  int64_t TaskCreatetime = 0;
  std::atomic<int64_t> TaskSendtime{0};
  std::atomic<int64_t> TaskLastestSendTime{0};
  int64_t TaskExpiretime = 0;
  int32_t MaxRetryTime = 0;
  std::atomic<int32_t> CurRetryTime{0};
  int64_t Offset = 0;
  std::atomic<TaskStaus> Status{TASK_WAITING};
  std::atomic<int64_t> ObjectSize{0};
  std::string ErrorInfo;
  bool ErrTask = false;

  TransferTask() = default;
  TransferTask(const TransferTask&) = delete;
  TransferTask& operator=(const TransferTask&) = delete;

  // Sets TaskID to "_<bucket>_<object>_<createtime>_<uuid>" (the source bucket of Settings).
  // Fails only when the OS
  // random source fails.
  tidemark::Status GenTransferID();

  // Marks the task handed out at `now` (status 2; send times).
  void send(int64_t now);
  // Extends the lease: the last send time becomes `now`.
  void renew(int64_t now);
  // Expires a lease not renewed for more than TaskExpiretime seconds, then returns the status.
  TaskStaus evaluateStatus(int64_t now);

  // A finished task succeeded exactly when its spent retries are below its budget.
  bool Succeeded() const { return CurRetryTime.load() < MaxRetryTime; }

  // Every field back to its value in a new task, Settings to `settings`; strings keep their
  // capacity. Settings the record already holds are kept as they are: a record reused for the
  // same migration task costs no count on the settings' shared counter.
  void Reset(const TransferSettingsPtr& settings = NoTransferSettings());
};

using TransferTaskPtr = std::shared_ptr<TransferTask>;

// Reuses the records of dropped transfer tasks, with their strings' capacity, so that naming a
// task per list line does not cost a round of heap allocations and frees (the frees come from
// other threads, which is what the allocator handles worst). A record comes back together with
// the memory of its shared pointer's control block, so a reused record costs no allocation at
// all. At most `maxIdle` records wait in the pool; an owner sizes it to what its pipeline holds at
// once, so that the records a drained pipeline gives back are all there for the next wave.
// Records move between a thread and the pool in batches (a thread holds at most 64 besides them
// and takes its own drops back first), so that taking and dropping records do not contend for
// the pool's lock record by record.
// Thread safety: thread-safe; tasks may be dropped on any thread, also after the pool's owner
// is gone (the shared state lives until the last task is dropped).
class TransferTaskPool {
 public:
  static constexpr size_t kDefaultMaxIdle = 16384;
  explicit TransferTaskPool(size_t maxIdle = kDefaultMaxIdle);
  ~TransferTaskPool();
  TransferTaskPool(const TransferTaskPool&) = delete;
  TransferTaskPool& operator=(const TransferTaskPool&) = delete;

  // A task in the state of a new TransferTask with `settings`; its record comes back here when
  // the last reference is dropped.
  TransferTaskPtr Acquire(const TransferSettingsPtr& settings = NoTransferSettings());
  // Records waiting for reuse now, and the most that may wait.
  size_t Idle() const;
  size_t MaxIdle() const;

 private:
  struct Slot;
  struct State;
  struct LocalSlots;
  template <typename U>
  struct SlotAllocator;
  struct KeepRecord {
    void operator()(TransferTask*) const noexcept {}
  };
  State* state_;
};

// The record a worker receives for each task, and its working copy.
// Thread safety: a plain value; copy it per thread.
struct TaskInfo {
  TaskType Type = 0;
  int32_t SrcType = 0;
  std::string SrcAk;
  std::string SrcSk;
  std::string SrcStsToken;
  std::string SrcAkEncrypt;        // bytes
  std::string SrcSkEncrypt;        // bytes
  std::string SrcStsTokenEncrypt;  // bytes
  std::string SrcEndpoint;
  std::string SrcBucketName;
  std::string SrcObjectName;
  std::string SrcRegion;
  std::string SrcStorageClass;
  std::string SrcPrefix;
  std::string DstAk;
  std::string DstSk;
  std::string DstAkEncrypt;  // bytes
  std::string DstSkEncrypt;  // bytes
  std::string DstEndpoint;
  std::string DstBucketName;
  std::string DstObjectName;
  std::string DstRegion;
  std::string DstPrefix;
  std::string DstStorageClass;
  std::string DstBucketStorageClass;
  std::string DstACL;
  int64_t EncryptionType = 0;
  std::string MigTaskInfoID;
  std::string TaskID;
  std::string UserID;
  int32_t Strategy = 0;
  std::string RequestID;
  int64_t ObjectSize = 0;
  std::string SrcObjectURL;
  bool ErrTask = false;

  bool operator==(const TaskInfo&) const = default;
};

// The TaskInfo the agent sends for a transfer task (plain credentials and RequestID empty).
TaskInfo ToTaskInfo(const TransferTask& t);

// Records print with every credential field (plain and encrypted) masked:
// %v {a b ...}, %+v {Name:a ...}, %#v dispatch.TaskInfo{Name:"a", ...}.
std::string FormatValue(const TaskInfo& t, const util::FormatSpec& verbSpec);
std::string FormatValue(const TransferTask& t, const util::FormatSpec& verbSpec);

// A migration task's generated transfer tasks.
// Thread safety: not thread-safe by itself; callers hold Mu around every use.
class TransferTaskBuffer {
 public:
  // Rings rather than linked lists: a line costs no list node (two per task before, freed
  // again on the reporting thread), and the capacity stays for the next slice.
  using List = util::RingDeque<TransferTaskPtr>;

  explicit TransferTaskBuffer(int64_t local_buffer_task_size) : LocalBufferTaskSize(local_buffer_task_size) {}

  List LocalTaskBuffer;  // generated, not yet accepted by the task manager; oldest first
  std::mutex Mu;
  List HasDoneTask;  // every task generated, in generation order, until reported
  int64_t LocalBufferTaskSize;

  // Appends to both lists; "the task buffer is full" when LocalTaskBuffer already holds
  // more than LocalBufferTaskSize tasks.
  Status Add(TransferTaskPtr task);
  // The oldest element of LocalTaskBuffer (it stays there); "the buffer is empty".
  Result<List::iterator> Next();
};

// Destination name from a list line split into fields: the fourth of exactly four
// fields decoded as a URL query component; empty otherwise or when decoding fails.
std::string FindDstObjectNameForHttp(const std::vector<std::string>& fields);

// Decodes a URL query component (percent escapes, '+' as blank).
Result<std::string> QueryUnescape(const std::string& s);
// The same into `out` (its capacity reused); false, with `out` unspecified, when `s` does not decode.
bool QueryUnescapeTo(std::string_view s, std::string& out);

}  // namespace tidemark::dispatch
