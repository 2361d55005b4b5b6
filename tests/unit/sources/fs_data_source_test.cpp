/*
 * Runs the file system source against real files in a temporary directory. A test writes a file,
 * describes it in a task, builds the source from that task, and then asks for bodies by whole
 * object or by inclusive byte range. Contents, sizes, digests and exact error texts are compared
 * with values worked out from the data written. The file may change between building the source
 * and reading it, so several checks depend on which of the two steps notices a problem.
 */
#include "sources/fs_data_source.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "util/crc64.h"
#include "util/crypto.h"

namespace tidemark::sources {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory, created before the body runs and removed with its contents
// afterwards.
class FSDataSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes that run side by side from sharing files.
    dir_ = fs::path(::testing::TempDir()) / ("fs-source-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& data) {
    auto p = (dir_ / name).string();
    // The temporary stream is closed at the end of this statement, so the data can be read back
    // once write returns. Truncation lets a test replace a file under the same name.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
    return p;
  }
  // The size is what the task claims, not what the file holds; passing a different one is how a
  // mismatch is set up.
  dispatch::TaskInfo task(const std::string& path, int64_t size) {
    dispatch::TaskInfo t;
    t.SrcType = 13;
    t.SrcObjectName = path;
    t.ObjectSize = size;
    return t;
  }
  // Reads the stream to its end. A failed read turns into marker text that differs from the
  // expected data, so the comparison fails without a separate check.
  static std::string bodyText(kvo::Body& b) {
    auto all = net::ReadAll(b.Stream());
    return all.ok() ? *all : "<read error>";
  }
  // Sets only the length and leaves the part and range fields at their defaults, which requests
  // the whole object.
  static VexUploadInfo whole(int64_t len) {
    VexUploadInfo i;
    i.contentLength = len;
    return i;
  }
  // Both ends are inclusive, hence the plus one: range(4, 9) asks for 6 bytes.
  static VexUploadInfo range(int64_t start, int64_t end) {
    VexUploadInfo i;
    i.uploadID = "upload-1";
    i.partNumber = 1;
    i.rangeStart = start;
    i.rangeEnd = end;
    i.contentLength = end - start + 1;
    return i;
  }

  fs::path dir_;
};

TEST_F(FSDataSourceTest, WholeAndRangedReads) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>('a' + i % 26);
  const std::string path = write("obj.bin", data);
  auto t = task(path, static_cast<int64_t>(data.size()));
  auto src = NewFSDataSource(t, 42);
  ASSERT_TRUE(src.ok()) << src.error().text;
  auto [cls, args] = (*src)->getMeta();
  EXPECT_EQ(cls, "unknown");
  ASSERT_NE(args, nullptr);
  EXPECT_EQ(args->ContentLength, 5000);
  EXPECT_TRUE(args->StorageClass.empty());

  auto all = (*src)->getBodyStream(whole(5000));
  ASSERT_TRUE(all.ok()) << all.error().text;
  EXPECT_EQ(all->size, 5000);
  EXPECT_EQ(all->contentMD5, util::Base64Encode(util::Md5(data)));
  EXPECT_EQ(bodyText(*all), data);

  struct R {
    int64_t start, end;
  };
  // Covers single bytes at the very start and very end, two neighbouring ranges that meet at 1024,
  // and one that is aligned to nothing.
  for (R r : {R{0, 0}, R{0, 1023}, R{1024, 4999}, R{4999, 4999}, R{17, 4000}}) {
    auto part = (*src)->getBodyStream(range(r.start, r.end));
    ASSERT_TRUE(part.ok()) << r.start << "-" << r.end << ": " << part.error().text;
    EXPECT_EQ(bodyText(*part), data.substr(static_cast<size_t>(r.start), static_cast<size_t>(r.end - r.start + 1)));
  }
}

