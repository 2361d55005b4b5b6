#include "dispatch/task.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "util/prefetch.h"
#include "util/uuid.h"

namespace tidemark::dispatch {

int64_t SystemUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const TransferSettingsPtr& NoTransferSettings() {
  static const TransferSettings empty;
  // An empty owner: copies of this pointer share no counter.
  static const TransferSettingsPtr none(std::shared_ptr<void>(), &empty);
  return none;
}

tidemark::Status TransferTask::GenTransferID() {
  // Built in place with one allocation: this runs once per list line. Lines read in the same
  // second share the text of their creation time.
  struct CreatedText {
    int64_t time = 0;
    char text[24] = {'0'};
    char* end = text + 1;
  };
  thread_local CreatedText last;
  if (last.time != TaskCreatetime) {
    auto [end, ec] = std::to_chars(last.text, last.text + sizeof(last.text), TaskCreatetime);
    (void)ec;  // 24 characters hold any 64-bit integer
    last.end = end;
    last.time = TaskCreatetime;
  }
  const std::string_view created(last.text, static_cast<size_t>(last.end - last.text));
  const std::string& bucket = Settings->SrcBucketName;
  std::string& id = TaskID;  // in place: a reused record keeps the capacity
  // Sized once and written through a pointer: appending piece by piece checked the capacity
  // nine times a line.
  id.resize(4 + bucket.size() + SrcObjectName.size() + created.size() + util::kUUIDTextSize);
  char* out = id.data();
  auto put = [&out](std::string_view piece) {
    *out++ = '_';
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  };
  put(bucket);
  put(SrcObjectName);
  put(created);
  *out++ = '_';
  if (tidemark::Status st = util::WriteRandomUUID(out); !st.ok()) {
    id.clear();
    return st;
  }
  return Ok();
}

// The record's atomics are written with release stores and read with (sequentially consistent)
// loads: a reader that sees a status also sees what was written before it, which is all the
// progress report needs. A sequentially consistent store is a locked exchange on x86, which
// waits for the record's cache line; the records are handed out long after they were written,
// usually on another core, so those waits were a fifth of the dispatch path.
void TransferTask::send(int64_t now) {
  TaskLastestSendTime.store(now, std::memory_order_release);
  if (CurRetryTime.load(std::memory_order_relaxed) == 0) TaskSendtime.store(now, std::memory_order_release);
  Status.store(TASK_SENT, std::memory_order_release);
}

void TransferTask::renew(int64_t now) { TaskLastestSendTime.store(now, std::memory_order_release); }

TaskStaus TransferTask::evaluateStatus(int64_t now) {
  TaskStaus st = Status.load();
  if (st == TASK_SENT && TaskExpiretime < now - TaskLastestSendTime.load()) {
    int32_t spent = CurRetryTime.load() + 1;
    CurRetryTime.store(spent, std::memory_order_release);
    if (spent < MaxRetryTime) {
      st = TASK_WAITING;
    } else {
      if (ErrorInfo.empty()) ErrorInfo = "the migrate task has expired";
      st = TASK_FINISHED;
    }
    Status.store(st, std::memory_order_release);
  }
  return st;
}

void TransferTask::Reset(const TransferSettingsPtr& settings) {
  Type = OBJECT_TRANSFER;
  if (Settings != settings) Settings = settings;
  for (std::string* f : {&SrcObjectName, &SrcStorageClass, &SrcObjectURL, &DstObjectName, &TaskID, &RequestID,
                         &ErrorInfo}) {
    if (!f->empty()) f->clear();  // an empty one is left untouched (a line less to write back)
  }
  TaskCreatetime = 0;
  // Not shared yet: whoever it is handed to gets it through a lock or a new shared pointer.
  TaskSendtime.store(0, std::memory_order_relaxed);
  TaskLastestSendTime.store(0, std::memory_order_relaxed);
  TaskExpiretime = 0;
  MaxRetryTime = 0;
  CurRetryTime.store(0, std::memory_order_relaxed);
  Offset = 0;
  Status.store(TASK_WAITING, std::memory_order_relaxed);
  ObjectSize.store(0, std::memory_order_relaxed);
  ErrTask = false;
}

// A pooled record and the bytes its control block is built in. The control block of a
// shared_ptr with a deleter and an allocator is a handful of pointers; a larger one (another
// standard library) falls back to the heap and only costs the allocation.
struct TransferTaskPool::Slot {
  TransferTask task;
  alignas(std::max_align_t) unsigned char block[64];
};

// Shared by the pool and every record out of it, counted by hand: one count per record out,
// one for the pool, so that the copies of the allocator inside shared_ptr cost nothing.
struct TransferTaskPool::State {
  mutable std::mutex mu;
  std::vector<Slot*> idle;
  size_t maxIdle = 0;
  std::atomic<int64_t> refs{1};

