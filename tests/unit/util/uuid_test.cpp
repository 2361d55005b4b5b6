/*
 * Checks version 4 UUIDs from the formatting of 16 given bytes up to the generation of random
 * ones. Formatting is compared with fixed texts and with printf, generated identifiers with the
 * pattern of the text form. The last tests look for repeats, between threads and between a process
 * and its forked child.
 */
#include "util/uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <set>
#include <thread>

namespace tidemark::util {
namespace {

// Every byte lands in its place, in order, with the version and variant bits set.
TEST(Uuid, FormatPlacesEachByte) {
  // Only bytes 6 and 8 change on the way to text: 0x96 becomes 0x46 for the version, and 0x78
  // becomes 0xb8 for the variant.
  struct Case {
    std::array<uint8_t, 16> bytes;
    const char* text;
  } cases[] = {
      {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f},
       "00010203-0405-4607-8809-0a0b0c0d0e0f"},
      {{0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87, 0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f},
       "f0e1d2c3-b4a5-4687-b869-5a4b3c2d1e0f"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatUUIDv4(c.bytes), c.text);
  // Every byte value in every position, against the text printf makes of the same bytes.
  for (int v = 0; v < 256; ++v) {
    std::array<uint8_t, 16> bytes{};
    // Neighbouring bytes differ by 17, so two swapped positions would show. For v = 0 the bytes
    // run 00, 11, 22 up to ff.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(v + 17 * static_cast<int>(i));
    std::array<uint8_t, 16> set = bytes;
    // The high half of byte 6 becomes 4, and the top two bits of byte 8 become 10. The function
    // under test gets the bytes without these changes.
    set[6] = static_cast<uint8_t>((set[6] & 0x0f) | 0x40);
    set[8] = static_cast<uint8_t>((set[8] & 0x3f) | 0x80);
    char want[40];
    std::snprintf(want, sizeof(want), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", set[0],
                  set[1], set[2], set[3], set[4], set[5], set[6], set[7], set[8], set[9], set[10], set[11], set[12],
                  set[13], set[14], set[15]);
    EXPECT_EQ(FormatUUIDv4(bytes), want) << v;
  }
  // Written in place: exactly the 36 characters, nothing before or after them.
  std::string buf(40, '#');
  // The text starts at offset 2 and ends before 2 + 36 = 38, which leaves two marker characters on
  // each side; a terminating NUL would overwrite one.
  ASSERT_TRUE(WriteRandomUUID(buf.data() + 2).ok());
  EXPECT_EQ(buf.substr(0, 2), "##");
  EXPECT_EQ(buf.substr(38), "##");
  EXPECT_TRUE(std::regex_match(buf.substr(2, kUUIDTextSize),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << buf;
}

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
      // Each thread fills its own vector, and the vectors are read only after the joins, so no
      // lock is needed.
      for (int i = 0; i < 2000; ++i) out.push_back(*NewRandomUUID());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& v : per) all.insert(v.begin(), v.end());
  // The set drops duplicates, so a single repeat among the 4 * 2000 identifiers makes it smaller.
  EXPECT_EQ(all.size(), 8000u);
}

TEST(Uuid, AForkedChildNeverRepeatsItsParentsNextIdentifier) {
  // fork copies the memory of the process, filled pool included. If the child went on drawing from
  // that copy, it would hand out the same identifier as its parent.
  ASSERT_TRUE(NewRandomUUID().ok());  // the pool of this thread is filled
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child reports through the pipe and leaves with _exit, so it neither runs the remaining
    // tests nor the exit handlers of the parent.
    std::string u = *NewRandomUUID();
    (void)!::write(fds[1], u.data(), u.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[64] = {};
  // The parent has closed its own write end by now, so if the child dies without writing, read
  // returns 0 instead of waiting forever.
  ssize_t n = ::read(fds[0], buf, sizeof(buf));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(n, 36);
  // The parent draws this one after the fork, from the same starting state the child had.
  EXPECT_NE(std::string(buf, 36), *NewRandomUUID());
}

}  // namespace
}  // namespace tidemark::util
