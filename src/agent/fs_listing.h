#pragma once
// Listing a local directory into object-list files: the walk (lexical order, symbolic links
// never followed, memory bounded whatever the size of a directory), the filters, the list-file
// writer with its rotation and upload hook, and the two threads joined by a bounded queue.
// Nothing here talks to the network: the upload of a finished list file is a callback, so the
// generator, the tests and bench-listing share the same path.
// Thread safety: free functions are thread-safe; a ListFileWriter belongs to one thread;
// BoundedQueue is thread-safe.
#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/migration_task_info.h"
#include "util/result.h"

namespace tidemark::agent {

// One file found by the walk. Name is the path as the walk produced it, query-escaped.
struct LocalFileInfo {
  std::string Name;
  int64_t LastModified = 0;  // Unix seconds
  int64_t Size = 0;
};

// The capacity between the walk and the writer, in entries, moved in chunks of kListingChunk.
inline constexpr size_t kListingQueueCapacity = 10000;
inline constexpr size_t kListingChunk = 250;
// List-file lines when FileSystemMaxCountPerfile is below 1.
inline constexpr int64_t kDefaultListFileLines = 100000;

// NotIncludeConfig split at every "=:="; empty text gives no pattern.
std::vector<std::string> SplitNotInclude(const std::string& config);
// True when any non-empty pattern occurs inside `name`.
bool HitNotInclude(const std::vector<std::string>& patterns, std::string_view name);
// The time window: a bound of 0 or below lets every file pass; otherwise files modified within
// [start, end], both bounds included, pass.
bool InTimeWindow(int64_t start, int64_t end, int64_t lastModified);
// Why a path cannot travel through a list line to a worker and come out as the same object
// name, or nothing when it can: bytes that are not UTF-8 (object names are UTF-8 text) and
// trailing white space (the worker trims it from the destination name, so two files could
// land on one object).
std::optional<std::string> UnrepresentableReason(std::string_view path);

// "<PROVIDER>_<task>_FS_<dstbucket>": the stem of the list files' names and of their
// directory in the temporary bucket.
std::string FsListStem(const std::string& srcDataProvider, const std::string& taskId, const std::string& dstBucket);
// "objectlist/<stem>/<file name>".
std::string FsListObjectKey(const std::string& stem, const std::string& fileName);

// Walks the tree at `root`: entries of each directory in lexical (byte) order, depth first,
// symbolic links never followed (a link is an entry like any other non-directory). `visit` gets
// every entry that is not a directory (and the root when it is no directory) with its lstat
// record; it returns false to end the walk early (no error). The first entry that cannot be
// read ends the walk with that error. A directory is read in batches of at most `batch` names,
// so memory does not grow with the number of entries.
using WalkVisitor = std::function<bool(const std::string& path, const struct stat& st)>;
Status WalkTree(const std::string& root, const WalkVisitor& visit, size_t batch = 65536);

// A queue of bounded capacity. Put waits while it is full; Close lets the taker drain it;
// Abort (by the taker) makes every later Put fail at once.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // False when the taker has aborted.
  bool Put(T item) {
    std::unique_lock<std::mutex> lock(mu_);
    notFull_.wait(lock, [&] { return items_.size() < capacity_ || aborted_; });
    if (aborted_) return false;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }
  // The next item; nothing once closed and empty (or aborted).
  std::optional<T> Take() {
    std::unique_lock<std::mutex> lock(mu_);
    notEmpty_.wait(lock, [&] { return !items_.empty() || closed_ || aborted_; });
    if (aborted_ || items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    notFull_.notify_one();
    return out;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
  }
  bool Aborted() {
    std::lock_guard<std::mutex> lock(mu_);
    return aborted_;
  }
  void Abort() {
    std::lock_guard<std::mutex> lock(mu_);
    aborted_ = true;
    items_.clear();
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<T> items_;
  bool closed_ = false;
  bool aborted_ = false;
};

struct ListFileSettings {
  std::string DataPath;  // where the list files are written
  std::string Stem;      // FsListStem of the task
  int64_t MaxPerFile = 0;  // below 1: kDefaultListFileLines
  int64_t SrcObjectStartTime = 0, SrcObjectEndTime = 0;
  std::vector<std::string> NotIncludeSetting;
};

// Uploads one finished list file (its full path).
using ListUploader = std::function<Status(const std::string& path)>;

// The writer side of a listing: filters each file, writes its line, begins a new list file
// every MaxPerFile lines and hands each finished one to the uploader. Counters follow
// FSListCheckPoint: SliceIndexNum counts uploaded files, TotalCount and TotalBytes the lines.
class ListFileWriter {
 public:
  ListFileWriter(ListFileSettings settings, ListUploader upload);
  ~ListFileWriter();
  ListFileWriter(const ListFileWriter&) = delete;
  ListFileWriter& operator=(const ListFileWriter&) = delete;

  Status Add(const LocalFileInfo& f);
  // Finishes and uploads the open list file, then marks the listing done.
  Status Finish();
  const FileSystemListCheckPoint& CheckPoint() const { return cp_; }
  // Full path of the list file with this index.
  std::string FilePath(int64_t index) const;

 private:
  Status finishOpen();
  Status flush();

  const ListFileSettings s_;
  const int64_t perFile_;
  const ListUploader upload_;
  FileSystemListCheckPoint cp_;
  int fd_ = -1;
  std::string openPath_;
  std::string buf_;
};

// What a whole listing came to.
struct ListingOutcome {
  int64_t Found = 0;             // files the walk handed to the writer
  std::optional<Error> WalkError;
  std::optional<Error> WriterError;
  bool Stopped = false;          // Stopping() ended the walk; the open list file was dropped
  FileSystemListCheckPoint CheckPoint;
};

struct ListingHooks {
  // A file left out before the queue (not a regular file, or a name that cannot be written);
  // gets the escaped path and the reason.
  std::function<void(const std::string& escapedPath, const std::string& reason)> Skipped;
  // Polled by the walk before each entry; true ends the walk and the writer without finishing.
  std::function<bool()> Stopping;
  size_t Batch = 65536;
};

// Runs the walk of `root` on the calling thread and `writer` on a thread of its own, joined by a
// queue of kListingQueueCapacity entries. The writer always finishes (in every case the open list file is
// uploaded unless the writer itself failed); a writer failure ends the walk.
ListingOutcome ListDirectory(const std::string& root, ListFileWriter& writer, const ListingHooks& hooks = {});

}  // namespace tidemark::agent
