/*
 * Checks a directory listing from its parts up to the whole run: filters for names and times, the
 * escaping of names into list lines, the tree walk, the writer that cuts the lines into numbered
 * files, and ListDirectory, which feeds the walk into the writer. Finished list files go to an
 * Uploads recorder that reads them when they are uploaded, so the tests compare file bytes and not
 * the writer's inner state. Trees are real files under a TempDir, so the file system must accept
 * symbolic links and names that are not UTF-8. The checkpoint's FsListDone separates a listing
 * that was finished from one that was cut short.
 */
#include "agent/fs_listing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "agent/list_file.h"
#include "util/query_escape.h"
#include "unit/agent/generator_fixture.h"

namespace tidemark::agent {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Parent directories come first because an ofstream does not create them, and a failed open would
// go unnoticed here. The stream is a temporary, so the file is closed and complete when the
// function returns.
void WriteFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a missing list file shows up as a
// content mismatch.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The setting is split at "=:=" and each piece is looked for as a plain substring of the escaped
// name, with case respected. So ".bak" also hits "a.bak2", while "TMP" escapes "tmp".
TEST(FsListingFilters, ExclusionPatterns) {
  EXPECT_EQ(SplitNotInclude(""), std::vector<std::string>{});
  EXPECT_EQ(SplitNotInclude("tmp=:=.bak"), (std::vector<std::string>{"tmp", ".bak"}));
  // Two separators in a row keep the empty piece between them, whereas an entirely empty setting
  // gives no pieces at all.
  EXPECT_EQ(SplitNotInclude("a=:==:=b"), (std::vector<std::string>{"a", "", "b"}));
  const auto patterns = SplitNotInclude("tmp=:=.bak");
  const std::map<std::string, bool> cases = {
      {"%2Fd%2Ftmp%2Fa", true}, {"%2Fd%2Fa.bak", true}, {"%2Fd%2Fa.bak2", true},
      {"%2Fd%2Fa.txt", false},  {"%2Fd%2FTMP", false},  {"", false},
  };
  for (const auto& [name, hit] : cases) EXPECT_EQ(HitNotInclude(patterns, name), hit) << name;
  // Empty patterns never match, so "a=:=" does not exclude everything.
  EXPECT_FALSE(HitNotInclude(SplitNotInclude("=:="), "anything"));
}

// Both ends belong to the window: with 100 to 200, the times 100 and 200 pass and 99 and 201 do
// not. A bound of zero or less on either side turns off the whole check and not just that side,
// which is why {100, -1, 50} passes although 50 lies before the start.
TEST(FsListingFilters, TimeWindowIsInclusive) {
  struct Case {
    int64_t start, end, modified;
    bool pass;
  };
  const std::vector<Case> cases = {
      {100, 200, 99, false}, {100, 200, 100, true}, {100, 200, 150, true}, {100, 200, 200, true},
      {100, 200, 201, false}, {100, 200, 250, false}, {100, 0, 250, true}, {0, 200, 250, true},
      {-5, 200, 250, true},   {100, -1, 50, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InTimeWindow(c.start, c.end, c.modified), c.pass) << c.start << " " << c.end << " " << c.modified;
  }
}

// Sends each name the way a listing does: escape, join with class and size, split, decode.
// Escaping must hide the spaces in "STANDARD 1 2", or they would split into extra fields, and must
// escape a literal percent sign, or "a%2Fb" would come back with a slash.
TEST(FsListingNames, EveryRepresentableByteSurvivesTheListLine) {
  const std::vector<std::string> names = {
      "/d/a b",          "/d/x+y",       "/d/100%",      "/d/sp  two",   "/d/tab\there", "/d/line\nfeed",
      "/d/cr\rx",        "/d/=:=",       "/d/ünïcödé",   "/d/日本語.txt", "/d/a%2Fb",     "/d/STANDARD 1 2",
      "/d/\x01\x7f ctl", "/d/?&#;'\"`",  "/d/~-_.",
  };
  for (const auto& name : names) {
    ASSERT_EQ(UnrepresentableReason(name), std::nullopt) << name;
    const std::string line = util::QueryEscape(name) + " STANDARD 42\n";
    ListLine decoded = DecodeListLine(SplitListLine(line));
    ASSERT_TRUE(decoded.ok) << line;
    EXPECT_EQ(decoded.srcName, name);
    // The line has no fourth field, so the destination name falls back to the source name.
    EXPECT_EQ(decoded.dstName, name);
    EXPECT_EQ(decoded.size, 42);
  }
  // Pins the spelling itself. The round trip above would hold just as well if a space were written
  // as "%20".
  EXPECT_EQ(util::QueryEscape("/d/a b"), "%2Fd%2Fa+b");
}

// A name is refused for broken UTF-8, such as the lone lead byte \xc3, or for white space at its
// end. White space inside a name is fine, as "/d/a b" and "/d/line\nfeed" in the test above show.
TEST(FsListingNames, UnrepresentableNamesSayWhy) {
  const std::map<std::string, std::string> cases = {
      {"/d/\xff\xfe", "not valid UTF-8"},
      {"/d/\xc3", "not valid UTF-8"},
      {"/d/\xed\xa0\x80", "not valid UTF-8"},  // a surrogate
      {"/d/a ", "white space"},
      {"/d/a\n", "white space"},
  };
  for (const auto& [name, why] : cases) {
    auto reason = UnrepresentableReason(name);
    ASSERT_TRUE(reason.has_value()) << name;
    EXPECT_NE(reason->find(why), std::string::npos) << *reason;
  }
}

// The provider is put in upper case for the stem. The stem then serves twice in the key, as the
// directory and as the start of the file name that ends in the slice number.
TEST(FsListingNames, StemAndObjectKey) {
  EXPECT_EQ(FsListStem("fileSystem", "t1", "dst"), "FILESYSTEM_t1_FS_dst");
  EXPECT_EQ(FsListObjectKey("FILESYSTEM_t1_FS_dst", "FILESYSTEM_t1_FS_dst_3"),
            "objectlist/FILESYSTEM_t1_FS_dst/FILESYSTEM_t1_FS_dst_3");
}

// The entries the walk visits, relative to root, in order.
std::vector<std::string> Walked(const std::string& root, size_t batch, Status* st = nullptr) {
  std::vector<std::string> seen;
  Status s = WalkTree(
      root,
      [&](const std::string& path, const struct stat&) {
        // Cutting off only the root leaves the leading slash, which is why the expected paths
        // start with "/".
        seen.push_back(path.substr(root.size()));
        return true;
      },
      batch);
  if (st) *st = s;
  return seen;
}

// The order is by name within each directory, not by full path: "a" sorts before "a.txt", so all
// of a/ comes out first, although "/a.txt" as a whole string is smaller than "/a/b/a". Upper case
// sorts before lower case. The empty directory yields no entry, and each link yields itself
// without being entered.
TEST(FsListingWalk, LexicalDepthFirstWithoutFollowingLinks) {
  TempDir tmp;
  const fs::path r = tmp.path();
  for (const char* f : {"b", "a/z", "a/b/c", "a/b/a", "B", "a.txt", "c/d"}) WriteFile(r / f, "x");
  fs::create_directories(r / "empty");
  fs::create_symlink(r / "a", r / "link-to-dir");
  fs::create_symlink(r / "b", r / "link-to-file");
  const std::vector<std::string> want = {"/B",   "/a/b/a", "/a/b/c",       "/a/z",        "/a.txt",
                                         "/b",   "/c/d",   "/link-to-dir", "/link-to-file"};
  // The root holds eight entries, so the small sizes need several batches for it while 65536 takes
  // it in one. The result must not depend on the size.
  for (size_t batch : {size_t{1}, size_t{2}, size_t{3}, size_t{65536}}) {
    Status st;
    EXPECT_EQ(Walked(tmp.path(), batch, &st), want) << "batch " << batch;
    EXPECT_TRUE(st.ok());
  }
}

TEST(FsListingWalk, BatchesKeepTheOrderOfALargeDirectory) {
  TempDir tmp;
  std::vector<std::string> want;
  for (int i = 0; i < 1500; ++i) {
    // 7919 shares no factor with 1500, so the remainders run through 0 to 1499 once each in a
    // scattered order: 0, 419, 838 and so on. The files are therefore not created in the order the
    // walk has to deliver.
    std::string name = "f" + std::to_string((i * 7919) % 1500);
    WriteFile(fs::path(tmp.path()) / name, "");
    want.push_back("/" + name);
  }
  // Sorted as strings, so "/f10" comes before "/f2".
  std::sort(want.begin(), want.end());
  // The sizes cover many batches with a partial last one (214 times 7, then 2), a last batch of a
  // single entry, and a batch that the directory fills exactly.
  EXPECT_EQ(Walked(tmp.path(), 7), want);
  EXPECT_EQ(Walked(tmp.path(), 1499), want);
  EXPECT_EQ(Walked(tmp.path(), 1500), want);
}

TEST(FsListingWalk, MissingRootIsAnError) {
  Status st;
  EXPECT_TRUE(Walked("/nonexistent/tidemark-walk", 10, &st).empty());
  EXPECT_FALSE(st.ok());
}

// Records what a writer uploads; contents[i] is the text of paths[i]. The function from Fn() keeps
// a pointer to this object, so the recorder must outlive the writer and stay where it is.
struct Uploads {
  std::vector<std::string> paths;
  std::vector<std::string> contents;
  int failAt = -1;  // index of the upload that fails
  ListUploader Fn() {
    return [this](const std::string& p) -> Status {
      // A refused upload is not recorded, so the size stays at failAt and later attempts are
      // refused too. The default of -1 matches no size.
      if (static_cast<int>(paths.size()) == failAt) return Error("upload refused");
      paths.push_back(p);
      // Read during the call, so the record shows the file as the uploader got it, whatever the
      // writer does with it afterwards.
      contents.push_back(ReadFile(p));
      return Ok();
    };
  }
};

// Leaves the name patterns and the time window at their defaults, which let everything through,
// even a file with modification time 0.
ListFileSettings Settings(const std::string& dir, int64_t perFile) {
  ListFileSettings s;
  s.DataPath = dir;
  s.Stem = "FILESYSTEM_t1_FS_dst";
  s.MaxPerFile = perFile;
  return s;
}

// Five lines at two per file make files of 2, 2 and 1 lines, the last one closed by Finish.
// SliceIndexNum ends at 3, one past the last index used, and TotalBytes adds the sizes of the
// listed files (0+10+20+30+40 = 100), not the length of the lines.
TEST(FsListingWriter, RotatesEveryMaxLinesAndUploadsEachFile) {
  TempDir tmp;
  Uploads up;
  ListFileWriter w(Settings(tmp.path(), 2), up.Fn());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.Add({"f" + std::to_string(i), 0, i * 10}).ok());
  ASSERT_TRUE(w.Finish().ok());
  ASSERT_EQ(up.paths.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(up.paths[i], tmp.file("FILESYSTEM_t1_FS_dst_" + std::to_string(i)));
  EXPECT_EQ(up.contents[0], "f0 STANDARD 0\nf1 STANDARD 10\n");
  EXPECT_EQ(up.contents[1], "f2 STANDARD 20\nf3 STANDARD 30\n");
  EXPECT_EQ(up.contents[2], "f4 STANDARD 40\n");
  EXPECT_EQ(w.CheckPoint().SliceIndexNum, 3);
  EXPECT_EQ(w.CheckPoint().TotalCount, 5);
  EXPECT_EQ(w.CheckPoint().TotalBytes, 100);
  EXPECT_EQ(w.CheckPoint().FsListDone, 1);
}

// Only a, c and e pass: two names hit ".bak", and 50 and 250 lie outside the window. The limit
// counts written lines, so the first file still gets two, and the trailing f.bak does not open
// another file.
TEST(FsListingWriter, FilteredFilesLeaveNoShortOrEmptyFiles) {
  TempDir tmp;
  Uploads up;
  ListFileSettings s = Settings(tmp.path(), 2);
  s.NotIncludeSetting = {".bak"};
  s.SrcObjectStartTime = 100;
  s.SrcObjectEndTime = 200;
  ListFileWriter w(s, up.Fn());
  const std::vector<LocalFileInfo> files = {
      {"a", 100, 1}, {"x.bak", 150, 1}, {"b", 50, 1}, {"c", 200, 1}, {"d", 250, 1}, {"e", 150, 1}, {"f.bak", 150, 1},
  };
  // A file that the filters drop is no error for Add.
  for (const auto& f : files) ASSERT_TRUE(w.Add(f).ok());
  ASSERT_TRUE(w.Finish().ok());
  EXPECT_EQ(up.contents, (std::vector<std::string>{"a STANDARD 1\nc STANDARD 1\n", "e STANDARD 1\n"}));
  EXPECT_EQ(w.CheckPoint().TotalCount, 3);
}

// A listing without lines is still a finished one: FsListDone becomes 1 with no file made.
TEST(FsListingWriter, NothingWrittenUploadsNothing) {
  TempDir tmp;
  Uploads up;
  ListFileWriter w(Settings(tmp.path(), 2), up.Fn());
  ASSERT_TRUE(w.Finish().ok());
  EXPECT_TRUE(up.paths.empty());
  EXPECT_EQ(w.CheckPoint().SliceIndexNum, 0);
  EXPECT_EQ(w.CheckPoint().FsListDone, 1);
}

TEST(FsListingWriter, AFailedUploadStopsTheWriter) {
  TempDir tmp;
  for (int failAt : {0, 1}) {
    Uploads up;
    up.failAt = failAt;
    ListFileWriter w(Settings(tmp.path(), 1), up.Fn());
    Status st;
    // Stops at the first error, whether Add or Finish reports it, since the test does not fix
    // which of the two runs the upload. SliceIndexNum then counts the accepted uploads only.
    for (int i = 0; i < 3 && st.ok(); ++i) st = w.Add({"f", 0, 1});
    if (st.ok()) st = w.Finish();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, "upload refused");
    EXPECT_EQ(w.CheckPoint().SliceIndexNum, failAt);
    EXPECT_EQ(w.CheckPoint().FsListDone, 0);
  }
}

