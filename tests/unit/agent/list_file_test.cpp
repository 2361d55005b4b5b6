/*
 * Checks the path of a task's list file from its URL to decoded lines. Text is split into fields
 * and then decoded, and local names are derived from URLs or task data and joined to the data
 * directory only if they are a single element. The download tests fetch from a small local HTTP
 * server into a directory of their own, which the fixture creates before each test and removes
 * after it. They look at both the target and its ".part" neighbour, so a failed or cancelled
 * transfer that leaves either behind is noticed.
 */
#include "agent/list_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "agent/url_path.h"
#include "support/mini_http_server.h"

namespace tidemark::agent {
namespace {

struct LineCase {
  std::string line;
  // When false, the expectations below are placeholders: the test skips them.
  bool ok;
  std::string src, cls;
  int64_t size;
  std::string dst;
};

// A line with three readable fields stays ok even if a value in it is bad. A size that is no
// number, or one beyond 64 bits such as 99999999999999999999, becomes 0, and a destination that
// does not unescape falls back to the source name.
TEST(ListLine, DecodesTheDocumentedFields) {
  const std::vector<LineCase> cases = {
      {"a%2Fb+c STANDARD 10\n", true, "a/b c", "STANDARD", 10, "a/b c"},
      {"k X 5 d%2Fk", true, "k", "X", 5, "d/k"},
      {"k X 5 d%zz", true, "k", "X", 5, "k"},
      {"k X 5 d e", true, "k", "X", 5, "k"},  // five fields: the first three only
      {"k X", false, "", "", 0, ""},
      {"", false, "", "", 0, ""},
      {"  k IA 7 \r\n", true, "k", "IA", 7, "k"},
      {"k X notanumber", true, "k", "X", 0, "k"},
      {"k X 99999999999999999999", true, "k", "X", 0, "k"},
      {"k  X 5", true, "k", "", 0, "5"},  // two blanks make an empty field, so "5" is the fourth
      {"bad%zz X 3", true, "bad%zz", "X", 3, "bad%zz"},
  };
  for (const auto& c : cases) {
    ListLine l = DecodeListLine(SplitListLine(c.line));
    EXPECT_EQ(l.ok, c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(l.srcName, c.src) << c.line;
    EXPECT_EQ(l.storageClass, c.cls) << c.line;
    EXPECT_EQ(l.size, c.size) << c.line;
    EXPECT_EQ(l.dstName, c.dst) << c.line;
  }
  // The undecodable source name is kept as written and the line is still ok, so this flag is what
  // tells a caller that the name is raw.
  EXPECT_FALSE(DecodeListLine(SplitListLine("bad%zz X 3")).srcNameDecoded);
}

// The reading pass splits into a reused vector of views, the other callers into strings: both
// give the same fields, whatever the reused vector held before.
TEST(ListLine, ViewsAndStringsSplitAlike) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a%2Fb+c STANDARD 10\n", {"a%2Fb+c", "STANDARD", "10"}},
      {"k X 5 d%2Fk", {"k", "X", "5", "d%2Fk"}},
      {"  k IA 7 \r\n", {"k", "IA", "7"}},
      {"k  X 5", {"k", "", "X", "5"}},
      {"k\tX 5", {"k\tX", "5"}},
      {"", {""}},
      {" \t\r\n", {""}},
      {"one", {"one"}},
      {"a b c d e f", {"a", "b", "c", "d", "e", "f"}},
  };
  // Eight stale entries are more than the longest case yields (six), so a split that failed to
  // shrink or clear the vector would show in the first comparison.
  std::vector<std::string_view> views = {"stale", "left", "over", "from", "before", "x", "y", "z"};
  for (const auto& [line, want] : cases) {
    SplitListLine(line, views);
    // The views own no text, so they are copied into strings while the line they were split from
    // is still alive.
    EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), want) << line;
    EXPECT_EQ(SplitListLine(line), want) << line;
  }
}

// The URL must have one path element and one question mark: "/dir/slice_3?x=1" has an element too
// many and "/s?x=1?y=2" a second mark. The refusals share a single error text.
TEST(ListFileName, FromUrlNeedsExactlyHostNameAndQuery) {
  struct Case {
    std::string url;
    std::string name;  // empty: an error
  } cases[] = {
      {"http://h/slice_3?x=1", "slice_3"},
      {"https://h:8443/s?a=b&c=d", "s"},
      {"http://h/slice_3", ""},
      {"http://h/dir/slice_3?x=1", ""},
      {"http://h/s?x=1?y=2", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = GenFileNameFromURL(c.url);
    if (c.name.empty()) {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error().text, "the url not format");
    } else {
      ASSERT_TRUE(r.ok()) << c.url;
      EXPECT_EQ(*r, c.name);
    }
  }
}

TEST(ListFileName, TaskFileNameEscapesThePrefix) {
  // The first part is put in upper case and the prefix is query-escaped, so its slash becomes %2F
  // and cannot act as a directory separator in the file name.
  EXPECT_EQ(GenMigrationTaskFileName({"cos", "t1", "src", "a/b c~", "dst"}), "COS_t1_src_a%2Fb+c~_dst");
}

// The name with a zero byte is built with an explicit length of 3, as the literal alone would end
// at that byte. "..hidden" passes because just the exact names "." and ".." are refused, not
// leading dots.
TEST(ListFileName, OnlySinglePathElementsNameFilesInsideTheDataDirectory) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {{"slice_1_abc", true}, {"", false},           {".", false},        {"..", false},
               {"../x", false},       {"a/b", false},        {"/etc/passwd", false}, {std::string("a\0b", 3), false},
               {"..hidden", true},    {"mydata", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsSingleElementName(c.name), c.safe) << c.name;
    std::string p = SliceFilePath("/var/lib/tm/data", c.name);
    if (c.safe) {
      EXPECT_EQ(p, "/var/lib/tm/data/" + c.name);
    } else {
      // Refusal is an empty path, not an error, so a caller has to test for it before opening
      // anything.
      EXPECT_EQ(p, "") << c.name;
    }
  }
}

