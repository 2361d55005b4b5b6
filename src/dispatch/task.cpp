#include "dispatch/task.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>

#include "util/uuid.h"

namespace tidemark::dispatch {

int64_t SystemUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

tidemark::Status TransferTask::GenTransferID() {
  // Built in place with one allocation: this runs once per list line.
  char created[24];
  auto [end, ec] = std::to_chars(created, created + sizeof(created), TaskCreatetime);
  (void)ec;  // 24 characters hold any 64-bit integer
  std::string& id = TaskID;  // in place: a reused record keeps the capacity
  id.clear();
  id.reserve(4 + SrcBucketName.size() + SrcObjectName.size() + static_cast<size_t>(end - created) + 36);
  id.push_back('_');
  id.append(SrcBucketName);
  id.push_back('_');
  id.append(SrcObjectName);
  id.push_back('_');
  id.append(created, end);
  id.push_back('_');
  if (tidemark::Status st = util::AppendRandomUUID(id); !st.ok()) {
    id.clear();
    return st;
  }
  return Ok();
}

void TransferTask::send(int64_t now) {
  TaskLastestSendTime.store(now);
  if (CurRetryTime.load() == 0) TaskSendtime.store(now);
  Status.store(TASK_SENT);
}

void TransferTask::renew(int64_t now) { TaskLastestSendTime.store(now); }

TaskStaus TransferTask::evaluateStatus(int64_t now) {
  TaskStaus st = Status.load();
  if (st == TASK_SENT && TaskExpiretime < now - TaskLastestSendTime.load()) {
    int32_t spent = CurRetryTime.load() + 1;
    CurRetryTime.store(spent);
    if (spent < MaxRetryTime) {
      st = TASK_WAITING;
    } else {
      if (ErrorInfo.empty()) ErrorInfo = "the migrate task has expired";
      st = TASK_FINISHED;
    }
    Status.store(st);
  }
  return st;
}

void TransferTask::Reset() {
  Type = OBJECT_TRANSFER;
  SrcType = 0;
  for (std::string* f : {&SrcAkEncrypt, &SrcSkEncrypt, &SrcEndpoint, &SrcBucketName, &SrcObjectName, &SrcRegion,
                         &SrcStorageClass, &SrcPrefix, &SrcObjectURL, &DstAkEncrypt, &DstSkEncrypt,
                         &SrcStsTokenEncrypt, &DstEndpoint, &DstBucketName, &DstObjectName, &DstRegion, &DstPrefix,
                         &DstStorageClass, &DstBucketStorageClass, &DstACL, &MigTaskInfoID, &TaskID, &UserID,
                         &RequestID, &ErrorInfo, &TaskPerformanceSetting}) {
    f->clear();
  }
  EncryptionType = 0;
  Strategy = 0;
  TaskCreatetime = 0;
  TaskSendtime.store(0);
  TaskLastestSendTime.store(0);
  TaskExpiretime = 0;
  MaxRetryTime = 0;
  CurRetryTime.store(0);
  Offset = 0;
  Status.store(TASK_WAITING);
  ObjectSize.store(0);
  ErrTask = false;
}

TransferTaskPool::TransferTaskPool(size_t maxIdle) : state_(std::make_shared<State>()) {
  state_->maxIdle = maxIdle;
  state_->idle.reserve(maxIdle);
}

TransferTaskPool::State::~State() {
  for (TransferTask* t : idle) delete t;
}

void TransferTaskPool::Recycle::operator()(TransferTask* t) const {
  {
    std::lock_guard<std::mutex> lock(state->mu);
    if (state->idle.size() < state->maxIdle) {
      state->idle.push_back(t);
      return;
    }
  }
  delete t;
}

TransferTaskPtr TransferTaskPool::Acquire() {
  TransferTask* t = nullptr;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->idle.empty()) {
      t = state_->idle.back();
      state_->idle.pop_back();
    }
  }
  if (t) {
    t->Reset();
  } else {
    t = new TransferTask();
  }
  return TransferTaskPtr(t, Recycle{state_});
}

TaskInfo ToTaskInfo(const TransferTask& t) {
  TaskInfo i;
  i.Type = t.Type;
  i.SrcType = t.SrcType;
  i.SrcAkEncrypt = t.SrcAkEncrypt;
  i.SrcSkEncrypt = t.SrcSkEncrypt;
  i.SrcStsTokenEncrypt = t.SrcStsTokenEncrypt;
  i.SrcEndpoint = t.SrcEndpoint;
  i.SrcBucketName = t.SrcBucketName;
  i.SrcObjectName = t.SrcObjectName;
  i.SrcRegion = t.SrcRegion;
  i.SrcStorageClass = t.SrcStorageClass;
  i.SrcPrefix = t.SrcPrefix;
  i.DstAkEncrypt = t.DstAkEncrypt;
  i.DstSkEncrypt = t.DstSkEncrypt;
  i.DstEndpoint = t.DstEndpoint;
  i.DstBucketName = t.DstBucketName;
  i.DstObjectName = t.DstObjectName;
  i.DstRegion = t.DstRegion;
  i.DstPrefix = t.DstPrefix;
  i.DstStorageClass = t.DstStorageClass;
  i.DstBucketStorageClass = t.DstBucketStorageClass;
  i.DstACL = t.DstACL;
  i.EncryptionType = t.EncryptionType;
  i.MigTaskInfoID = t.MigTaskInfoID;
  i.TaskID = t.TaskID;
  i.UserID = t.UserID;
  i.Strategy = t.Strategy;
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
        auto end = std::to_chars(digits, digits + sizeof digits, f.i).ptr;
        out.append(digits, end);
      }
        break;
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
  const std::array fields = {
      I("Type", t.Type),
      I("SrcType", t.SrcType),
      X("SrcAkEncrypt", t.SrcAkEncrypt),
      X("SrcSkEncrypt", t.SrcSkEncrypt),
      S("SrcEndpoint", t.SrcEndpoint),
      S("SrcBucketName", t.SrcBucketName),
      S("SrcObjectName", t.SrcObjectName),
      S("SrcRegion", t.SrcRegion),
      S("SrcStorageClass", t.SrcStorageClass),
      S("SrcPrefix", t.SrcPrefix),
      S("SrcObjectURL", t.SrcObjectURL),
      X("DstAkEncrypt", t.DstAkEncrypt),
      X("DstSkEncrypt", t.DstSkEncrypt),
      X("SrcStsTokenEncrypt", t.SrcStsTokenEncrypt),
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
      S("TaskPerformanceSetting", t.TaskPerformanceSetting),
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
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes into out; answers npos, or the position of the first malformed escape.
size_t UnescapeInto(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) return i;
      out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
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
