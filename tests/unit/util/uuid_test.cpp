#include "util/uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

namespace tidemark::util {
namespace {

TEST(Uuid, VersionFourTextForm) {
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 100; ++i) {
    auto u = NewRandomUUID();
    ASSERT_TRUE(u.ok());
    EXPECT_TRUE(std::regex_match(*u, form)) << *u;
  }
}

TEST(Uuid, NoRepeatsAcrossThreadsAndPoolRefills) {
  // Several pages of pooled bytes per thread.
  std::vector<std::vector<std::string>> per(4);
  std::vector<std::thread> threads;
  for (auto& out : per) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 2000; ++i) out.push_back(*NewRandomUUID());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& v : per) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 8000u);
}

TEST(Uuid, AForkedChildNeverRepeatsItsParentsNextIdentifier) {
  ASSERT_TRUE(NewRandomUUID().ok());  // the pool of this thread is filled
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string u = *NewRandomUUID();
    (void)!::write(fds[1], u.data(), u.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[64] = {};
  ssize_t n = ::read(fds[0], buf, sizeof(buf));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(n, 36);
  EXPECT_NE(std::string(buf, 36), *NewRandomUUID());
}

}  // namespace
}  // namespace tidemark::util