// The writer does not create its directory, and the failure already shows in Add, not first in
// Finish.
TEST(FsListingWriter, UnwritableDataPathFails) {
  Uploads up;
  ListFileWriter w(Settings("/nonexistent/tidemark-data", 2), up.Fn());
  EXPECT_FALSE(w.Add({"f", 0, 1}).ok());
}

// Three files are listed, with 3 + 0 + 5 = 8 bytes. Three entries are skipped with a reason: the
// name that is not UTF-8, the name ending in a space, and the symbolic link.
TEST(FsListingRun, ListsATreeIntoLinesThatDecodeToThePaths) {
  TempDir tmp;
  const fs::path src = fs::path(tmp.path()) / "src";
  // The list files go beside src and not into it, so the walk cannot meet them.
  fs::create_directories(tmp.file("data"));
  WriteFile(src / "a b", "123");
  WriteFile(src / "sub" / "ü+%", "12345");
  WriteFile(src / "empty", "");
  WriteFile(src / "bad\xff", "x");
  WriteFile(src / "trail ", "x");
  fs::create_symlink(src / "sub", src / "zlink");
  Uploads up;
  ListFileWriter w(Settings(tmp.file("data"), 100), up.Fn());
  std::vector<std::string> skipped;
  ListingHooks hooks;
  hooks.Skipped = [&](const std::string& name, const std::string& why) { skipped.push_back(name + ": " + why); };
  ListingOutcome out = ListDirectory(src.string(), w, hooks);
  EXPECT_FALSE(out.WalkError);
  EXPECT_FALSE(out.WriterError);
  EXPECT_EQ(out.Found, 3);
  ASSERT_EQ(up.contents.size(), 1u);
  const std::string p = src.string();
  EXPECT_EQ(up.contents[0], util::QueryEscape(p + "/a b") + " STANDARD 3\n" + util::QueryEscape(p + "/empty") + " STANDARD 0\n" +
                                util::QueryEscape(p + "/sub/ü+%") + " STANDARD 5\n");
  EXPECT_EQ(skipped.size(), 3u);
  EXPECT_EQ(out.CheckPoint.TotalBytes, 8);
  EXPECT_EQ(out.CheckPoint.FsListDone, 1);
}

