// MD5 of several streams in lanes against the single-stream code, on this processor.
//
//   bench-md5 [--mib 8] [--rounds 3]
//
// Output, one line per case (the median of the rounds):
//   case=lanes kernel=K lanes=N mb_per_sec=X baseline_mb_per_sec=Y ratio=R
//     N streams of MIB MiB each hashed side by side (Md5HashLanes), beside the same N streams
//     hashed one after the other by OpenSSL's single-stream code, for each kernel (avx512, avx2)
//     the processor has.
//   case=group threads=N mb_per_sec=X baseline_mb_per_sec=Y ratio=R cpu_s_per_gib=C
//              baseline_cpu_s_per_gib=B shared=S alone=A
//     N threads each hashing its own stream in 256 KiB pieces through one Md5LaneGroup (as a
//     multipart upload's part threads do; the best kernel), beside the same threads hashing on
//     their own; the CPU figures are the process's CPU time per GiB hashed.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/crypto.h"
#include "util/md5_lanes.h"

namespace {

using Clock = std::chrono::steady_clock;
using tidemark::util::kMd5BlockSize;
using tidemark::util::kMd5Lanes;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Timed {
  double seconds = 0;
  double cpu = 0;
};

template <class F>
Timed Time(F&& f) {
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  f();
  return {Seconds(Clock::now() - t0), CpuSeconds() - cpu0};
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 8;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--mib") {
      mib = std::max<size_t>(1, std::stoul(v));
    } else if (k == "--rounds") {
      rounds = std::max(1, std::stoi(v));
    } else {
      std::fprintf(stderr, "unknown flag %s\n", k.c_str());
      return 2;
    }
  }
  if (!tidemark::util::Md5LanesAvailable()) {
    std::printf("case=lanes error=no_vector_kernel\n");
    return 0;
  }
  const size_t per = mib << 20;
  std::vector<std::string> streams(kMd5Lanes);
  for (size_t i = 0; i < kMd5Lanes; ++i) {
    streams[i].assign(per, static_cast<char>('a' + i));
    for (size_t j = 0; j < per; j += 4096) streams[i][j] = static_cast<char>(j * 31 + i);
  }
  const size_t blocks = per / kMd5BlockSize;

  std::vector<std::pair<const char*, tidemark::util::Md5Kernel>> kernels{{"avx2", tidemark::util::Md5Kernel::kAvx2}};
  if (tidemark::util::Md5BestKernel() == tidemark::util::Md5Kernel::kAvx512) {
    kernels.insert(kernels.begin(), {"avx512", tidemark::util::Md5Kernel::kAvx512});
  }
  for (const auto& [kernelName, kernel] : kernels) {
    for (size_t lanes : {1, 2, 3, 4, 8, 12, 16}) {
      if (lanes > tidemark::util::Md5KernelLanes(kernel)) continue;
      std::vector<double> rate, base;
      for (int r = 0; r < rounds; ++r) {
        const Timed b = Time([&] {
          for (size_t i = 0; i < lanes; ++i) {
            tidemark::util::Md5Chain chain = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
            tidemark::util::Md5HashBlocks(chain, reinterpret_cast<const unsigned char*>(streams[i].data()), blocks);
          }
        });
        const Timed l = Time([&] {
          alignas(64) uint32_t chains[4][kMd5Lanes] = {};
          const unsigned char* data[kMd5Lanes] = {};
          for (size_t i = 0; i < lanes; ++i) data[i] = reinterpret_cast<const unsigned char*>(streams[i].data());
          tidemark::util::Md5HashLanes(kernel, chains, data, lanes, blocks);
        });
        base.push_back(static_cast<double>(lanes * per) / b.seconds / 1e6);
        rate.push_back(static_cast<double>(lanes * per) / l.seconds / 1e6);
      }
      const double x = Median(rate), y = Median(base);
      std::printf("case=lanes kernel=%s lanes=%zu mb_per_sec=%.0f baseline_mb_per_sec=%.0f ratio=%.2f\n", kernelName,
                  lanes, x, y, x / y);
    }
  }

  for (int threads : {2, 4, 8}) {
    std::vector<double> rate, base, cpu, baseCpu;
    tidemark::util::Md5LaneGroup::Counts counts;
    const double gib = static_cast<double>(static_cast<size_t>(threads) * per) / (1 << 30);
    for (int r = 0; r < rounds; ++r) {
      auto run = [&](tidemark::util::Md5LaneGroup* group) {
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t) {
          ts.emplace_back([&, t] {
            tidemark::util::Md5LaneGroup::Scope scope(group);
            tidemark::util::Md5Hasher h;
            const std::string& s = streams[static_cast<size_t>(t)];
            for (size_t off = 0; off < s.size(); off += 256 * 1024) {
              h.Update(s.data() + off, std::min<size_t>(256 * 1024, s.size() - off), group);
            }
            (void)h.Final();
          });
        }
        for (auto& t : ts) t.join();
      };
      const Timed b = Time([&] { run(nullptr); });
      tidemark::util::Md5LaneGroup group;
      const Timed g = Time([&] { run(&group); });
      counts = group.counts();
      base.push_back(static_cast<double>(static_cast<size_t>(threads) * per) / b.seconds / 1e6);
      rate.push_back(static_cast<double>(static_cast<size_t>(threads) * per) / g.seconds / 1e6);
      baseCpu.push_back(b.cpu / gib);
      cpu.push_back(g.cpu / gib);
    }
    const double x = Median(rate), y = Median(base);
    std::printf(
        "case=group threads=%d mb_per_sec=%.0f baseline_mb_per_sec=%.0f ratio=%.2f cpu_s_per_gib=%.2f "
        "baseline_cpu_s_per_gib=%.2f shared=%llu alone=%llu\n",
        threads, x, y, x / y, Median(cpu), Median(baseCpu), static_cast<unsigned long long>(counts.shared),
        static_cast<unsigned long long>(counts.alone));
  }
  return 0;
}
