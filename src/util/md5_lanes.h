#pragma once
// MD5 of several streams at once. One MD5 stream is a chain of dependent additions and
// rotations: a core hashes it at about 0.65 GB/s however wide its vector unit is. The parts of
// one object are independent streams, so their blocks can be hashed side by side in the lanes
// of one vector register: sixteen blocks in about the time of two with AVX-512, eight in about
// the time of three with AVX2.
// Thread safety: Md5LaneGroup is safe for concurrent use; the free functions are reentrant.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tidemark::util {

inline constexpr size_t kMd5Lanes = 16;
inline constexpr size_t kMd5BlockSize = 64;

// The four chaining words of one MD5 stream (A, B, C, D), between whole blocks.
using Md5Chain = uint32_t[4];

// How blocks of several streams are hashed at once: not at all, eight lanes of AVX2, or up to
// sixteen of AVX-512 (AVX-512F with its 128- and 256-bit forms).
enum class Md5Kernel { kSingle, kAvx2, kAvx512 };

// The best this processor has; checked once.
Md5Kernel Md5BestKernel();
inline bool Md5LanesAvailable() { return Md5BestKernel() != Md5Kernel::kSingle; }
// How many streams one pass of `kernel` takes, and the fewest for which a pass costs less than
// hashing them one after the other.
size_t Md5KernelLanes(Md5Kernel kernel);
size_t Md5KernelMinLanes(Md5Kernel kernel);

// Runs `blocks` whole 64-byte blocks of the first `lanes` lanes (at most Md5KernelLanes) through
// their chains with `kernel`, which this processor must have. `data[i]` holds blocks * 64 bytes
// for lane i; the entries past `lanes` are not read and their chains come out unspecified.
void Md5HashLanes(Md5Kernel kernel, uint32_t chains[4][kMd5Lanes], const unsigned char* const data[kMd5Lanes],
                  size_t lanes, size_t blocks);

// Runs whole blocks through one chain on this thread (OpenSSL's single-stream code).
void Md5HashBlocks(Md5Chain chain, const unsigned char* data, size_t blocks);

// The streams hashed by a group of threads, typically the part threads of one object. A thread
// hands the whole blocks of a piece to the group and waits until they are hashed. Threads reading
// inside a Scope of the group count as its readers. With at least Md5KernelMinLanes readers, a
// piece waits up to kGatherWait for the other readers' pieces (usually a read away), and the
// pieces waiting together are hashed in lanes, one batch at a time, by one of their threads; the
// pieces that arrive meanwhile go into the next. Sixteen streams in AVX-512 lanes cost about what
// two cost one after the other, eight in AVX2 lanes about what three do. With fewer readers, or
// on a processor without AVX2, each piece is hashed at once on its own thread, as without the group.
class Md5LaneGroup {
 public:
  explicit Md5LaneGroup(Md5Kernel kernel = Md5BestKernel());
  Md5LaneGroup(const Md5LaneGroup&) = delete;
  Md5LaneGroup& operator=(const Md5LaneGroup&) = delete;

  // Runs `blocks` whole blocks through `chain`; returns when they are hashed.
  void HashBlocks(Md5Chain chain, const unsigned char* data, size_t blocks);

  // The group of the calling thread's current scope, or null.
  static Md5LaneGroup* Current();

  // Makes `group` the calling thread's current group until the scope ends (null: none).
  class Scope {
   public:
    explicit Scope(Md5LaneGroup* group);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Md5LaneGroup* group_;
    Md5LaneGroup* previous_;
  };

  // How many calls ran with others in lanes, and how many alone (for tests and benchmarks).
  struct Counts {
    uint64_t shared = 0;
    uint64_t alone = 0;
  };
  Counts counts() const;

 private:
  // Readers gather from the kernel's fewest worth a pass on (two with AVX-512: two streams in
  // lanes take about 10% less processor time than one after the other, at the price of hashing
  // them on one processor where two might be free, 0.75 GB/s instead of 1.3 here, still more
  // than one object's share of a network link; three with AVX2).
  // How long a piece waits for the other readers' pieces before it is hashed with those there.
  static constexpr std::chrono::microseconds kGatherWait{200};
  struct Job {
    uint32_t* chain;
    const unsigned char* data;
    size_t blocks;
    bool taken = false;  // in a batch being hashed
    bool done = false;
  };
  void hashBatch(Job* const* batch, size_t n) const noexcept;

  const Md5Kernel kernel_;
  const size_t maxLanes_;
  const size_t minLanes_;

  mutable std::mutex mu_;
  std::condition_variable handedOver_;
  std::vector<Job*> waiting_;
  bool hashing_ = false;
  unsigned readers_ = 0;  // threads in a Scope of this group
  Counts counts_;
};

}  // namespace tidemark::util