  void Unref(int64_t n = 1) {
    if (refs.fetch_sub(n, std::memory_order_acq_rel) == n) delete this;
  }
  ~State() {
    for (Slot* s : idle) delete s;
  }
};

namespace {

using util::HasPrefetchW;
using util::PrefetchForWrite;

// Records move between a thread and the pool in batches of this many.
constexpr size_t kLocalSlots = 64;
constexpr size_t kRefill = 32;
// How many records ahead Acquire fetches a record's own lines, and its texts.
constexpr size_t kRecordAhead = 6;
constexpr size_t kTextAhead = 3;

}  // namespace

// The slots in one thread's hands: those it let go of lately and those it took from the pool
// ahead of need. The progress report drops a whole report's records at once while the dispatch
// thread takes records one by one; one lock per record made the two wait for each other. Now a
// thread takes records from the pool kRefill at a time under one lock (which also tells it which
// records come next, so that it can fetch them into the cache ahead), takes its own drops back
// first, and hands its drops over when it holds kLocalSlots, when a record of another pool comes,
// and when it ends. Every slot in a thread's hands holds one count on its pool's state.
struct TransferTaskPool::LocalSlots {
  State* state = nullptr;
  Slot* slots[kLocalSlots];
  size_t n = 0;

  void Put(State* st, Slot* sl) {
    if (state != st) Flush();
    state = st;
    slots[n++] = sl;
    if (n == kLocalSlots) Flush();
  }
  // A slot of `st` (its count now the caller's), or null when the pool has none idle.
  Slot* Take(State* st) {
    if (state != st) Flush();
    if (n == 0) Refill(st);
    return n == 0 ? nullptr : slots[--n];
  }
  // The slot the k-th next Take returns (k >= 1), or null.
  Slot* Peek(size_t k) const { return n >= k ? slots[n - k] : nullptr; }

  void Refill(State* st) {
    size_t k = 0;
    {
      std::lock_guard<std::mutex> lock(st->mu);
      k = std::min(kRefill, st->idle.size());
      // The most recently idle records end up taken first, as from the pool itself.
      std::copy(st->idle.end() - static_cast<std::ptrdiff_t>(k), st->idle.end(), slots);
      st->idle.resize(st->idle.size() - k);
    }
    if (k == 0) return;
    st->refs.fetch_add(static_cast<int64_t>(k), std::memory_order_relaxed);
    state = st;
    n = k;
  }
  void Flush() {
    if (n == 0) {
      state = nullptr;
      return;
    }
    size_t kept = 0;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      while (kept < n && state->idle.size() < state->maxIdle) state->idle.push_back(slots[kept++]);
    }
    for (size_t i = kept; i < n; ++i) delete slots[i];
    State* st = state;
    const int64_t count = static_cast<int64_t>(n);
    n = 0;
    state = nullptr;
    st->Unref(count);
  }
  ~LocalSlots() { Flush(); }

  static LocalSlots& Mine() {
    thread_local LocalSlots mine;
    return mine;
  }
};

// Hands the control block the bytes of its slot; giving them back returns the slot to the
// pool. Called once per record by shared_ptr, after the record's last reference is gone.
template <typename U>
struct TransferTaskPool::SlotAllocator {
  using value_type = U;
  State* state;
  Slot* slot;

  SlotAllocator(State* st, Slot* sl) : state(st), slot(sl) {}
  template <typename V>
  SlotAllocator(const SlotAllocator<V>& o) : state(o.state), slot(o.slot) {}

  U* allocate(size_t n) {
    if (sizeof(U) * n <= sizeof(slot->block) && alignof(U) <= alignof(std::max_align_t)) {
      return reinterpret_cast<U*>(slot->block);
    }
    return static_cast<U*>(::operator new(sizeof(U) * n));
  }
  void deallocate(U* p, size_t) {
    if (reinterpret_cast<unsigned char*>(p) != slot->block) ::operator delete(p);
    LocalSlots::Mine().Put(state, slot);  // the record's count on the state stays with the slot
  }
  template <typename V>
  bool operator==(const SlotAllocator<V>& o) const {
    return slot == o.slot;
  }
};

