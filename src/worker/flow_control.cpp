/*
 * Holds tasks back until their share of two byte budgets is free, and until the system has enough
 * free memory. A task takes its rations through Check and CheckMem and returns them through Reset;
 * a configuration reload shifts the totals while tasks run. Waiting is done by looking, sleeping
 * and looking again, with no budget lock held during the sleep. The memory readers below supply
 * the system's figure, and checkMemUsed waits on it independently of the budgets.
 */
#include "worker/flow_control.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <climits>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/configure.h"
#include "log/log.h"
#include "util/format.h"
#include "util/units.h"
#include "worker/migration_rules.h"

namespace tidemark::worker {

void RealSleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

FlowControl::FlowControl(int64_t totalBandWidth, int64_t maxMultiSize, int64_t totalMemUsed, Sleeper sleep)
    : FlowControl(totalBandWidth, PartShape{maxMultiSize, 1}, totalMemUsed, std::move(sleep)) {}

// `maxMultiSize_` is the most a task has in flight at the plain block size: blocks of 8 MiB with 5
// at a time give 40 MiB. An empty `sleep` falls back to the real one.
FlowControl::FlowControl(int64_t totalBandWidth, PartShape shape, int64_t totalMemUsed, Sleeper sleep)
    : shape_(shape),
      maxMultiSize_(shape.blockSize * shape.multiMaxConcurrency),
      sleep_(sleep ? std::move(sleep) : Sleeper(RealSleep)),
      totalBandWidth_(totalBandWidth),
      availableBandWidth_(totalBandWidth),
      totalMemUsed_(totalMemUsed),
      avaliableMemUsed_(totalMemUsed) {}

// Size -1 takes nothing, and Reset skips it too, which keeps the two in balance.
void FlowControl::Check(int64_t objectSize) {
  if (objectSize == -1) return;
  int64_t total;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    total = totalBandWidth_;
  }
  // Capping by the total lets a large object in at all. With a part limit of 40 and a total of
  // 100, an object of 500 takes 40; with a total of 30 it takes 30 and gets in when the whole
  // budget is free.
  const int64_t ration = std::min({objectSize, maxMultiSize_, total});
  int64_t left = 0, totalNow = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The test and the subtraction share one lock, so two tasks cannot both take the last bytes.
      if (availableBandWidth_ - ration >= 0) {
        availableBandWidth_ -= ration;
        left = availableBandWidth_;
        totalNow = totalBandWidth_;
        break;
      }
      left = availableBandWidth_;
    }
    log::WorkerLogger().Trace("bandwidth is insufficient, the task apply for %d B, but there are only %d B left", ration,
                              left);
    // The lock is released by now, so Reset can return bytes during the sleep.
    sleep_(std::chrono::milliseconds(200));
  }
  log::WorkerLogger().Trace("bandwidth remaining: %d, max bandwidth: %d", left, totalNow);
}

// Parts larger than the block size raise the figure: with blocks of 8, parts of 10 and 5 in
// flight, it is 50 instead of 40. The inner max counts at least one part in flight.
int64_t FlowControl::memHeld(int64_t objectSize) const {
  const int64_t partSize = PlanParts(objectSize, shape_.blockSize).partSize;
  if (partSize <= shape_.blockSize) return maxMultiSize_;
  return std::max(maxMultiSize_, partSize * std::max<int64_t>(1, shape_.multiMaxConcurrency));
}

void FlowControl::CheckMem(int64_t objectSize, uint32_t logID) {
  if (objectSize == -1) return;
  int64_t total;
  {
    std::lock_guard<std::mutex> lock(mutex_mem_);
    total = totalMemUsed_;
  }
  const int64_t ration = std::min({objectSize, memHeld(objectSize), total});
  for (;;) {
    int64_t left;
    {
      std::lock_guard<std::mutex> lock(mutex_mem_);
      if (avaliableMemUsed_ - ration >= 0) {
        avaliableMemUsed_ -= ration;
        return;
      }
      left = avaliableMemUsed_;
    }
    log::WorkerLogger().Trace("[logid:%d] system memory is insufficient, the task apply for %d B, but there are only %d B left",
                              logID, ration, left);
    sleep_(std::chrono::seconds(2));
  }
}

// No ration is remembered for a task; it is worked out again from `objectSize`, so pass the size
// given to Check. Pass `tookMemory` false if CheckMem was not called, or the memory budget would
// gain bytes nobody took.
void FlowControl::Reset(int64_t objectSize, bool tookMemory) {
  if (objectSize == -1) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    availableBandWidth_ += std::min({totalBandWidth_, maxMultiSize_, objectSize});
  }
  if (tookMemory) {
    std::lock_guard<std::mutex> lock(mutex_mem_);
    avaliableMemUsed_ += std::min({totalMemUsed_, memHeld(objectSize), objectSize});
  }
}

// The free amount moves by the same difference as the total, so bytes already handed out stay
// counted. With total 100 and 30 free, a new total of 60 leaves -10 free: 70 are still out, and
// new tasks wait until enough comes back.
Status FlowControl::setTotalQuota(int64_t newBandWidth) {
  int64_t old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = totalBandWidth_;
    if (newBandWidth != old) {
      availableBandWidth_ += newBandWidth - old;
      totalBandWidth_ = newBandWidth;
    }
  }
  if (newBandWidth == old) {
    log::WorkerLogger().Debug("bandwidth not changed, now is %d B", old);
  } else {
    log::WorkerLogger().Info("client bandwidth is changed %d to %d success!", old, newBandWidth);
  }
  return Ok();
}

