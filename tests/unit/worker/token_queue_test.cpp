/*
 * Checks a blocking token queue and a closable channel, partly with real threads. Put claims a
 * slot and Take frees one, so Len is the number of slots held. The channel tests cover what
 * receivers get around Close.
 */
#include "worker/token_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tidemark::worker {
namespace {

TEST(TokenQueue, FillLevelAndBlockingAtCapacity) {
  TokenQueue q(2);
  q.Put();
  q.Put();
  EXPECT_EQ(q.Len(), 2u);
  std::atomic<bool> third{false};
  std::thread t([&] {
    q.Put();  // blocks until a token is taken
    third = true;
  });
  // The third Put cannot have finished: the queue is full until Take below.
  EXPECT_FALSE(third.load());
  q.Take();
  t.join();
  EXPECT_TRUE(third.load());
  EXPECT_EQ(q.Len(), 2u);
  q.Take();
  q.Take();
  EXPECT_EQ(q.Len(), 0u);
}

TEST(TokenQueue, ZeroCapacityIsOne) {
  TokenQueue q(0);
  EXPECT_EQ(q.Cap(), 1u);
  q.Put();
  EXPECT_EQ(q.Len(), 1u);
}

TEST(TokenQueue, NeverMoreThanCapacityInFlight) {
  TokenQueue q(3);
  std::atomic<int> inFlight{0}, peak{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 40; ++i) {
    q.Put();
    ts.emplace_back([&] {
      int now = ++inFlight;
      int p = peak.load();
      // A failed exchange reloads p, so the loop ends once the peak is at least now.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::yield();
      // Count down before Take: the other way round, a newly admitted thread could push the peak
      // to 4.
      --inFlight;
      q.Take();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 1);
  EXPECT_EQ(q.Len(), 0u);
}

TEST(Channel, FifoCloseAndTryReceive) {
  Channel<int> ch(4);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  bool closed = true;
  EXPECT_EQ(ch.TryReceive(&closed).value(), 1);
  EXPECT_FALSE(closed);
  ch.Close();
  EXPECT_FALSE(ch.Send(3));
  // The 2 sent before Close is still delivered; only the drained channel yields empty.
  EXPECT_EQ(ch.Receive().value(), 2);
  EXPECT_FALSE(ch.Receive().has_value());
  EXPECT_FALSE(ch.TryReceive(&closed).has_value());
  EXPECT_TRUE(closed);
}

TEST(Channel, CloseWakesWaitingReceiver) {
  Channel<int> ch(1);
  std::optional<int> got = 5;
  std::thread t([&] { got = ch.Receive(); });
  // Close may run before or after the thread reaches Receive; either order must replace the 5 with
  // empty.
  ch.Close();
  t.join();
  EXPECT_FALSE(got.has_value());
}

}  // namespace
}  // namespace tidemark::worker