// `files` one-byte files f0, f1, ... in tmp/src.
fs::path FlatTree(const TempDir& tmp, int files) {
  const fs::path src = fs::path(tmp.path()) / "src";
  for (int i = 0; i < files; ++i) WriteFile(src / ("f" + std::to_string(i)), "x");
  return src;
}

// With one line per file the first upload is due long before the 30 files are through. The error
// lands in WriterError, and FsListDone stays 0 so that the partial listing does not pass for a
// complete one.
TEST(FsListingRun, AWriterFailureEndsTheWalk) {
  TempDir tmp;
  const fs::path src = FlatTree(tmp, 30);
  Uploads up;
  up.failAt = 0;
  ListFileWriter w(Settings(tmp.path(), 1), up.Fn());
  ListingOutcome out = ListDirectory(src.string(), w);
  ASSERT_TRUE(out.WriterError);
  EXPECT_EQ(out.WriterError->text, "upload refused");
  EXPECT_EQ(out.CheckPoint.FsListDone, 0);
  EXPECT_EQ(out.CheckPoint.SliceIndexNum, 0);
}

// FsListDone is 1 even though the root is missing, so a caller must look at WalkError as well to
// know that the tree was really read.
TEST(FsListingRun, AWalkErrorStillFinishesTheWriter) {
  TempDir tmp;
  Uploads up;
  ListFileWriter w(Settings(tmp.path(), 1), up.Fn());
  ListingOutcome out = ListDirectory(tmp.file("missing"), w);
  EXPECT_TRUE(out.WalkError);
  EXPECT_FALSE(out.WriterError);
  EXPECT_EQ(out.Found, 0);
  EXPECT_EQ(out.CheckPoint.FsListDone, 1);
}

// The hook says no twice and yes from the third poll on. Five files stay below the limit of 100
// lines, so whatever was written is still in the open file, which must not be uploaded.
TEST(FsListingRun, StoppingDropsTheOpenFile) {
  TempDir tmp;
  const fs::path src = FlatTree(tmp, 5);
  Uploads up;
  ListFileWriter w(Settings(tmp.path(), 100), up.Fn());
  int polls = 0;
  ListingHooks hooks;
  hooks.Stopping = [&] { return ++polls > 2; };
  ListingOutcome out = ListDirectory(src.string(), w, hooks);
  EXPECT_TRUE(out.Stopped);
  EXPECT_TRUE(up.paths.empty());
  EXPECT_EQ(out.CheckPoint.FsListDone, 0);
}

}  // namespace
}  // namespace tidemark::agent
