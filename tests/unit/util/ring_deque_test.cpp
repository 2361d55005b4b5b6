#include "util/ring_deque.h"

#include <gtest/gtest.h>

#include <deque>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

namespace tidemark::util {
namespace ring_deque_test {

template <typename T>
std::vector<T> Contents(const RingDeque<T>& r) {
  return std::vector<T>(r.begin(), r.end());
}

// Random pushes and pops at both ends, checked against std::deque after every step, so that
// the ring wraps and grows in every position of its head.
TEST(RingDeque, BehavesLikeADeque) {
  std::mt19937 rng(7);
  RingDeque<int> ring;
  std::deque<int> model;
  for (int step = 0; step < 20000; ++step) {
    const int op = static_cast<int>(rng() % 10);
    if (op < 4) {
      ring.push_back(step);
      model.push_back(step);
    } else if (op < 6) {
      ring.push_front(step);
      model.push_front(step);
    } else if (op < 8 && !model.empty()) {
      ring.pop_front();
      model.pop_front();
    } else if (op < 9 && !model.empty()) {
      ring.pop_back();
      model.pop_back();
    } else if (!model.empty()) {
      const size_t n = rng() % (model.size() + 1);
      ring.erase_front(n);
      model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(n));
    }
    ASSERT_EQ(ring.size(), model.size()) << step;
    ASSERT_EQ(ring.empty(), model.empty()) << step;
    if (!model.empty()) {
      ASSERT_EQ(ring.front(), model.front()) << step;
      ASSERT_EQ(ring.back(), model.back()) << step;
    }
    if (step % 97 == 0) {
      ASSERT_EQ(Contents(ring), std::vector<int>(model.begin(), model.end())) << step;
    }
  }
}

TEST(RingDeque, IteratorsAreRandomAccess) {
  RingDeque<int> r;
  for (int i = 0; i < 10; ++i) r.push_back(i);
  for (int i = 0; i < 4; ++i) r.pop_front();  // head no longer at slot 0
  for (int i = 10; i < 20; ++i) r.push_back(i);  // wraps around the end of the array
  auto it = r.begin();
  EXPECT_EQ(*std::next(it, 3), 7);
  EXPECT_EQ(it[5], 9);
  EXPECT_EQ(r.end() - r.begin(), 16);
  EXPECT_EQ(*(r.end() - 1), 19);
  EXPECT_TRUE(r.begin() < r.end());
  RingDeque<int>::const_iterator c = r.begin();
  EXPECT_EQ(*(c + 15), 19);
  int sum = 0;
  for (int v : r) sum += v;
  EXPECT_EQ(sum, (4 + 19) * 16 / 2);
  *std::next(r.begin(), 2) = 100;
  EXPECT_EQ(r[2], 100);
}

// What a slot held is released when it leaves the queue, not when the slot is reused.
TEST(RingDeque, PoppedElementsAreReleasedAtOnce) {
  RingDeque<std::shared_ptr<int>> r;
  auto a = std::make_shared<int>(1), b = std::make_shared<int>(2), c = std::make_shared<int>(3);
  r.push_back(a);
  r.push_back(b);
  r.push_front(c);
  EXPECT_EQ(a.use_count(), 2);
  r.pop_front();
  EXPECT_EQ(c.use_count(), 1);
  r.pop_back();
  EXPECT_EQ(b.use_count(), 1);
  r.erase_front(1);
  EXPECT_EQ(a.use_count(), 1);
  r.push_back(a);
  r.clear();
  EXPECT_EQ(a.use_count(), 1);
}

// Once grown, draining and refilling to the same length does not grow again.
TEST(RingDeque, KeepsItsCapacity) {
  RingDeque<int> r;
  for (int i = 0; i < 1000; ++i) r.push_back(i);
  const size_t cap = r.capacity();
  EXPECT_GE(cap, 1000u);
  for (int round = 0; round < 5; ++round) {
    r.erase_front(r.size());
    EXPECT_TRUE(r.empty());
    for (int i = 0; i < 1000; ++i) r.push_back(i);
    EXPECT_EQ(r.capacity(), cap);
  }
  r.clear();
  EXPECT_EQ(r.capacity(), cap);
  RingDeque<int> s;
  s.reserve(3000);
  EXPECT_GE(s.capacity(), 3000u);
}

TEST(RingDeque, MovesItsContents) {
  RingDeque<int> a;
  for (int i = 0; i < 40; ++i) a.push_back(i);
  RingDeque<int> b(std::move(a));
  EXPECT_EQ(b.size(), 40u);
  EXPECT_EQ(b.back(), 39);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from ring is empty
  a = std::move(b);
  EXPECT_EQ(a.size(), 40u);
  EXPECT_EQ(a.front(), 0);
}

}  // namespace ring_deque_test
}  // namespace tidemark::util