TransferTaskPool::TransferTaskPool(size_t maxIdle) : state_(new State()) {
  state_->maxIdle = maxIdle;
  // Reserved up to a bound only: a large limit is reached only by a pipeline that holds that
  // many records, and the vector grows to it then.
  state_->idle.reserve(std::min<size_t>(maxIdle, kDefaultMaxIdle));
}

TransferTaskPool::~TransferTaskPool() { state_->Unref(); }

size_t TransferTaskPool::Idle() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->idle.size();
}

size_t TransferTaskPool::MaxIdle() const { return state_->maxIdle; }

TransferTaskPtr TransferTaskPool::Acquire(const TransferSettingsPtr& settings) {
  LocalSlots& mine = LocalSlots::Mine();
  Slot* s = mine.Take(state_);
  // An idle record was last written many records ago, usually on another core. Its lines are
  // fetched ahead, while the caller fills this one, instead of stalling a later Acquire: the
  // record kRecordAhead takes on, and the character buffers and control block of the one
  // kTextAhead takes on (whose own lines were asked for earlier, so reading its string pointers
  // does not wait). Measured on a 2-vCPU machine: six and three ahead, asked for exclusive, took
  // the dispatch path from 2.0 to 2.2 million lines/s; two and one ahead, or twelve and six, less.
  const bool exclusive = HasPrefetchW();
  if (const Slot* ahead = mine.Peek(kRecordAhead)) {
    const char* p = reinterpret_cast<const char*>(&ahead->task);
    for (size_t off = 0; off < sizeof(TransferTask); off += 64) PrefetchForWrite(p + off, exclusive);
  }
  if (const Slot* soon = mine.Peek(kTextAhead)) {
    const TransferTask& t = soon->task;
    for (const std::string* f : {&t.SrcObjectName, &t.DstObjectName, &t.TaskID, &t.SrcObjectURL}) {
      // Every line the text may be written into: a transfer ID spans two.
      const char* d = f->data();
      const size_t lines = std::min<size_t>(f->capacity() / 64 + 1, 4);
      for (size_t i = 0; i < lines; ++i) PrefetchForWrite(d + 64 * i, exclusive);
    }
    PrefetchForWrite(soon->block, exclusive);
  }
  if (s) {
    s->task.Reset(settings);
  } else {
    s = new Slot();
    s->task.Settings = settings;
    state_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  return TransferTaskPtr(&s->task, KeepRecord{}, SlotAllocator<TransferTask>(state_, s));
}

TaskInfo ToTaskInfo(const TransferTask& t) {
  const TransferSettings& c = *t.Settings;
  TaskInfo i;
  i.Type = t.Type;
  i.SrcType = c.SrcType;
  i.SrcAkEncrypt = c.SrcAkEncrypt;
  i.SrcSkEncrypt = c.SrcSkEncrypt;
  i.SrcStsTokenEncrypt = c.SrcStsTokenEncrypt;
  i.SrcEndpoint = c.SrcEndpoint;
  i.SrcBucketName = c.SrcBucketName;
  i.SrcObjectName = t.SrcObjectName;
  i.SrcRegion = c.SrcRegion;
  i.SrcStorageClass = t.SrcStorageClass;
  i.SrcPrefix = c.SrcPrefix;
  i.DstAkEncrypt = c.DstAkEncrypt;
  i.DstSkEncrypt = c.DstSkEncrypt;
  i.DstEndpoint = c.DstEndpoint;
  i.DstBucketName = c.DstBucketName;
  i.DstObjectName = t.DstObjectName;
  i.DstRegion = c.DstRegion;
  i.DstPrefix = c.DstPrefix;
  i.DstStorageClass = c.DstStorageClass;
  i.DstBucketStorageClass = c.DstBucketStorageClass;
  i.DstACL = c.DstACL;
  i.EncryptionType = c.EncryptionType;
  i.MigTaskInfoID = c.MigTaskInfoID;
  i.TaskID = t.TaskID;
  i.UserID = c.UserID;
  i.Strategy = c.Strategy;
  i.ObjectSize = t.ObjectSize.load();
  i.SrcObjectURL = t.SrcObjectURL;
  i.ErrTask = t.ErrTask;
  return i;
}

namespace {

// One field of a record as printed by the %v family.
// The texts are views into the record being printed, which outlives the rendering: a record is
// printed in every task's log lines, so its fields are not copied.
struct Field {
  enum Kind { Str, Int, Bool, Secret };
  const char* name;
  Kind kind;
  std::string_view s;
  int64_t i = 0;
  bool b = false;
};

Field S(const char* n, const std::string& v) { return {n, Field::Str, v}; }
Field I(const char* n, int64_t v) { return {n, Field::Int, {}, v}; }
Field B(const char* n, bool v) { return {n, Field::Bool, {}, 0, v}; }
// Credentials never print: a non-empty value shows as "***".
Field X(const char* n, const std::string& v) { return {n, Field::Secret, v.empty() ? "" : "***"}; }

template <size_t N>
std::string Render(const char* type_name, const std::array<Field, N>& fields, const util::FormatSpec& verbSpec) {
  std::string out;
  size_t room = 64;
  for (const auto& f : fields) room += std::strlen(f.name) + f.s.size() + 24;
  out.reserve(room);
  if (verbSpec.sharp) out += type_name;
  out += "{";
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out += verbSpec.sharp ? ", " : " ";
    first = false;
    if (verbSpec.sharp || verbSpec.plus) {
      out += f.name;
      out += ":";
    }
    switch (f.kind) {
      case Field::Str:
      case Field::Secret:
        if (verbSpec.sharp) {
          util::AppendGoQuote(out, f.s);
        } else {
          out += f.s;
        }
        break;
      case Field::Int: {
        char digits[24];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, f.i).ptr);
        break;
      }
      case Field::Bool:
        out += f.b ? "true" : "false";
        break;
    }
  }
  out += "}";
  return out;
}

}  // namespace

