// Reading a slice file from the task's read position into its buffer of transfer tasks.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "agent/list_file.h"
#include "agent/task_generator.h"
#include "agent/url_path.h"
#include "log/log.h"
#include "util/format.h"

namespace tidemark::agent {
namespace {

// Lines longer than this are not object names: they are skipped (and their bytes passed
// over) instead of being held in memory whole.
constexpr size_t kMaxListLine = 1 << 20;

// Sequential line reader over a file descriptor with a fixed buffer. A line that lies in the
// buffer is handed out where it lies; only one that spans two reads is put together.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buf_(64 * 1024) { static_assert(64 * 1024 < kMaxListLine); }

  enum class Outcome { kLine, kEof, kError };

  // The next line including its line feed, valid until the next call. A line that outgrows
  // kMaxListLine comes back with `oversized` set and only its length known. Text after the last
  // line feed is not a line.
  Outcome Next(std::string_view* line, size_t* length, bool* oversized, std::string* err) {
    *line = {};
    *length = 0;
    *oversized = false;
    joined_.clear();
    for (;;) {
      if (pos_ == end_) {
        ssize_t n = ::read(fd_, buf_.data(), buf_.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          *err = std::strerror(errno);
          return Outcome::kError;
        }
        if (n == 0) return Outcome::kEof;
        pos_ = 0;
        end_ = static_cast<size_t>(n);
      }
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', end_ - pos_);
      size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : end_ - pos_;
      pos_ += take;
      if (nl && *length == 0) {
        // The whole line is in the buffer (which is shorter than kMaxListLine).
        *length = take;
        *line = std::string_view(start, take);
        return Outcome::kLine;
      }
      *length += take;
      if (!*oversized) {
        if (joined_.size() + take > kMaxListLine) {
          *oversized = true;
          joined_.clear();
        } else {
          joined_.append(start, take);
        }
      }
      if (nl) {
        if (!*oversized) *line = joined_;
        return Outcome::kLine;
      }
    }
  }

 private:
  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  std::string joined_;  // a line that spans reads
};

}  // namespace

void AgentGenerator::generateTaskTolocalBuffer(MigrationTaskInfo& task) {
  std::lock_guard<std::mutex> buf(task.TaskBuffer.Mu);
  log::AgentLogger().Trace("[task:%s] generate task from local object list, and send to local buffer, read offset: %d",
                           task.TaskID, task.DispcheckPoint.Offset);
  const std::string path = SliceFilePath(settings_.DataPath, task.LocalTaskFileName);
  int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log::AgentLogger().Warn("[task:%s] open local file %s error: %s", task.TaskID, path,
                            path.empty() ? std::string("not a file name") : std::string(std::strerror(errno)));
    return;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  int64_t position = task.DispcheckPoint.Offset;
  if (::lseek(fd, static_cast<off_t>(position), SEEK_SET) < 0) {
    log::AgentLogger().Error("[task:%s] read local file %s error: %s", task.TaskID, path, std::strerror(errno));
    return;
  }
  LineReader reader(fd);
  LineContext ctx = lineContext(task);
  std::vector<std::string_view> fields;  // views into `line`, reused line after line
  std::string_view line;
  std::string err;
  size_t length = 0;
  bool oversized = false;
  int64_t generated = 0;
  while (!stop_.load()) {
    LineReader::Outcome o = reader.Next(&line, &length, &oversized, &err);
    if (o == LineReader::Outcome::kEof) {
      log::AgentLogger().Info("[task:%s] local object list file read EOF", task.TaskID);
      task.DispcheckPoint.CurrentSliceReadDone = true;
      if (Status st = DeleteLocalFile(path); !st.ok()) {
        log::AgentLogger().Warn("[task:%s] remove local file %s err: %s", task.TaskID, path, st.error().text);
      } else {
        log::AgentLogger().Trace("[task:%s] remove local file %s success", task.TaskID, path);
      }
      break;
    }
    if (o == LineReader::Outcome::kError) {
      log::AgentLogger().Error("[task:%s] read local file %s error: %s", task.TaskID, path, err);
      break;
    }
    position += static_cast<int64_t>(length);
    if (oversized) {
      log::AgentLogger().Warn("[task:%s] skip a list line of %d bytes in %s", task.TaskID, length, path);
      continue;
    }
    SplitListLine(line, fields);
    if (fields.size() < 3) continue;
    // A creation time in seconds needs no clock read per line.
    if (generated % kClockLines == kClockLines - 1) ctx.now = clock_();
    if (Status st = processObjectTransfer(fields, position, task, ctx); !st.ok()) {
      // The read position stays before this line; it is read again at the next pass.
      log::AgentLogger().Warn("[task:%s] add task to local buffer err: %s", task.TaskID, st.error().text);
      break;
    }
    task.DispcheckPoint.Offset = position;
    ++generated;
  }
  log::AgentLogger().Info("[task:%s] generate %d tasks to local buffer", task.TaskID, generated);
}

