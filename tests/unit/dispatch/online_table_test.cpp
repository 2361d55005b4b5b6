#include "dispatch/online_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

namespace tidemark::dispatch {
namespace online_table_test {

TransferTaskPtr Named(const std::string& id) {
  auto t = std::make_shared<TransferTask>();
  t->TaskID = id;
  return t;
}

std::string Id(int i) { return "_bucket_dir/sub/object-" + std::to_string(i) + ".bin_1765770000_uuid"; }

TEST(OnlineTable, PutFindErase) {
  OnlineTable t;
  EXPECT_EQ(t.find("x"), nullptr);
  EXPECT_FALSE(t.erase("x"));
  auto a = Named("a"), b = Named("b");
  t.put(a);
  t.put(b);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.find("a"), a.get());
  EXPECT_EQ(t.find("b"), b.get());
  EXPECT_EQ(t.find("c"), nullptr);
  EXPECT_TRUE(t.erase("a"));
  EXPECT_EQ(t.find("a"), nullptr);
  EXPECT_EQ(a.use_count(), 1);  // the table let go of it
  EXPECT_EQ(t.size(), 1u);
}

// A second record under an identifier already present takes the entry's place.
TEST(OnlineTable, SameIdentifierReplaces) {
  OnlineTable t;
  auto first = Named("same"), second = Named("same");
  t.put(first);
  t.put(second);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.find("same"), second.get());
  EXPECT_EQ(first.use_count(), 1);
}

// Random puts, erases and sweeps against std::map, through many growths and long probe runs.
TEST(OnlineTable, BehavesLikeAMap) {
  std::mt19937 rng(11);
  OnlineTable t;
  std::map<std::string, TransferTask*> model;
  std::map<std::string, TransferTaskPtr> owners;
  for (int step = 0; step < 30000; ++step) {
    const int op = static_cast<int>(rng() % 10);
    const std::string id = Id(static_cast<int>(rng() % 3000));
    if (op < 5) {
      auto task = Named(id);
      model[id] = task.get();
      owners[id] = task;
      t.put(task);
    } else if (op < 8) {
      ASSERT_EQ(t.erase(id), model.erase(id) == 1) << step;
    } else if (op < 9) {
      ASSERT_EQ(t.find(id), model.count(id) ? model[id] : nullptr) << step;
    } else if (step % 50 == 0) {
      // Drop about a third, each entry seen exactly once.
      std::set<std::string> seen;
      t.sweep([&](TransferTaskPtr& p) {
        EXPECT_TRUE(seen.insert(p->TaskID).second) << "seen twice: " << p->TaskID;
        const bool keep = std::hash<std::string>{}(p->TaskID + std::to_string(step)) % 3 != 0;
        if (!keep) model.erase(p->TaskID);
        return keep;
      });
    }
    ASSERT_EQ(t.size(), model.size()) << step;
  }
  for (const auto& [id, task] : model) ASSERT_EQ(t.find(id), task) << id;
}

// A sweep over a full table visits every entry once, whatever it removes, and may move a
// pointer out before removing it.
TEST(OnlineTable, SweepSeesEveryEntryOnce) {
  for (int removeEvery : {1, 2, 3, 1000}) {
    OnlineTable t;
    for (int i = 0; i < 500; ++i) t.put(Named(Id(i)));
    std::multiset<std::string> seen;
    std::vector<TransferTaskPtr> movedOut;
    int k = 0;
    t.sweep([&](TransferTaskPtr& p) {
      seen.insert(p->TaskID);
      if (++k % removeEvery == 0) {
        movedOut.push_back(std::move(p));
        return false;
      }
      return true;
    });
    EXPECT_EQ(seen.size(), 500u) << removeEvery;
    for (int i = 0; i < 500; ++i) EXPECT_EQ(seen.count(Id(i)), 1u) << removeEvery << " " << i;
    EXPECT_EQ(t.size() + movedOut.size(), 500u);
    for (const auto& p : movedOut) {
      ASSERT_TRUE(p);
      EXPECT_EQ(t.find(p->TaskID), nullptr);
    }
  }
}

TEST(OnlineTable, ClearKeepsCapacity) {
  OnlineTable t;
  for (int i = 0; i < 1000; ++i) t.put(Named(Id(i)));
  const size_t cap = t.capacity();
  t.clear();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.find(Id(1)), nullptr);
  EXPECT_EQ(t.capacity(), cap);
  for (int i = 0; i < 1000; ++i) t.put(Named(Id(i)));
  EXPECT_EQ(t.capacity(), cap);
}

// Random adds and erases against std::set, across growths and check-pass clears.
TEST(FinishedIds, BehavesLikeASet) {
  std::mt19937 rng(5);
  FinishedIds ids;
  std::set<std::string> model;
  for (int step = 0; step < 30000; ++step) {
    const std::string id = Id(static_cast<int>(rng() % 2000));
    const int op = static_cast<int>(rng() % 20);
    if (op < 10) {
      if (model.insert(id).second) ids.add(id);  // only absent identifiers are added
    } else if (op < 16) {
      ASSERT_EQ(ids.erase(id), model.erase(id) == 1) << step;
    } else if (op < 19) {
      ASSERT_EQ(ids.contains(id), model.count(id) == 1) << step;
    } else if (step % 40 == 0) {
      ids.clear();
      model.clear();
    }
    ASSERT_EQ(ids.size(), model.size()) << step;
  }
  for (const auto& id : model) EXPECT_TRUE(ids.contains(id)) << id;
  ids.clear();
  EXPECT_TRUE(ids.empty());
  EXPECT_FALSE(ids.contains(Id(1)));
}

}  // namespace online_table_test
}  // namespace tidemark::dispatch