std::string FormatValue(const TaskInfo& t, const util::FormatSpec& verbSpec) {
  const std::array fields = {
      I("Type", t.Type),
      I("SrcType", t.SrcType),
      X("SrcAk", t.SrcAk),
      X("SrcSk", t.SrcSk),
      X("SrcStsToken", t.SrcStsToken),
      X("SrcAkEncrypt", t.SrcAkEncrypt),
      X("SrcSkEncrypt", t.SrcSkEncrypt),
      X("SrcStsTokenEncrypt", t.SrcStsTokenEncrypt),
      S("SrcEndpoint", t.SrcEndpoint),
      S("SrcBucketName", t.SrcBucketName),
      S("SrcObjectName", t.SrcObjectName),
      S("SrcRegion", t.SrcRegion),
      S("SrcStorageClass", t.SrcStorageClass),
      S("SrcPrefix", t.SrcPrefix),
      X("DstAk", t.DstAk),
      X("DstSk", t.DstSk),
      X("DstAkEncrypt", t.DstAkEncrypt),
      X("DstSkEncrypt", t.DstSkEncrypt),
      S("DstEndpoint", t.DstEndpoint),
      S("DstBucketName", t.DstBucketName),
      S("DstObjectName", t.DstObjectName),
      S("DstRegion", t.DstRegion),
      S("DstPrefix", t.DstPrefix),
      S("DstStorageClass", t.DstStorageClass),
      S("DstBucketStorageClass", t.DstBucketStorageClass),
      S("DstACL", t.DstACL),
      I("EncryptionType", t.EncryptionType),
      S("MigTaskInfoID", t.MigTaskInfoID),
      S("TaskID", t.TaskID),
      S("UserID", t.UserID),
      I("Strategy", t.Strategy),
      S("RequestID", t.RequestID),
      I("ObjectSize", t.ObjectSize),
      S("SrcObjectURL", t.SrcObjectURL),
      B("ErrTask", t.ErrTask),
  };
  return Render("dispatch.TaskInfo", fields, verbSpec);
}