// Bodies are hashed piece by piece while they are read: the digests must still be those of
// the whole range, across the pieces' boundaries (256 KiB) and for ranges not aligned to them.
TEST_F(FSDataSourceTest, DigestsTakenWhileReadingCoverExactlyTheBytesOfTheBody) {
  // Makes 716813 bytes: two full pieces of 262144 and a last one of 192525, so the final piece is
  // a partial one.
  std::string data(700 * 1024 + 13, '\0');
  uint32_t x = 7;
  for (auto& c : data) {
    // The fixed seed gives the same bytes on every run, and unsigned overflow wraps by definition.
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  auto t = task(write("digests.bin", data), static_cast<int64_t>(data.size()));
  auto src = NewFSDataSource(t, 3);
  ASSERT_TRUE(src.ok()) << src.error().text;
  struct R {
    const char* name;
    int64_t start, end;  // end < 0: the whole object
  } cases[] = {
      {"whole object", 0, -1},
      {"first piece exactly", 0, 256 * 1024 - 1},
      {"across two boundaries", 1000, 600 * 1024},
      {"tail", 512 * 1024 + 5, static_cast<int64_t>(data.size()) - 1},
      {"one byte", 300000, 300000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool isWhole = c.end < 0;
    auto b = (*src)->getBodyStream(isWhole ? whole(static_cast<int64_t>(data.size())) : range(c.start, c.end));
    ASSERT_TRUE(b.ok()) << b.error().text;
    const std::string want =
        isWhole ? data : data.substr(static_cast<size_t>(c.start), static_cast<size_t>(c.end - c.start + 1));
    EXPECT_EQ(b->size, static_cast<int64_t>(want.size()));
    EXPECT_EQ(b->contentMD5, util::Base64Encode(util::Md5(want)));
    ASSERT_TRUE(b->hasCrc64);
    EXPECT_EQ(b->crc64nvme, util::Crc64Nvme(want));
    EXPECT_EQ(b->crc64xz, util::Crc64Xz(want));
    // The stream is drained only here, after the digests were checked, so they must be ready
    // before the caller reads the body, and taking them must not use up its bytes.
    EXPECT_EQ(bodyText(*b), want);
  }
}

TEST_F(FSDataSourceTest, ConcurrentRangeReadsAreIndependent) {
  std::string data(64 * 1024, '\0');
  // The pattern repeats every 251 bytes and 8192 is not a multiple of that. The eight parts
  // therefore start at different points of the pattern, and a thread that got another part's bytes
  // would fail its comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
  auto t = task(write("parts.bin", data), static_cast<int64_t>(data.size()));
  auto src = NewFSDataSource(t, 1);
  ASSERT_TRUE(src.ok());
  std::vector<std::thread> threads;
  std::vector<char> ok(8, 0);  // not vector<bool>: its packed bits would be written by all threads at once
  for (int p = 0; p < 8; ++p) {
    threads.emplace_back([&, p] {
      const int64_t start = p * 8192, end = start + 8191;
      auto b = (*src)->getBodyStream(range(start, end));
      // Threads only record their outcome; the expectations run on the main thread after the
      // joins.
      ok[p] = b.ok() && bodyText(*b) == data.substr(static_cast<size_t>(start), 8192);
    });
  }
  for (auto& th : threads) th.join();
  for (int p = 0; p < 8; ++p) EXPECT_TRUE(ok[p]) << "part " << p;
}

TEST_F(FSDataSourceTest, ShrunkAndGrownFilesAreRefused) {
  const std::string path = write("changing.txt", "0123456789");
  auto t = task(path, 10);
  auto src = NewFSDataSource(t, 7);
  ASSERT_TRUE(src.ok());

  // The source was built while the file had 10 bytes, so the change can only be noticed when a
  // body is requested.
  write("changing.txt", "012345");  // shrunk
  auto shrunk = (*src)->getBodyStream(whole(10));
  ASSERT_FALSE(shrunk.ok());
  EXPECT_EQ(shrunk.error().text, "get body stream size: 6 not match the actual content length: 10");
  // Only bytes 4 and 5 are left of the six requested, which is the 2 in the error text.
  auto beyond = (*src)->getBodyStream(range(4, 9));
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().text, "read length mot match: request 6 bytes, only read 2 bytes");

  write("changing.txt", "0123456789ABCDEF");  // grown
  // A whole read compares the file's present size with the expected length, so growth is refused
  // rather than cut off at 10 bytes. A ranged read makes no such comparison, as the next check
  // shows.
  auto grown = (*src)->getBodyStream(whole(10));
  ASSERT_FALSE(grown.ok());
  EXPECT_EQ(grown.error().text, "get body stream size: 16 not match the actual content length: 10");
  // A range inside the old size still reads.
  auto inside = (*src)->getBodyStream(range(0, 9));
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(bodyText(*inside), "0123456789");
}

TEST_F(FSDataSourceTest, DirectoriesEmptyAndMissingPaths) {
  auto dirTask = task(dir_.string(), 0);
  auto dirSrc = NewFSDataSource(dirTask, 3);
  ASSERT_TRUE(dirSrc.ok()) << "a directory has a status, so the constructor passes";
  auto dirRead = (*dirSrc)->getBodyStream(whole(0));
  ASSERT_FALSE(dirRead.ok());
  EXPECT_EQ(dirRead.error().text, "read " + dir_.string() + ": is a directory");
  // Ranged reads put "read file error: " in front of the cause, while whole reads return it bare.
  auto dirRange = (*dirSrc)->getBodyStream(range(0, 3));
  ASSERT_FALSE(dirRange.ok());
  EXPECT_EQ(dirRange.error().text, "read file error: read " + dir_.string() + ": is a directory");

  auto emptyTask = task(write("empty", ""), 0);
  auto empty = NewFSDataSource(emptyTask, 4);
  ASSERT_TRUE(empty.ok());
  // Zero bytes is a valid body, not a short read.
  auto body = (*empty)->getBodyStream(whole(0));
  ASSERT_TRUE(body.ok()) << body.error().text;
  EXPECT_EQ(body->size, 0);
  EXPECT_EQ(bodyText(*body), "");

  const std::string missing = (dir_ / "nope").string();
  auto missingTask = task(missing, 1);
  // A missing path already fails in the constructor, unlike a directory, which fails at the first
  // read.
  auto gone = NewFSDataSource(missingTask, 5);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text, "stat " + missing + ": no such file or directory");
}

