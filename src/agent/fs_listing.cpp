/*
 * Turns a directory tree into text list files, one line per accepted file, and passes each
 * finished one to an upload callback. ListDirectory drives it: the calling thread runs WalkTree,
 * whose visitor drops unusable entries and packs the rest into chunks, while a second thread takes
 * the chunks and feeds them to ListFileWriter::Add. Add rotates files as it counts lines, and
 * Finish deals with the last one. The writer's error and checkpoint are read only after the join,
 * so they need no lock.
 */
#include "agent/fs_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <queue>
#include <thread>

#include "agent/list_file.h"
#include "util/format.h"
#include "util/utf8.h"
#include "util/query_escape.h"
#include "util/thread_name.h"

namespace tidemark::agent {
namespace {

constexpr std::string_view kPatternSeparator = "=:=";
constexpr size_t kWriteBuffer = 4096;

Error PathError(const char* op, const std::string& path, int err) {
  return util::Errorf("%s %s: %s", op, path, std::strerror(err));
}

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string UpperAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One open directory of the walk: its names are taken in sorted batches, each batch the
// smallest names above the last one handed out, so only one batch is ever held.
// Thread safety: belongs to the walking thread.
class DirCursor {
 public:
  DirCursor(std::string path, DIR* dir) : path_(std::move(path)), dir_(dir) {}
  ~DirCursor() {
    if (dir_) ::closedir(dir_);
  }
  DirCursor(const DirCursor&) = delete;
  DirCursor& operator=(const DirCursor&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return ::dirfd(dir_); }

  // The next name, nothing at the end, or the read error.
  Result<std::optional<std::string>> Next(size_t batch) {
    if (next_ == names_.size()) {
      if (exhausted_) return std::optional<std::string>();
      if (Status st = refill(batch); !st.ok()) return st.error();
      if (names_.empty()) return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(names_[next_++]));
  }

 private:
  // readdir promises no order, so each refill scans the whole directory again and keeps the
  // smallest names above last_. With 200000 entries and a batch of 65536 that takes four scans,
  // which meet 200000, 134464, 68928 and 3392 candidates.
  Status refill(size_t batch) {
    names_.clear();
    next_ = 0;
    // A max-heap of the smallest `batch` names above `last_`.
    std::priority_queue<std::string> heap;
    size_t above = 0;
    ::rewinddir(dir_);
    for (;;) {
      // readdir returns null both at the end and on an error, so errno is cleared before each call
      // to tell the two apart.
      errno = 0;
      dirent* e = ::readdir(dir_);
      if (!e) {
        if (errno != 0) return PathError("readdirent", path_, errno);
        break;
      }
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      if (started_ && name <= std::string_view(last_)) continue;
      ++above;
      if (heap.size() < batch) {
        heap.emplace(name);
      } else if (name < std::string_view(heap.top())) {
        // The evicted name sorts above everything kept, so it stays above the new last_ and a
        // later scan finds it again.
        heap.pop();
        heap.emplace(name);
      }
    }
    // above counts candidates, including those that did not fit; when all of them fit, Next can
    // report the end without another scan.
    exhausted_ = above <= batch;
    names_.resize(heap.size());
    // The heap gives its largest name first, so filling from the back leaves names_ ascending.
    for (size_t i = heap.size(); i-- > 0;) {
      names_[i] = std::move(const_cast<std::string&>(heap.top()));
      heap.pop();
    }
    if (!names_.empty()) {
      // Copied now, because Next moves the strings out of names_ and the next refill still needs
      // this bound.
      last_ = names_.back();
      started_ = true;
    }
    return Ok();
  }