TEST(UrlPath, DecodesPathsAndRefusesBadUrls) {
  struct Case {
    std::string url;
    bool ok;
    std::string path;
  } cases[] = {
      {"http://h/dir/file.txt", true, "/dir/file.txt"},
      {"http://h/dir/a%20b.txt?x=1#f", true, "/dir/a b.txt"},
      {"http://h", true, ""},
      {"http://h/dir/", true, "/dir/"},
      {"relative/path", true, "relative/path"},
      {"http://h/a%zzb", false, ""},
      {"http://h/a\nb", false, ""},
      {"://h/x", false, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseURLPath(c.url);
    EXPECT_EQ(r.ok(), c.ok) << c.url;
    // EXPECT_EQ does not stop the test, so the result is checked again before it is dereferenced.
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.path) << c.url;
    }
  }
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("tm-download-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // A missing file reads as an empty string, which is why the tests check existence separately.
  std::string Read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  std::filesystem::path dir_;
};

TEST_F(DownloadTest, WritesExactlyTheAnnouncedBytes) {
  testsupport::MiniHttpServer server([](const testsupport::MiniRequest&) {
    testsupport::MiniReply r;
    r.body = "a STANDARD 1\nb STANDARD 2\n";
    return r;
  });
  net::HttpClient http;
  std::string target = (dir_ / "slice").string();
  auto n = downloadFile2Local(http, "http://127.0.0.1:" + std::to_string(server.port()) + "/slice?x=1", target);
  ASSERT_TRUE(n.ok()) << n.error().text;
  // Two lines of 13 bytes each, newline included.
  EXPECT_EQ(*n, 26);
  EXPECT_EQ(Read(target), "a STANDARD 1\nb STANDARD 2\n");
  EXPECT_FALSE(std::filesystem::exists(target + ".part"));
}

// Each failure is tried on a new target, which must not appear, and on an existing one, whose
// content must survive.
TEST_F(DownloadTest, FailuresLeaveNoFileAndKeepAnEarlierOne) {
  struct Case {
    const char* name;
    testsupport::MiniReply reply;
    // Left empty where the error text is not compared, as for the truncated body.
    std::string error;
  };
  testsupport::MiniReply notFound;
  notFound.status = 404;
  notFound.reason = "Not Found";
  testsupport::MiniReply cut;
  cut.body = std::string(1000, 'x');
  cut.action = testsupport::MiniReply::Action::Truncate;
  std::vector<Case> cases = {{"404", notFound, "download task list file failed, status: 404 Not Found, statusCode: 404"},
                             {"short body", cut, ""}};
  for (auto& c : cases) {
    testsupport::MiniReply reply = c.reply;
    testsupport::MiniHttpServer server([reply](const testsupport::MiniRequest&) { return reply; });
    net::HttpClient http;
    std::string fresh = (dir_ / (std::string("fresh-") + std::to_string(server.port()))).string();
    auto r = downloadFile2Local(http, "http://127.0.0.1:" + std::to_string(server.port()) + "/s?x=1", fresh);
    ASSERT_FALSE(r.ok()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text, c.error);
    }
    EXPECT_FALSE(std::filesystem::exists(fresh)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(fresh + ".part")) << c.name;

    std::string existing = (dir_ / "existing").string();
    // The temporary stream closes at the end of this statement, so "good" is on disk before the
    // download starts.
    std::ofstream(existing) << "good";
    EXPECT_FALSE(downloadFile2Local(http, "http://127.0.0.1:" + std::to_string(server.port()) + "/s?x=1", existing).ok());
    EXPECT_EQ(Read(existing), "good") << c.name;
  }
}

// A stopping agent cancels its download: the reply is abandoned and neither the slice nor its
// temporary file is left in the data directory for the shutdown's clean-up to miss.
TEST_F(DownloadTest, ACancelledDownloadLeavesNothing) {
  testsupport::MiniHttpServer server([](const testsupport::MiniRequest&) {
    testsupport::MiniReply r;
    r.body = std::string(256 * 1024, 'l');
    return r;
  });
  net::HttpClient http;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/s?x=1";
  // Set before the call, so the outcome does not depend on how fast the server replies.
  std::atomic<bool> cancel{true};
  std::string target = (dir_ / "cancelled").string();
  auto r = downloadFile2Local(http, url, target, &cancel);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "download task list file cancelled: the agent is stopping");
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(std::filesystem::exists(target + ".part"));

  // With the flag cleared, the same client, URL and target must work, so a cancelled attempt may
  // not leave state that blocks a later one.
  cancel = false;
  auto again = downloadFile2Local(http, url, target, &cancel);
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(*again, 256 * 1024);
}

// Deleting a file that is not there counts as success, so clean-up can be repeated.
TEST_F(DownloadTest, DeleteIgnoresMissingFiles) {
  std::string p = (dir_ / "gone").string();
  EXPECT_TRUE(DeleteLocalFile(p).ok());
  std::ofstream(p) << "x";
  EXPECT_TRUE(FileExists(p));
  EXPECT_TRUE(DeleteLocalFile(p).ok());
  EXPECT_FALSE(FileExists(p));
}

}  // namespace
}  // namespace tidemark::agent