std::string FormatValue(const TransferTask& t, const util::FormatSpec& verbSpec) {
  const TransferSettings& c = *t.Settings;
  const std::array fields = {
      I("Type", t.Type),
      I("SrcType", c.SrcType),
      X("SrcAkEncrypt", c.SrcAkEncrypt),
      X("SrcSkEncrypt", c.SrcSkEncrypt),
      S("SrcEndpoint", c.SrcEndpoint),
      S("SrcBucketName", c.SrcBucketName),
      S("SrcObjectName", t.SrcObjectName),
      S("SrcRegion", c.SrcRegion),
      S("SrcStorageClass", t.SrcStorageClass),
      S("SrcPrefix", c.SrcPrefix),
      S("SrcObjectURL", t.SrcObjectURL),
      X("DstAkEncrypt", c.DstAkEncrypt),
      X("DstSkEncrypt", c.DstSkEncrypt),
      X("SrcStsTokenEncrypt", c.SrcStsTokenEncrypt),
      S("DstEndpoint", c.DstEndpoint),
      S("DstBucketName", c.DstBucketName),
      S("DstObjectName", t.DstObjectName),
      S("DstRegion", c.DstRegion),
      S("DstPrefix", c.DstPrefix),
      S("DstStorageClass", c.DstStorageClass),
      S("DstBucketStorageClass", c.DstBucketStorageClass),
      S("DstACL", c.DstACL),
      I("EncryptionType", c.EncryptionType),
      S("MigTaskInfoID", c.MigTaskInfoID),
      S("TaskID", t.TaskID),
      S("UserID", c.UserID),
      I("Strategy", c.Strategy),
      S("RequestID", t.RequestID),
      I("TaskCreatetime", t.TaskCreatetime),
      I("TaskSendtime", t.TaskSendtime.load()),
      I("TaskLastestSendTime", t.TaskLastestSendTime.load()),
      I("TaskExpiretime", t.TaskExpiretime),
      I("MaxRetryTime", t.MaxRetryTime),
      I("CurRetryTime", t.CurRetryTime.load()),
      I("Offset", t.Offset),
      I("Status", t.Status.load()),
      I("ObjectSize", t.ObjectSize.load()),
      // ErrorInfo may still be written while the task is not finished.
      S("ErrorInfo", t.Status.load() == TASK_FINISHED ? t.ErrorInfo : std::string()),
      B("ErrTask", t.ErrTask),
      S("TaskPerformanceSetting", c.TaskPerformanceSetting),
  };
  return Render("dispatch.TransferTask", fields, verbSpec);
}

Status TransferTaskBuffer::Add(TransferTaskPtr task) {
  if (LocalBufferTaskSize < static_cast<int64_t>(LocalTaskBuffer.size())) return Error("the task buffer is full");
  LocalTaskBuffer.push_back(task);
  HasDoneTask.push_back(std::move(task));
  return Ok();
}

Result<TransferTaskBuffer::List::iterator> TransferTaskBuffer::Next() {
  if (LocalTaskBuffer.empty()) return Error("the buffer is empty");
  return LocalTaskBuffer.begin();
}

namespace {
// Hex digit values, -1 for every other byte.
constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'A' + 10);
  return t;
}();

int HexVal(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

// Decodes into out; answers npos, or the position of the first malformed escape.
// Runs once or twice per list line: decoding never lengthens the text, so it writes into the
// string's own bytes and cuts it to length at the end instead of appending byte by byte.
size_t UnescapeInto(std::string_view s, std::string& out) {
  out.resize(s.size());
  char* o = out.data();
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  for (const char* p = begin; p < end;) {
    const char c = *p;
    if (c == '%') {
      if (end - p < 3) return static_cast<size_t>(p - begin);
      const int hi = HexVal(p[1]), lo = HexVal(p[2]);
      if ((hi | lo) < 0) return static_cast<size_t>(p - begin);
      *o++ = static_cast<char>(hi * 16 + lo);
      p += 3;
    } else {
      *o++ = c == '+' ? ' ' : c;
      ++p;
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return std::string_view::npos;
}
}  // namespace

bool QueryUnescapeTo(std::string_view s, std::string& out) { return UnescapeInto(s, out) == std::string_view::npos; }

Result<std::string> QueryUnescape(const std::string& s) {
  std::string out;
  const size_t bad = UnescapeInto(s, out);
  if (bad != std::string_view::npos) return util::Errorf("invalid URL escape %s", util::GoQuote(s.substr(bad, 3)));
  return out;
}

std::string FindDstObjectNameForHttp(const std::vector<std::string>& fields) {
  if (fields.size() != 4) return "";
  auto name = QueryUnescape(fields[3]);
  if (!name) return "";
  return *name;
}

}  // namespace tidemark::dispatch