  const std::string path_;
  DIR* dir_;
  std::vector<std::string> names_;
  size_t next_ = 0;
  std::string last_;
  bool started_ = false;
  bool exhausted_ = false;
};

// Resolves name against the parent's open descriptor; path only serves error texts and the paths
// of children. The cursor owns the stream and closes it, descriptor included, in its destructor.
Result<std::unique_ptr<DirCursor>> OpenDir(int parentFd, const std::string& name, const std::string& path) {
  // O_NOFOLLOW: a directory swapped for a link after its lstat is refused, never followed.
  int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // close can overwrite errno, so the cause is saved first.
    int err = errno;
    ::close(fd);
    return PathError("open", path, err);
  }
  return std::make_unique<DirCursor>(path, d);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  // A root of "/" gives "/etc" rather than "//etc".
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

std::vector<std::string> SplitNotInclude(const std::string& config) {
  std::vector<std::string> out;
  if (config.empty()) return out;
  size_t start = 0;
  for (;;) {
    // For ".tmp=:=.bak" the separator is found at 4, which yields ".tmp", and the search resumes
    // at 7, which yields ".bak". A trailing separator yields an empty last pattern.
    size_t at = config.find(kPatternSeparator, start);
    if (at == std::string::npos) {
      out.push_back(config.substr(start));
      return out;
    }
    out.push_back(config.substr(start, at - start));
    start = at + kPatternSeparator.size();
  }
}

bool HitNotInclude(const std::vector<std::string>& patterns, std::string_view name) {
  for (const auto& p : patterns) {
    // An empty pattern occurs in every name and would exclude the whole listing, so it is passed
    // over.
    if (!p.empty() && name.find(p) != std::string_view::npos) return true;
  }
  return false;
}

bool InTimeWindow(int64_t start, int64_t end, int64_t lastModified) {
  if (start <= 0 || end <= 0) return true;
  return start <= lastModified && lastModified <= end;
}

std::optional<std::string> UnrepresentableReason(std::string_view path) {
  for (size_t i = 0; i < path.size();) {
    int width = 0;
    char32_t r = util::DecodeRune(path.substr(i), width);
    // The width matters: a correctly encoded U+FFFD takes three bytes and is valid text.
    if (r == util::kRuneError && width == 1) return std::string("the name is not valid UTF-8");
    i += static_cast<size_t>(width);
  }
  if (!path.empty() && IsAsciiSpace(path.back())) return std::string("the name ends in white space");
  return std::nullopt;
}

std::string FsListStem(const std::string& srcDataProvider, const std::string& taskId, const std::string& dstBucket) {
  return UpperAscii(srcDataProvider) + "_" + taskId + "_FS_" + dstBucket;
}

std::string FsListObjectKey(const std::string& stem, const std::string& fileName) {
  return "objectlist/" + stem + "/" + fileName;
}

Status WalkTree(const std::string& root, const WalkVisitor& visit, size_t batch) {
  if (batch < 1) batch = 1;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return PathError("lstat", root, errno);
  if (!S_ISDIR(st.st_mode)) {
    visit(root, st);
    return Ok();
  }
  std::vector<std::unique_ptr<DirCursor>> stack;
  {
    auto top = OpenDir(AT_FDCWD, root, root);
    if (!top) return top.error();
    stack.push_back(std::move(*top));
  }
  // The stack holds one cursor, and so one open descriptor, per level of the current path. A
  // subdirectory is walked to its end before its parent yields another name.
  while (!stack.empty()) {
    DirCursor& cur = *stack.back();
    auto next = cur.Next(batch);
    if (!next) return next.error();
    if (!*next) {
      stack.pop_back();
      continue;
    }
    const std::string& name = **next;
    std::string path = JoinPath(cur.path(), name);
    if (::fstatat(cur.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return PathError("lstat", path, errno);
    if (S_ISDIR(st.st_mode)) {
      auto sub = OpenDir(cur.fd(), name, path);
      if (!sub) return sub.error();
      stack.push_back(std::move(*sub));
      continue;
    }
    if (!visit(path, st)) return Ok();
  }
  return Ok();
}

ListFileWriter::ListFileWriter(ListFileSettings settings, ListUploader upload)
    : s_(std::move(settings)),
      perFile_(s_.MaxPerFile >= 1 ? s_.MaxPerFile : kDefaultListFileLines),
      upload_(std::move(upload)) {
  // Add flushes once the buffer reaches kWriteBuffer, so the spare half takes the line that
  // crosses the threshold.
  buf_.reserve(kWriteBuffer * 2);
}

ListFileWriter::~ListFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ListFileWriter::FilePath(int64_t index) const {
  return JoinPath(s_.DataPath, s_.Stem + "_" + std::to_string(index));
}

// write may accept only part of the data, so the loop goes on from done; the buffer is cleared
// only after all of it is out.
Status ListFileWriter::flush() {
  size_t done = 0;
  while (done < buf_.size()) {
    ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = PathError("write", openPath_, errno);
      std::fputs(util::Format("Error writing to file: %v\n", e.text).c_str(), stdout);
      return e;
    }
    done += static_cast<size_t>(n);
  }
  buf_.clear();
  return Ok();
}

// Closes before uploading, so the callback finds the complete file under its path, and counts the
// slice only once the upload succeeded. Without an open file it does nothing, which covers the
// first Add and an empty listing.
Status ListFileWriter::finishOpen() {
  if (fd_ < 0) return Ok();
  Status st = flush();
  // The descriptor is closed even after a failed flush, and the earlier error is the one kept.
  if (::close(fd_) != 0 && st.ok()) st = PathError("close", openPath_, errno);
  fd_ = -1;
  if (!st.ok()) return st;
  if (Status up = upload_(openPath_); !up.ok()) return up;
  ++cp_.SliceIndexNum;
  return Ok();
}

Status ListFileWriter::Add(const LocalFileInfo& f) {
  if (!InTimeWindow(s_.SrcObjectStartTime, s_.SrcObjectEndTime, f.LastModified)) return Ok();
  if (HitNotInclude(s_.NotIncludeSetting, f.Name)) return Ok();
  // Filtered files return above and use up no line. With perFile_ 3, counts 0 to 2 go to index 0;
  // at count 3 that file is finished and index 1 is opened.
  if (cp_.TotalCount % perFile_ == 0) {
    if (Status st = finishOpen(); !st.ok()) return st;
    openPath_ = FilePath(cp_.TotalCount / perFile_);
    fd_ = ::open(openPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      Error e = PathError("open", openPath_, errno);
      std::fputs(util::Format("Error creating file %s: %v\n", openPath_, e.text).c_str(), stdout);
      return e;
    }
  }
  buf_ += f.Name;
  buf_ += " STANDARD ";
  buf_ += std::to_string(f.Size);
  buf_ += '\n';
  if (buf_.size() >= kWriteBuffer) {
    if (Status st = flush(); !st.ok()) return st;
  }
  ++cp_.TotalCount;
  cp_.TotalBytes += f.Size;
  return Ok();
}

Status ListFileWriter::Finish() {
  if (Status st = finishOpen(); !st.ok()) return st;
  cp_.FsListDone = 1;
  return Ok();
}

ListingOutcome ListDirectory(const std::string& root, ListFileWriter& writer, const ListingHooks& hooks) {
  ListingOutcome out;
  // Entries travel in chunks, so the two threads meet once per chunk rather than once per file;
  // the queue still holds at most kListingQueueCapacity entries.
  using Chunk = std::vector<LocalFileInfo>;
  // 10000 entries in chunks of 250 make 40 slots.
  BoundedQueue<Chunk> queue(kListingQueueCapacity / kListingChunk);
  std::optional<Error> writerError;
  std::thread writerThread([&] {
    util::NameThisThread("list-writer");
    while (auto chunk = queue.Take()) {
      for (const LocalFileInfo& f : *chunk) {
        if (Status st = writer.Add(f); !st.ok()) {
          writerError = st.error();
          // Wakes a walk blocked on a full queue; without it Put would wait forever once this
          // thread has gone.
          queue.Abort();
          return;
        }
      }
    }
    if (queue.Aborted()) return;  // the walk was stopped: nothing more is uploaded
    if (Status st = writer.Finish(); !st.ok()) writerError = st.error();
  });

  bool writerStopped = false;
  Chunk pending;
  pending.reserve(kListingChunk);
  auto handOver = [&] {
    if (pending.empty()) return true;
    // Taken before the move below empties pending.
    const int64_t n = static_cast<int64_t>(pending.size());
    if (!queue.Put(std::move(pending))) {
      writerStopped = true;
      return false;
    }
    // Counts entries queued, before the writer's time window and patterns are applied.
    out.Found += n;
    pending = Chunk();
    pending.reserve(kListingChunk);
    return true;
  };
  Status walk = WalkTree(
      root,
      [&](const std::string& path, const struct stat& st) {
        if (hooks.Stopping && hooks.Stopping()) return false;
        if (!S_ISREG(st.st_mode)) {
          if (hooks.Skipped) {
            hooks.Skipped(util::QueryEscape(path), S_ISLNK(st.st_mode) ? "a symbolic link is not followed"
                                                                   : "not a regular file");
          }
          return true;
        }
        if (auto why = UnrepresentableReason(path)) {
          if (hooks.Skipped) hooks.Skipped(util::QueryEscape(path), *why);
          return true;
        }
        pending.push_back(
            LocalFileInfo{util::QueryEscape(path), static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_size)});
        return pending.size() < kListingChunk || handOver();
      },
      hooks.Batch);
  // WalkTree returns Ok for an early end too, so the reason is worked out here. A writer failure
  // comes first, since that thread has already aborted the queue.
  if (!writerStopped && hooks.Stopping && hooks.Stopping()) {
    out.Stopped = true;
    queue.Abort();
  } else if (!writerStopped) {
    // The last, partly filled chunk is sent even after a walk error, so files found before the
    // error are still listed.
    handOver();
  }
  // Must precede the join: a writer waiting on an empty queue leaves Take only when the queue is
  // closed or aborted.
  queue.Close();
  writerThread.join();
  if (!walk.ok()) out.WalkError = walk.error();
  out.WriterError = writerError;
  out.CheckPoint = writer.CheckPoint();
  return out;
}

}  // namespace tidemark::agent
