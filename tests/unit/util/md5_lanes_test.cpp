#include "util/md5_lanes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "util/crypto.h"

namespace tidemark::util {
namespace md5_lanes_test {

std::string RandomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The kernels this processor has (the single-stream fallback always).
std::vector<Md5Kernel> Kernels() {
  std::vector<Md5Kernel> k{Md5Kernel::kSingle};
  if (__builtin_cpu_supports("avx2")) k.push_back(Md5Kernel::kAvx2);
  if (Md5BestKernel() == Md5Kernel::kAvx512) k.push_back(Md5Kernel::kAvx512);
  return k;
}

// The lanes compute what the single-stream code computes, lane by lane, from any chain, with
// every kernel at every width (four, eight and sixteen lanes, full or not).
TEST(Md5Lanes, EveryLaneMatchesTheSingleStreamCode) {
  std::mt19937_64 rng(7);
  for (Md5Kernel kernel : Kernels()) {
    for (size_t used : {1, 2, 3, 4, 5, 8, 9, 15, 16}) {
      if (used > Md5KernelLanes(kernel)) continue;
      SCOPED_TRACE(testing::Message() << "kernel " << static_cast<int>(kernel) << ", lanes " << used);
      const size_t blocks = 37;
      std::vector<std::string> bufs;
      alignas(64) uint32_t chains[4][kMd5Lanes];
      const unsigned char* data[kMd5Lanes];
      std::vector<std::array<uint32_t, 4>> want(kMd5Lanes);
      for (size_t i = 0; i < kMd5Lanes; ++i) bufs.push_back(RandomBytes(rng, blocks * kMd5BlockSize + 3));
      for (size_t i = 0; i < kMd5Lanes; ++i) {
        // Buffers at odd offsets: lanes load from wherever their bytes are.
        data[i] = reinterpret_cast<const unsigned char*>(bufs[i].data()) + i % 3;
        for (int w = 0; w < 4; ++w) chains[w][i] = i == 0 ? 0x67452301u + w : static_cast<uint32_t>(rng());
        for (int w = 0; w < 4; ++w) want[i][w] = chains[w][i];
        Md5HashBlocks(want[i].data(), data[i], blocks);
      }
      Md5HashLanes(kernel, chains, data, used, blocks);
      for (size_t i = 0; i < used; ++i) {
        for (int w = 0; w < 4; ++w) EXPECT_EQ(chains[w][i], want[i][w]) << "lane " << i << " word " << w;
      }
    }
  }
}

// Threads reading in one group, each its own stream in pieces of its own size (so batches hold
// streams of different lengths, and pieces begin inside a block), get each its own digest.
TEST(Md5Lanes, StreamsHashedTogetherKeepTheirOwnDigests) {
  struct Case {
    const char* name;
    int threads;
    size_t size;
    size_t piece;  // thread t feeds pieces of piece + t * 4099 bytes
  } cases[] = {
      {"one thread", 1, 1 << 20, 65536},
      {"two threads", 2, 1 << 20, 65536},
      {"three threads, odd pieces", 3, (1 << 20) + 77, 65539},
      {"eight part threads", 8, 4 << 20, 262144},
      {"more threads than lanes", 20, 1 << 20, 65536},
      {"pieces below the lane minimum", 4, 100000, 700},
  };
  for (Md5Kernel kernel : Kernels()) {
    uint64_t shared = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", kernel " << static_cast<int>(kernel));
      Md5LaneGroup group(kernel);
      std::vector<std::string> got(static_cast<size_t>(c.threads)), want(static_cast<size_t>(c.threads));
      std::vector<std::thread> threads;
      for (int t = 0; t < c.threads; ++t) {
        threads.emplace_back([&, t] {
          std::mt19937_64 rng(static_cast<uint64_t>(t) + 1);
          const std::string data = RandomBytes(rng, c.size + static_cast<size_t>(t));
          want[static_cast<size_t>(t)] = Md5(data);
          Md5LaneGroup::Scope reading(&group);
          Md5Hasher h;
          const size_t piece = c.piece + static_cast<size_t>(t) * 4099;
          for (size_t off = 0; off < data.size(); off += piece) {
            h.Update(data.data() + off, std::min(piece, data.size() - off), Md5LaneGroup::Current());
          }
          got[static_cast<size_t>(t)] = h.Final();
        });
      }
      for (auto& th : threads) th.join();
      for (int t = 0; t < c.threads; ++t) EXPECT_EQ(HexEncode(got[t]), HexEncode(want[t])) << "thread " << t;
      const auto counts = group.counts();
      if (c.threads < static_cast<int>(Md5KernelMinLanes(kernel)) || kernel == Md5Kernel::kSingle) {
        EXPECT_EQ(counts.shared, 0u);  // too few readers to gather, or nothing to gather for
      }
      shared += counts.shared;
    }
    // Readers that meet share lanes (however the scheduler interleaves them, some of the many
    // pieces above arrive while others wait).
    if (kernel != Md5Kernel::kSingle) {
      EXPECT_GT(shared, 0u) << "kernel " << static_cast<int>(kernel);
    }
  }
}

// A thread outside any scope of the group is no reader: its pieces never wait for others.
TEST(Md5Lanes, PiecesOfNonReadersAreHashedAtOnce) {
  Md5LaneGroup group;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&group] {
      std::string data(1 << 20, 'q');
      Md5Hasher h;
      for (size_t off = 0; off < data.size(); off += 65536) h.Update(data.data() + off, 65536, &group);
      EXPECT_EQ(h.Final(), Md5(data));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(group.counts().shared, 0u);
  EXPECT_EQ(group.counts().alone, 4u * 16u);
}

// The message length crosses 2^32 bits (512 MiB) while whole blocks go through the group: the
// length kept beside the chain carries into its high word as MD5_Update's own count does.
TEST(Md5Lanes, LengthCountCarriesPast512MiB) {
  const std::string piece((8 << 20) + 5, '\x5a');
  Md5LaneGroup group;
  Md5Hasher plain, grouped;
  for (int i = 0; i < 66; ++i) {  // 528 MiB and a few bytes
    plain.Update(piece.data(), piece.size());
    grouped.Update(piece.data(), piece.size(), &group);
  }
  EXPECT_EQ(HexEncode(grouped.Final()), HexEncode(plain.Final()));
}

TEST(Md5Lanes, ScopeSetsAndRestoresTheThreadsGroup) {
  Md5LaneGroup a, b;
  EXPECT_EQ(Md5LaneGroup::Current(), nullptr);
  {
    Md5LaneGroup::Scope sa(&a);
    EXPECT_EQ(Md5LaneGroup::Current(), &a);
    {
      Md5LaneGroup::Scope sb(&b);
      EXPECT_EQ(Md5LaneGroup::Current(), &b);
    }
    EXPECT_EQ(Md5LaneGroup::Current(), &a);
    std::thread([] { EXPECT_EQ(Md5LaneGroup::Current(), nullptr); }).join();
  }
  EXPECT_EQ(Md5LaneGroup::Current(), nullptr);
}

}  // namespace md5_lanes_test
}  // namespace tidemark::util
