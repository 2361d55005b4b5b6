#pragma once
// The worker's two byte budgets (bandwidth and memory): each admitted task takes a ration from
// each while it runs and gives it back when it ends. The budgets bound the bytes in flight, not
// a rate. Also the wait for free system memory before each read of source data.
// Thread safety: FlowControl is thread-safe (one lock per budget, never both held).
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tidemark::config {
struct Configure;
}

namespace tidemark::worker {

// Sleeps for the given time; tests inject one that does not wait.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void RealSleep(std::chrono::milliseconds d);

// How multipart objects are cut (BlockSize, MultiMaxConcurrency): what a running task holds in
// memory is its part size times the parts in flight.
// Thread safety: a plain value.
struct PartShape {
  int64_t blockSize = 0;
  int64_t multiMaxConcurrency = 1;
};

class FlowControl {
 public:
  FlowControl(int64_t totalBandWidth, PartShape shape, int64_t totalMemUsed, Sleeper sleep = RealSleep);
  // A shape of one part of maxMultiSize bytes in flight.
  FlowControl(int64_t totalBandWidth, int64_t maxMultiSize, int64_t totalMemUsed, Sleeper sleep = RealSleep);

  // Takes the bandwidth ration of a task (min of size, maxMultiSize, total); waits until it fits.
  void Check(int64_t objectSize);
  // Takes the memory ration of a task (min of size, memHeld, total); waits until it fits.
  void CheckMem(int64_t objectSize, uint32_t logID);
  // The memory a task of objectSize bytes holds at most: the parts in flight at the part size
  // its object is cut into, which grows past BlockSize when the object needs more than 10000 parts.
  int64_t memHeld(int64_t objectSize) const;
  // Gives back the bandwidth ration, and the memory ration when the task took one.
  void Reset(int64_t objectSize, bool tookMemory = true);

  Status setTotalQuota(int64_t newBandWidth);
  Status setMaxMemUsed(int64_t newMaxMemUsed);

  int64_t availableBandWidth() const;
  int64_t totalBandWidth() const;
  int64_t availableMemUsed() const;
  int64_t totalMemUsed() const;
  int64_t maxMultiSize() const { return maxMultiSize_; }

 private:
  const PartShape shape_;
  const int64_t maxMultiSize_;
  Sleeper sleep_;
  mutable std::mutex mutex_;      // bandwidth
  int64_t totalBandWidth_;
  int64_t availableBandWidth_;
  mutable std::mutex mutex_mem_;  // memory
  int64_t totalMemUsed_;
  int64_t avaliableMemUsed_;
};

// The process-wide rations, created by StaticVarInit; null before that.
FlowControl* DefaultFlowControl();
void SetDefaultFlowControl(FlowControl* fc);

// Available memory in bytes as the kernel reports it ("MemAvailable" of /proc/meminfo).
Result<int64_t> AvailableMemoryBytes(const std::string& meminfoPath = "/proc/meminfo");

// The "MemAvailable" value of a meminfo file: parsed from its text.
Result<int64_t> ParseMemAvailable(std::string_view meminfo, const std::string& meminfoPath);

// Available memory for the reads of many tasks: the file stays open and is read again with one
// system call, and a reading younger than `maxAge` is handed out again (a stream of small
// objects looks before every read, far more often than memory can change).
// Thread-safe.
class MemAvailableReader {
 public:
  explicit MemAvailableReader(std::string meminfoPath = "/proc/meminfo",
                              std::chrono::milliseconds maxAge = std::chrono::milliseconds(100));
  ~MemAvailableReader();
  MemAvailableReader(const MemAvailableReader&) = delete;
  MemAvailableReader& operator=(const MemAvailableReader&) = delete;
  Result<int64_t> Read();

 private:
  Result<int64_t> readFile();
  const std::string path_;
  const std::chrono::milliseconds maxAge_;
  std::mutex mu_;  // guards fd_ and the cached reading
  int fd_ = -1;
  std::chrono::steady_clock::time_point readAt_{};
  int64_t value_ = -1;  // -1: no reading yet
};

// Waits until available memory is above `threshold` bytes: 2 s between looks while it is low,
// 3 s after a failed look. `readMem` and `sleep` are injectable.
void checkMemUsed(int64_t threshold, uint32_t logID,
                  const std::function<Result<int64_t>()>& readMem = [] { return AvailableMemoryBytes(); },
                  const Sleeper& sleep = RealSleep);

// The worker half of a configuration reload: a positive MaxBandWidth (Mbit/s) or MaxMemUsed
// (GiB) of the fresh file replaces the matching total of `fc`. Returns true.
bool loadClientFlowControl(const config::Configure& cfg, const config::Configure& fresh, FlowControl& fc);
// The same on DefaultFlowControl (does nothing before StaticVarInit); the reload hook.
bool loadClientFlowControl(config::Configure& cfg, const config::Configure& fresh);

}  // namespace tidemark::worker
