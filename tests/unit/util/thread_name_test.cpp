#include "util/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tidemark::util {
namespace {

std::string NameOf(std::thread& t) {
  char name[64] = {};
  EXPECT_EQ(pthread_getname_np(t.native_handle(), name, sizeof(name)), 0);
  return name;
}

// Each case names a fresh thread and reads the name back from outside it, as `top -H` would.
TEST(ThreadName, NamesTheCallingThreadAndCutsLongNames) {
  struct Case {
    const char* given;
    std::string seen;
  };
  const Case cases[] = {
      {"dispatch", "dispatch"},
      {"123456789012345", "123456789012345"},          // the longest name Linux keeps
      {"a-name-longer-than-fifteen", "a-name-longer-t"},  // cut, not refused
  };
  for (const Case& c : cases) {
    std::mutex mu;
    std::condition_variable cv;
    bool named = false, release = false;
    std::thread t([&] {
      NameThisThread(c.given);
      std::unique_lock<std::mutex> lock(mu);
      named = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return named; });
    }
    EXPECT_EQ(NameOf(t), c.seen) << c.given;
    {
      std::lock_guard<std::mutex> lock(mu);
      release = true;
    }
    cv.notify_all();
    t.join();
  }
}

}  // namespace
}  // namespace tidemark::util
