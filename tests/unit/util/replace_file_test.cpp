/*
 * Tests replacing a file through a temporary one: Open creates it, the caller writes to its
 * descriptor, and Commit renames it over the target. Each test watches both the target's content
 * and the number of directory entries, so a leftover temporary file is noticed as well as a wrong
 * target.
 */
#include "util/replace_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tidemark::util {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

size_t Entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class ReplaceFileTest : public ::testing::Test {
 protected:
  // The process id keeps concurrent test processes apart, and remove_all clears what an earlier
  // run with the same id left. The unnamed ofstream closes at the end of its statement, so the old
  // content is on file before a test begins.
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("replace-file-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "target") << "old content";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ReplaceFileTest, TargetChangesOnlyAtCommit) {
  auto f = ReplaceFile::Open((dir_ / "target").string());
  ASSERT_TRUE(f.ok()) << f.error().text;
  ASSERT_EQ(::write(f->fd(), "new", 3), 3);
  EXPECT_EQ(Read(dir_ / "target"), "old content");
  // The second entry is the temporary file, which sits in the target's own directory.
  EXPECT_EQ(Entries(dir_), 2u);
  ASSERT_TRUE(f->Commit().ok());
  EXPECT_EQ(Read(dir_ / "target"), "new");
  EXPECT_EQ(Entries(dir_), 1u);
}

TEST_F(ReplaceFileTest, DroppedWithoutCommitLeavesTheTargetAndNoTemporaryFile) {
  {
    auto f = ReplaceFile::Open((dir_ / "target").string());
    ASSERT_TRUE(f.ok());
    ASSERT_EQ(::write(f->fd(), "partial", 7), 7);
    // Both objects end with this block, so the cleanup must happen once, through the new owner.
    ReplaceFile moved = std::move(*f);  // the moved-from writer owns nothing
  }
  EXPECT_EQ(Read(dir_ / "target"), "old content");
  EXPECT_EQ(Entries(dir_), 1u);
}

TEST_F(ReplaceFileTest, FailuresNameTheTarget) {
  auto missingDir = ReplaceFile::Open((dir_ / "no-such-dir" / "t").string());
  ASSERT_FALSE(missingDir.ok());
  // rfind with position 0 tests for a prefix, leaving the system's reason after the colon open.
  EXPECT_EQ(missingDir.error().text.rfind("open " + (dir_ / "no-such-dir" / "t").string() + ": ", 0), 0u);
  fs::create_directories(dir_ / "adir" / "inside");
  // Opening succeeds because only the parent directory is needed; the rename of a file over a
  // directory is what fails.
  auto overDir = ReplaceFile::Open((dir_ / "adir").string());
  ASSERT_TRUE(overDir.ok());
  auto st = overDir->Commit();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text.rfind("rename " + (dir_ / "adir").string() + ": ", 0), 0u) << st.error().text;
  // overDir is still alive here, so the failed Commit itself must have removed the file, not the
  // destructor.
  EXPECT_EQ(Entries(dir_), 2u);  // target and adir: the temporary file is gone
}

}  // namespace
}  // namespace tidemark::util