AgentGenerator::LineContext AgentGenerator::lineContext(MigrationTaskInfo& task) const {
  std::shared_ptr<dispatch::TransferSettings> s = dispatch::NewTransferSettings();
  s->SrcType = dispatch::SrcTypeForDestination(dispatch::SrcTypeOfProvider(task.SrcDataProvider), task.DstEndpoint);
  s->SrcAkEncrypt = task.SrcAkEncrypt;
  s->SrcSkEncrypt = task.SrcSkEncrypt;
  s->DstAkEncrypt = task.DstAkEncrypt;
  s->DstSkEncrypt = task.DstSkEncrypt;
  s->SrcEndpoint = task.SrcEndpoint;
  s->SrcRegion = task.SrcRegion;
  s->SrcPrefix = task.SrcPrefix;
  s->SrcBucketName = task.SrcBucket;
  s->DstEndpoint = task.DstEndpoint;
  s->DstRegion = task.DstRegion;
  s->DstPrefix = task.DstPrefix;
  s->DstStorageClass = task.DstStorageClass;
  s->DstBucketStorageClass = task.DstBucketStorageClass;
  s->DstACL = task.DstACL;
  s->DstBucketName = task.DstBucket;
  s->EncryptionType = 1;
  s->MigTaskInfoID = task.TaskID;
  s->Strategy = task.Strategy;
  // Records of earlier passes keep the settings they were made with; while nothing changed, the
  // new ones share the same copy.
  if (!task.RecordSettings || !(*task.RecordSettings == *s)) task.RecordSettings = std::move(s);
  LineContext c;
  c.settings = task.RecordSettings;
  c.urlList = task.SrcDataProvider == "HTTP";
  c.now = clock_();
  return c;
}

Status AgentGenerator::processObjectTransfer(const std::vector<std::string>& fields, int64_t offset,
                                             MigrationTaskInfo& task) {
  if (fields.size() < 3) return Error("a list line needs three fields");
  const std::vector<std::string_view> views(fields.begin(), fields.end());
  return processObjectTransfer(views, offset, task, lineContext(task));
}

Status AgentGenerator::processObjectTransfer(const std::vector<std::string_view>& fields, int64_t offset,
                                             MigrationTaskInfo& task, const LineContext& ctx) {
  // The record comes from the pool and its strings are filled in place: once records are being
  // reused, a line usually costs no allocation at all.
  dispatch::TransferTaskPtr t = taskPool_.Acquire(ctx.settings);
  std::string& srcName = t->SrcObjectName;
  if (!dispatch::QueryUnescapeTo(fields[0], srcName)) {
    log::AgentLogger().Warn("[task:%s] Unescape srcObjectName err:%s", task.TaskID,
                            dispatch::QueryUnescape(std::string(fields[0])).error().text);
    srcName.assign(fields[0]);
  }
  // A full buffer refuses before anything is built.
  if (task.TaskBuffer.LocalBufferTaskSize < static_cast<int64_t>(task.TaskBuffer.LocalTaskBuffer.size())) {
    return Error("the task buffer is full");
  }
  if (ctx.urlList) {
    log::AgentLogger().Debug("[task:%s] this is an url file list task", task.TaskID);
    const std::string url = srcName;
    auto path = ParseURLPath(url);
    if (!path) {
      log::AgentLogger().Warn("[task:%s] %s", task.TaskID, util::Format("parse url fail, err:%s", path.error().text));
      t->ErrTask = true;
    } else if (task.KeepPath == 1) {
      size_t b = 0;
      while (b < path->size() && (*path)[b] == '/') ++b;
      srcName = path->substr(b);
      t->SrcObjectURL = url;
    } else {
      size_t slash = path->rfind('/');
      std::string last = slash == std::string::npos ? *path : path->substr(slash + 1);
      if (last.empty()) {
        log::AgentLogger().Warn("[task:%s] %s", task.TaskID, "wrong url path");
        t->ErrTask = true;
      } else {
        srcName = last;
        t->SrcObjectURL = url;
      }
    }
  }
  if (fields.size() == 4 && dispatch::QueryUnescapeTo(fields[3], t->DstObjectName) && !t->DstObjectName.empty()) {
    // the fourth field names the destination
  } else {
    t->DstObjectName.assign(srcName);
  }
  t->Type = dispatch::OBJECT_TRANSFER;
  t->SrcStorageClass.assign(fields[1]);
  t->TaskCreatetime = ctx.now;
  t->TaskExpiretime = settings_.TaskExpireTime;
  t->MaxRetryTime = settings_.DispatchMaxRetryTimes;
  t->Offset = offset;
  // Not shared yet: the buffer's lock publishes it.
  t->Status.store(dispatch::TASK_WAITING, std::memory_order_relaxed);
  t->ObjectSize.store(ListLineSize(fields[2]), std::memory_order_relaxed);
  if (Status st = t->GenTransferID(); !st.ok()) return st;
  return task.TaskBuffer.Add(std::move(t));
}

}  // namespace tidemark::agent