TEST_F(FSDataSourceTest, ReadFileRangeTable) {
  const std::string path = write("r.txt", "abcdefghij");
  const std::string missing = (dir_ / "missing").string();
  struct Case {
    std::string path;
    int64_t start, end;
    std::string want;     // when ok
    std::string wantErr;  // non-empty: expected error
  };
  // The requested length is end - start + 1, so 8 to 12 asks for 5 bytes and finds 2. An end just
  // below the start is an empty read, and anything lower is an invalid range. A negative start
  // fails at the seek. The huge end must finish as an ordinary short read: 1000000000000 - 20 + 1
  // = 999999999981 bytes wanted, 0 read.
  const std::vector<Case> cases = {
      {path, 0, 9, "abcdefghij", ""},
      {path, 3, 5, "def", ""},
      {path, 4, 3, "", ""},  // end = start - 1: empty
      {path, 4, 2, "", "invalid range: endOffset (2) less than startOffset (4)"},
      {path, -1, 5, "", "cannot move pointer to start offset: seek " + path + ": invalid argument"},
      {path, 8, 12, "", "read length mot match: request 5 bytes, only read 2 bytes"},
      {path, 20, 1000000000000LL, "", "read length mot match: request 999999999981 bytes, only read 0 bytes"},
      {missing, 0, 1, "", "cannot open file: open " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = ReadFileRange(c.path, c.start, c.end);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.ok()) << c.start << "-" << c.end << ": " << r.error().text;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.start << "-" << c.end;
      EXPECT_EQ(r.error().text, c.wantErr);
    }
  }
}

TEST_F(FSDataSourceTest, LastModifiedIsGmtWhateverTheLocalZone) {
  const std::string path = write("tz.txt", "x");
  const char* oldTz = std::getenv("TZ");
  // Copied because a later setenv may invalidate the pointer from getenv. The null check on oldTz
  // is kept for the restore, since an unset TZ and an empty one are different states.
  std::string saved = oldTz ? oldTz : "";
  // POSIX counts offsets west of UTC as positive, so -8 means east.
  setenv("TZ", "CST-8", 1);  // eight hours east of UTC
  tzset();
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;  // March
  local.tm_mday = 15;
  local.tm_hour = 10;
  local.tm_isdst = 0;
  // mktime reads the fields as local time, so 10:00 here is 02:00 UTC, the hour expected at the
  // end.
  const std::time_t when = std::mktime(&local);
  // The first entry is the access time and the second the modification time; both are set to the
  // same moment.
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto t = task(path, 1);
  auto src = NewFSDataSource(t, 9);
  // TZ belongs to the whole process, so it is put back before the checks on the source, where a
  // failed ASSERT would leave the test early.
  if (oldTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_TRUE(src.ok());
  EXPECT_EQ((*src)->getLastModified(), "Fri, 15 Mar 2024 02:00:00 GMT");
}

}  // namespace
}  // namespace tidemark::sources