// Works as setTotalQuota does, on the memory budget and under its own lock.
Status FlowControl::setMaxMemUsed(int64_t newMaxMemUsed) {
  int64_t old;
  {
    std::lock_guard<std::mutex> lock(mutex_mem_);
    old = totalMemUsed_;
    if (newMaxMemUsed != old) {
      avaliableMemUsed_ += newMaxMemUsed - old;
      totalMemUsed_ = newMaxMemUsed;
    }
  }
  if (newMaxMemUsed == old) {
    log::WorkerLogger().Debug("newMaxMemUsed not changed, now is %d B", old);
  } else {
    log::WorkerLogger().Info("client max mem used is changed %d to %d success!", old, newMaxMemUsed);
  }
  return Ok();
}

// The getters lock separately, so a free amount and a total read one after the other may stem from
// different moments.
int64_t FlowControl::availableBandWidth() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return availableBandWidth_;
}
int64_t FlowControl::totalBandWidth() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return totalBandWidth_;
}
int64_t FlowControl::availableMemUsed() const {
  std::lock_guard<std::mutex> lock(mutex_mem_);
  return avaliableMemUsed_;
}
int64_t FlowControl::totalMemUsed() const {
  std::lock_guard<std::mutex> lock(mutex_mem_);
  return totalMemUsed_;
}

namespace {
// The pointer is not owned: storing another one frees nothing, and the object must outlive its
// users.
std::atomic<FlowControl*> gDefaultFlowControl{nullptr};
}

FlowControl* DefaultFlowControl() { return gDefaultFlowControl.load(); }
void SetDefaultFlowControl(FlowControl* fc) { gDefaultFlowControl.store(fc); }

Result<int64_t> ParseMemAvailable(std::string_view text, const std::string& meminfoPath) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // `rfind` with position 0 matches at the start of the line only.
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    // 13 is the length of "MemAvailable:". From "MemAvailable: 2048 kB" the result is 2048 * 1024
    // = 2097152 bytes.
    std::istringstream ss(std::string(line.substr(13)));
    long long kb = -1;
    std::string unit;
    ss >> kb >> unit;
    // A missing unit is read as kB; another unit or a negative number is an error.
    if (kb < 0 || (unit != "kB" && !unit.empty())) return util::Errorf("bad MemAvailable line %q", std::string(line));
    return static_cast<int64_t>(kb) * 1024;
  }
  return util::Errorf("no MemAvailable in %s", meminfoPath);
}

Result<int64_t> AvailableMemoryBytes(const std::string& meminfoPath) {
  std::ifstream in(meminfoPath);
  if (!in) return util::Errorf("open %s failed", meminfoPath);
  std::stringstream all;
  all << in.rdbuf();
  return ParseMemAvailable(all.str(), meminfoPath);
}

MemAvailableReader::MemAvailableReader(std::string meminfoPath, std::chrono::milliseconds maxAge)
    : path_(std::move(meminfoPath)), maxAge_(maxAge) {}

MemAvailableReader::~MemAvailableReader() {
  if (fd_ >= 0) ::close(fd_);
}

// The lock is held during the file read, so callers arriving together share one fresh reading. A
// failure is not cached, and the next call tries again.
Result<int64_t> MemAvailableReader::Read() {
  std::lock_guard<std::mutex> lk(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (value_ >= 0 && now - readAt_ < maxAge_) return value_;
  auto v = readFile();
  if (!v.ok()) return v;
  value_ = *v;
  readAt_ = now;
  return v;
}

Result<int64_t> MemAvailableReader::readFile() {
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return util::Errorf("open %s failed", path_);
  }
  // The kernel renders the whole file again for a read at offset 0.
  char buf[8192];
  size_t got = 0;
  // One pread may return less than the whole text, so reading goes on at offset `got` until the
  // end or until the buffer is full.
  while (got < sizeof buf - 1) {
    ssize_t n = ::pread(fd_, buf + got, sizeof buf - 1 - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd_);
      // With the descriptor marked as closed, the next call opens the file anew.
      fd_ = -1;
      return util::Errorf("read %s failed", path_);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return ParseMemAvailable(std::string_view(buf, got), path_);
}

// There is no time limit: the caller is held while memory stays low or cannot be read. Exactly
// `threshold` bytes still count as low.
void checkMemUsed(int64_t threshold, uint32_t logID, const std::function<Result<int64_t>()>& readMem,
                  const Sleeper& sleep) {
  for (;;) {
    auto avail = readMem();
    if (!avail.ok()) {
      log::WorkerLogger().Info("gain mem usage fail");
      sleep(std::chrono::seconds(3));
      continue;
    }
    if (*avail > threshold) return;
    log::WorkerLogger().Trace("[logid:%d] system memory is low, avaliable mem: %d", logID, *avail);
    sleep(std::chrono::seconds(2));
  }
}

bool loadClientFlowControl(const config::Configure& cfg, const config::Configure& fresh, FlowControl& fc) {
  // A zero or negative setting leaves the running budget as it is.
  if (fresh.Worker.MaxBandWidth > 0) (void)fc.setTotalQuota(util::MbpsToBytesPerSecond(fresh.Worker.MaxBandWidth));
  if (fresh.Worker.MaxMemUsed > 0) (void)fc.setMaxMemUsed(util::GiBToBytes(fresh.Worker.MaxMemUsed));
  return true;
}

bool loadClientFlowControl(config::Configure& cfg, const config::Configure& fresh) {
  FlowControl* fc = DefaultFlowControl();
  if (!fc) return true;
  return loadClientFlowControl(cfg, fresh, *fc);
}

}  // namespace tidemark::worker
