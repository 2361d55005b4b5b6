/*
 * Checks how ClientMaps finds, replaces and builds cached clients. An entry is found by its list
 * of strings, compared in order, together with the client type asked for. LoadOrBuild runs the
 * given builder on a miss, stores a successful result, and hands a failure back without storing
 * it. The threaded test lets builders race on one key and then requires a single stored entry.
 */
#include "sources/client_maps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <set>
#include <thread>

namespace tidemark::sources {
namespace {

struct FakeClient {
  int id;
};
struct OtherClient {
  int id;
};

TEST(ClientMapsTest, KeysCompareValueByValueAndKind) {
  ClientMaps maps;
  maps.Store<FakeClient>({"oss", "ak", "sk", "ep"}, std::make_shared<FakeClient>(FakeClient{1}));
  ASSERT_NE(maps.Load<FakeClient>({"oss", "ak", "sk", "ep"}), nullptr);
  EXPECT_EQ(maps.Load<FakeClient>({"oss", "ak", "sk", "ep"})->id, 1);
  // Different value, different order, different kind: misses.
  EXPECT_EQ(maps.Load<FakeClient>({"oss", "ak", "sk", "ep2"}), nullptr);
  EXPECT_EQ(maps.Load<FakeClient>({"oss", "sk", "ak", "ep"}), nullptr);
  EXPECT_EQ(maps.Load<FakeClient>({"obs", "ak", "sk", "ep"}), nullptr);
  // Concatenation does not collide: ("a","bc") differs from ("ab","c").
  maps.Store<FakeClient>({"k", "a", "bc"}, std::make_shared<FakeClient>(FakeClient{2}));
  EXPECT_EQ(maps.Load<FakeClient>({"k", "ab", "c"}), nullptr);
  // An entry of another type under the same key is not returned.
  EXPECT_EQ(maps.Load<OtherClient>({"oss", "ak", "sk", "ep"}), nullptr);
  // A key has one slot, not one per type: this store pushes out the FakeClient with id 1, so the
  // next FakeClient lookup misses.
  maps.Store<OtherClient>({"oss", "ak", "sk", "ep"}, std::make_shared<OtherClient>(OtherClient{3}));
  EXPECT_EQ(maps.Load<FakeClient>({"oss", "ak", "sk", "ep"}), nullptr);
  EXPECT_EQ(maps.Load<OtherClient>({"oss", "ak", "sk", "ep"})->id, 3);
}

TEST(ClientMapsTest, FailedBuildStoresNothing) {
  ClientMaps maps;
  int builds = 0;
  auto failing = [&]() -> Result<std::shared_ptr<FakeClient>> {
    ++builds;
    return Error("wrong source information");
  };
  auto r = maps.LoadOrBuild<FakeClient>({"kodo", "ak", "sk"}, failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "wrong source information");
  EXPECT_EQ(maps.Size(), 0u);
  auto ok = maps.LoadOrBuild<FakeClient>({"kodo", "ak", "sk"}, [&]() -> Result<std::shared_ptr<FakeClient>> {
    ++builds;
    return std::make_shared<FakeClient>(FakeClient{9});
  });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(builds, 2);
  // The failing builder is passed on purpose. A hit must not call it, so the result is still id 9
  // and builds stays at 2.
  auto again = maps.LoadOrBuild<FakeClient>({"kodo", "ak", "sk"}, failing);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->id, 9);
  EXPECT_EQ(builds, 2);
}

TEST(ClientMapsTest, ConcurrentFirstUseYieldsUsableClients) {
  ClientMaps maps;
  constexpr int kThreads = 16;
  std::atomic<int> builds{0};
  // Holds the threads until all 16 have arrived, so their first lookups fall close together. With
  // fewer arrivals than kThreads the wait would not end.
  std::barrier start(kThreads);
  std::vector<std::shared_ptr<FakeClient>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto r = maps.LoadOrBuild<FakeClient>({"vex", "ak", "sk", "ep", "bucket"}, [&]() -> Result<std::shared_ptr<FakeClient>> {
        return std::make_shared<FakeClient>(FakeClient{++builds});
      });
      ASSERT_TRUE(r.ok());
      // Each thread writes its own element of a vector sized beforehand, so no lock is needed; the
      // joins come before the reads.
      got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(builds.load(), 1);
  // More than one build is accepted, because threads that miss together may each run their
  // builder.
  EXPECT_LE(builds.load(), kThreads);
  for (const auto& c : got) ASSERT_NE(c, nullptr);
  // Afterwards everyone gets the one stored client.
  auto stored = maps.Load<FakeClient>({"vex", "ak", "sk", "ep", "bucket"});
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(maps.Size(), 1u);
  auto after = maps.LoadOrBuild<FakeClient>({"vex", "ak", "sk", "ep", "bucket"},
                                            [&]() -> Result<std::shared_ptr<FakeClient>> { return Error("not again"); });
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, stored);
}

}  // namespace
}  // namespace tidemark::sources
