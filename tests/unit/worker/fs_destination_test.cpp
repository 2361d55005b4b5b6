// File-system destinations against real temporary directories: containment, directory creation,
// copies and downloads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "dispatch/task.h"
#include "unit/log/log_test_util.h"
#include "worker/fs_destination.h"
#include "worker/worker_error_code.h"

namespace tidemark::worker {
namespace {
namespace fs = std::filesystem;
using log::testing::ReadFile;
using log::testing::TempDir;
using log::testing::WriteFile;

// A destination prefix and a sibling directory outside it, joined by symbolic links. in-link and
// relative-in stay below the prefix; out-link, relative-out, file-link and dangling lead out of
// it. The victim file holds known text, so a write that slips through a link can be noticed.
struct Tree {
  TempDir tmp;
  fs::path prefix, outside;
  Tree() {
    prefix = tmp.path() / "dst";
    outside = tmp.path() / "outside";
    fs::create_directories(prefix / "inner");
    fs::create_directories(outside);
    WriteFile(outside / "victim", "keep");
    fs::create_symlink(outside, prefix / "out-link");
    fs::create_symlink(prefix / "inner", prefix / "in-link");
    // The target does not exist, so following this link while creating a file would make a new one
    // outside the prefix.
    fs::create_symlink(outside / "missing", prefix / "dangling");
    fs::create_symlink(outside / "victim", prefix / "file-link");
    // A relative target is resolved from the directory that holds the link, so this one reaches
    // the sibling and the next one stays inside.
    fs::create_symlink("../outside", prefix / "relative-out");
    fs::create_symlink("inner", prefix / "relative-in");
  }
  std::string P() const { return prefix.string(); }
};

TEST(ContainmentTest, CasesOnRealTree) {
  Tree t;
  const std::string p = t.P();
  // name is the whole destination path, not one relative to the prefix. Accepted names come back
  // with doubled slashes, dot segments and a trailing slash removed, while newlines, percent signs
  // and bytes that are not UTF-8 stay as they are. Links are followed for the decision, but the
  // returned path still contains them, as the in-link row shows.
  struct Case {
    std::string prefix;
    std::string name;
    bool ok;
    std::string cleaned;  // when ok
  } cases[] = {
      {p, p + "/a/b.txt", true, p + "/a/b.txt"},
      {p + "/", p + "//a/./b.txt", true, p + "/a/b.txt"},
      {p, p + "/a/../b.txt", true, p + "/b.txt"},
      {p, p + "/a/../../x", false, ""},
      {p, p + "/../outside/victim", false, ""},
      {p, p + "/..", false, ""},
      {p, "/etc/passwd", false, ""},
      {p, t.tmp.str("dst-sibling/x"), false, ""},  // shares the text prefix only
      {p, "relative/x", false, ""},
      {p, p + "/line\nbreak", true, p + "/line\nbreak"},
      {p, p + "/caf\xc3\xa9 \xff%s%n", true, p + "/caf\xc3\xa9 \xff%s%n"},
      {p, p + "/bad" + std::string(1, '\0') + "/../../x", false, ""},
      {"", "/x", false, ""},
      {p, p + "/in-link/x", true, p + "/in-link/x"},
      {p, p + "/relative-in/x", true, p + "/relative-in/x"},
      {p, p + "/out-link/victim", false, ""},
      {p, p + "/out-link/new/deeper", false, ""},
      {p, p + "/relative-out/x", false, ""},
      {p, p + "/dangling", false, ""},
      {p, p + "/file-link", false, ""},
      {p, p + "/folder/", true, p + "/folder"},
  };
  for (const auto& c : cases) {
    // Called on the destination name alone, before anything is written. Some rows name paths whose
    // last parts do not exist yet, so acceptance cannot depend on the target being there.
    Result<std::string> r = containedDestination(c.prefix, c.name);
    EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : " -> " + r.error().text);
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.cleaned);
    }
  }
  // Judging a path must not alter what the path leads to.
  EXPECT_EQ(ReadFile(t.outside / "victim"), "keep");
}

TEST(ContainmentTest, PrefixThatIsALinkIsFollowed) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "real");
  fs::create_symlink(tmp.path() / "real", tmp.path() / "alias");
  const std::string prefix = tmp.str("alias");
  EXPECT_TRUE(containedDestination(prefix, prefix + "/x/y").ok());
  fs::create_directories(tmp.path() / "real" / "x");
  // The link leads to the parent of the real prefix. The path tried next leaves the prefix through
  // it and comes back by way of real, and it is still refused: ending up inside again is not
  // enough.
  fs::create_symlink(tmp.path(), tmp.path() / "real" / "x" / "up");
  EXPECT_FALSE(containedDestination(prefix, prefix + "/x/up/real/z").ok());
}

TEST(EnsureDirTest, CreatesChecksAndRefuses) {
  TempDir tmp;
  const std::string deep = tmp.str("a/b/c");
  ASSERT_TRUE(EnsureDir(deep).ok());
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask can only be read by setting it, so it is set to 0 and put back at once. It belongs to
  // the whole process, and files created in between would get wider permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The directory gets 0755 less the bits of the mask: 0755 under a mask of 022, 0700 under 077.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  EXPECT_TRUE(EnsureDir(deep).ok());  // already there

  WriteFile(tmp.path() / "file", "x");
  Status notDir = EnsureDir(tmp.str("file"));
  ASSERT_FALSE(notDir.ok());
  EXPECT_EQ(notDir.error().text, tmp.str("file") + " already exists but is not a directory");
  // A regular file stands where a parent directory is needed, so looking up the path fails. The
  // system's own wording follows the colon, and therefore only the start of the text is compared.
  Status under = EnsureDir(tmp.str("file/sub"));
  ASSERT_FALSE(under.ok());
  EXPECT_EQ(under.error().text.rfind("error checking path: stat " + tmp.str("file/sub") + ": ", 0), 0u)
      << under.error().text;
}

// The source object name is a full path, and the destination is given twice: as the prefix that
// bounds it and as the full path below that prefix.
dispatch::TaskInfo FsTask(const std::string& src, const std::string& prefix, const std::string& dst) {
  dispatch::TaskInfo t;
  t.SrcType = 15;
  t.SrcObjectName = src;
  t.DstPrefix = prefix;
  t.DstObjectName = dst;
  t.DstEndpoint = "FILESYSTEM";
  return t;
}

// The destination root is not created beforehand, so the copy has to make it as well as the nested
// directories. The sizes cover an empty file, a short one and one that does not end on a whole
// MiB.
TEST(FsToFsTest, CopiesBytes) {
  TempDir tmp;
  const fs::path dst = tmp.path() / "dst";
  struct Case {
    std::string name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"small.txt", "hello"},
      {"nested/deeper/big.bin", std::string(3 * (1 << 20) + 17, '\0')},
  };
  for (auto& c : cases) {
    // Replaces the content with a pattern that repeats every 251 bytes. That period does not
    // divide a power of two, so blocks that were swapped or repeated would differ. The length
    // stays: hello becomes five pattern bytes.
    for (size_t i = 0; i < c.content.size(); ++i) c.content[i] = static_cast<char>((i * 131) % 251);
    const fs::path src = tmp.path() / ("src-" + std::to_string(c.content.size()));
    WriteFile(src, c.content);
    auto [code, st] = migratorFSToFS(FsTask(src.string(), dst.string(), dst.string() + "/" + c.name), 1);
    EXPECT_EQ(code, VEX_OK) << c.name;
    EXPECT_TRUE(st.ok()) << c.name;
    EXPECT_EQ(ReadFile(dst / c.name), c.content) << c.name;
  }
}

TEST(FsToFsTest, ExistingDestinationIsTruncated) {
  TempDir tmp;
  WriteFile(tmp.path() / "src", "new");
  fs::create_directories(tmp.path() / "dst");
  // Longer than the new content, so overwriting without cutting the file would leave an old tail
  // behind.
  WriteFile(tmp.path() / "dst" / "f", "a much longer old content");
  auto [code, st] = migratorFSToFS(FsTask(tmp.str("src"), tmp.str("dst"), tmp.str("dst") + "/f"), 2);
  EXPECT_EQ(code, VEX_OK);
  EXPECT_EQ(ReadFile(tmp.path() / "dst" / "f"), "new");
}

TEST(FsToFsTest, FailedCopyKeepsTheEarlierCopy) {
  // A directory opens for reading but every read fails: the copy breaks after the destination
  // would have been opened.
  TempDir tmp;
  // Stands in as the source, so that opening succeeds and the first read is what fails.
  fs::create_directories(tmp.path() / "unreadable");
  fs::create_directories(tmp.path() / "dst");
  WriteFile(tmp.path() / "dst" / "f", "the earlier good copy");
  auto [code, st] = migratorFSToFS(FsTask(tmp.str("unreadable"), tmp.str("dst"), tmp.str("dst") + "/f"), 4);
  EXPECT_EQ(code, GET_OBJECT_ERROR);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, kTextCopyExecution);
  EXPECT_EQ(ReadFile(tmp.path() / "dst" / "f"), "the earlier good copy");
  // Counts the directory entries. One means that just f is there and no partial copy was left
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path() / "dst"), fs::directory_iterator()), 1);  // no leftovers
}

// Writes what `change` makes of each chunk instead of the chunk.
FileWriter Changing(std::function<void(std::string&)> change) {
  // The chunk is copied first, so the change may alter its length as well as its bytes. The
  // callable is captured by value and stays usable after Changing returns.
  return [change](int fd, const char* p, size_t n) -> Status {
    std::string chunk(p, n);
    change(chunk);
    // A write may accept fewer bytes than it was offered, so the rest is sent from the new offset
    // until the chunk is done.
    for (size_t off = 0; off < chunk.size();) {
      ssize_t w = ::write(fd, chunk.data() + off, chunk.size() - off);
      if (w < 0) return Error("write failed");
      off += static_cast<size_t>(w);
    }
    // Reports success although the bytes may differ from those handed in. The caller learns
    // nothing from the writer, and only reading the file back can reveal the change.
    return Ok();
  };
}

// The copy is read back before it replaces the destination: bytes changed on their way into
// the file are a checksum mismatch, and the earlier copy stays with nothing left beside it.
TEST(FsToFsTest, BytesChangedOnTheWayIntoTheFileAreCaught) {
  // The first row passes its bytes through unchanged and shows that the injected writer alone does
  // not cause a mismatch. The flipped byte keeps the length, so a comparison of sizes would miss
  // it; the other two rows change the length.
  struct Case {
    const char* name;
    size_t size;
    FileWriter write;
    bool caught;
  } cases[] = {
      {"as read", 3 * (1 << 20) + 5, Changing([](std::string&) {}), false},
      {"one byte flipped", 3 * (1 << 20) + 5, Changing([](std::string& c) { c[c.size() / 2] ^= 0x01; }), true},
      {"a byte lost", 100, Changing([](std::string& c) { c.pop_back(); }), true},
      {"a byte added", 100, Changing([](std::string& c) { c.push_back('x'); }), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string data(c.size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7) % 253);
    WriteFile(tmp.path() / "src", data);
    fs::create_directories(tmp.path() / "dst");
    WriteFile(tmp.path() / "dst" / "f", "the earlier good copy");
    auto [code, st] = migratorFSToFS(FsTask(tmp.str("src"), tmp.str("dst"), tmp.str("dst") + "/f"), 6, c.write);
    if (!c.caught) {
      EXPECT_EQ(code, VEX_OK) << (st.ok() ? "" : st.error().text);
      EXPECT_EQ(ReadFile(tmp.path() / "dst" / "f"), data);
      continue;
    }
    // A mismatch has its own code, apart from the one for a copy that breaks while reading.
    EXPECT_EQ(code, CONTENT_CHECKSUM_MISMATCH);
    ASSERT_FALSE(st.ok());
    // The rest of the message describes the particular file, so only its fixed start is compared.
    EXPECT_EQ(st.error().text.rfind("content checksum mismatch: the file written holds ", 0), 0u) << st.error().text;
    EXPECT_EQ(ReadFile(tmp.path() / "dst" / "f"), "the earlier good copy");
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path() / "dst"), fs::directory_iterator()), 1);
  }
}

TEST(FsToFsTest, FailuresAndTheirTexts) {
  TempDir tmp;
  WriteFile(tmp.path() / "src", "data");
  fs::create_directories(tmp.path() / "dst" / "adir");
  // A regular file in the place where one of the cases needs a directory.
  WriteFile(tmp.path() / "dst" / "plain", "x");
  const std::string d = tmp.str("dst");
  // The first two rows fail when a file is opened, the source in one and the destination in the
  // other, where a directory already has the name. The other three fail earlier, while the
  // destination directory is prepared, and share one code and text whether the path runs through a
  // file or leaves the prefix.
  struct Case {
    std::string src;
    std::string dst;
    WorkerErrorCodeType code;
    const char* text;
  } cases[] = {
      {tmp.str("missing"), d + "/f", GET_OBJECT_ERROR, kTextOpenFsSource},
      {tmp.str("src"), d + "/adir", GET_OBJECT_ERROR, kTextOpenFsDestination},
      {tmp.str("src"), d + "/plain/f", INIT_TASK_INSTANCE_ERROR, kTextFsDirConflict},
      {tmp.str("src"), d + "/a/../../escaped", INIT_TASK_INSTANCE_ERROR, kTextFsDirConflict},
      {tmp.str("src"), "/tmp/../" + tmp.str("escaped2"), INIT_TASK_INSTANCE_ERROR, kTextFsDirConflict},
  };
  for (const auto& c : cases) {
    auto [code, st] = migratorFSToFS(FsTask(c.src, d, c.dst), 3);
    EXPECT_EQ(code, c.code) << c.dst;
    ASSERT_FALSE(st.ok()) << c.dst;
    EXPECT_EQ(st.error().text, c.text) << c.dst;
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "escaped"));
  EXPECT_FALSE(fs::exists(tmp.path() / "escaped2"));
  EXPECT_FALSE(fs::exists(tmp.path() / "dst" / "a"));  // nothing created for a refused path
  EXPECT_EQ(ReadFile(tmp.path() / "dst" / "plain"), "x");
}

TEST(FsToFsTest, SymlinkedParentLeadingOutIsRefused) {
  Tree t;
  WriteFile(t.tmp.path() / "src", "attack");
  // The names differ in what following them would do: overwrite victim through a directory link or
  // a file link, create missing through the dangling link, or create the directory new. The checks
  // after the loop look for each of these effects.
  for (const char* name : {"/out-link/victim", "/file-link", "/dangling", "/out-link/new/f"}) {
    auto [code, st] = migratorFSToFS(FsTask(t.tmp.str("src"), t.P(), t.P() + name), 4);
    EXPECT_EQ(code, INIT_TASK_INSTANCE_ERROR) << name;
    EXPECT_FALSE(st.ok()) << name;
  }
  EXPECT_EQ(ReadFile(t.outside / "victim"), "keep");
  EXPECT_FALSE(fs::exists(t.outside / "missing"));
  EXPECT_FALSE(fs::exists(t.outside / "new"));
  // A link that stays inside is fine.
  auto [code, st] = migratorFSToFS(FsTask(t.tmp.str("src"), t.P(), t.P() + "/in-link/ok"), 4);
  EXPECT_EQ(code, VEX_OK);
  // Read by the real directory name, to show where the bytes went through the link.
  EXPECT_EQ(ReadFile(t.prefix / "inner" / "ok"), "attack");
}

TEST(FsToFsTest, CopyOntoItselfKeepsTheBytes) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "d");
  WriteFile(tmp.path() / "d" / "same", "precious");
  // Source and destination are the same file. Truncating the destination before the source is read
  // would lose the content.
  auto [code, st] = migratorFSToFS(FsTask(tmp.str("d/same"), tmp.str("d"), tmp.str("d") + "/same"), 5);
  EXPECT_EQ(code, VEX_OK);
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(ReadFile(tmp.path() / "d" / "same"), "precious");
}

// A downloader that records its calls and writes a recognisable body. Fn captures this object by
// pointer, so it has to live as long as the callable is used.
struct Downloads {
  std::vector<std::string> calls;
  Status result = Ok();
  ObjectDownloader Fn() {
    return [this](const std::string& bucket, const std::string& object, const std::string& path) -> Status {
      calls.push_back(bucket + "|" + object + "|" + path);
      // The call is already recorded here, but no file is written, so a failing download leaves
      // nothing at the path.
      if (!result.ok()) return result;
      WriteFile(path, "object:" + object);
      return Ok();
    };
  }
};

dispatch::TaskInfo VexTask(const std::string& object, const std::string& prefix, const std::string& dst) {
  dispatch::TaskInfo t;
  t.SrcType = 14;
  t.SrcBucketName = "bucket";
  t.SrcObjectName = object;
  t.DstPrefix = prefix;
  t.DstObjectName = dst;
  t.DstEndpoint = "FILESYSTEM";
  return t;
}

TEST(VexToFsTest, DownloadFolderAndFailures) {
  TempDir tmp;
  // The blocks below share this directory, and later ones rely on the first having created it.
  const std::string d = tmp.str("dst");
  {
    Downloads dl;
    auto [code, st] = migratorVEXToFS(dl.Fn(), VexTask("a/b.txt", d, d + "/a/./b.txt"), 1);
    EXPECT_EQ(code, VEX_OK);
    ASSERT_EQ(dl.calls.size(), 1u);
    // The downloader receives the cleaned path: the dot segment in the task's name is gone.
    EXPECT_EQ(dl.calls[0], "bucket|a/b.txt|" + d + "/a/b.txt");
    EXPECT_EQ(ReadFile(tmp.path() / "dst" / "a" / "b.txt"), "object:a/b.txt");
  }
  {
    Downloads dl;
    auto [code, st] = migratorVEXToFS(dl.Fn(), VexTask("folder/sub/", d, d + "/folder/sub/"), 2);
    EXPECT_EQ(code, VEX_OK);
    // A name that ends in a slash stands for a folder, so a directory is created and nothing is
    // downloaded.
    EXPECT_TRUE(dl.calls.empty());
    EXPECT_TRUE(fs::is_directory(tmp.path() / "dst" / "folder" / "sub"));
  }
  {
    Downloads dl;
    dl.result = Error("written content size does not match the response content");
    auto [code, st] = migratorVEXToFS(dl.Fn(), VexTask("c", d, d + "/c"), 3);
    EXPECT_EQ(code, GET_OBJECT_ERROR);
    ASSERT_FALSE(st.ok());
    // The downloader's own message is replaced by the fixed text.
    EXPECT_EQ(st.error().text, kTextDownloadVexToFs);
  }
  {
    Downloads dl;
    WriteFile(tmp.path() / "dst" / "plain", "x");
    // One path runs through the regular file plain, the other climbs out of the prefix. Both end
    // with the same code and text.
    for (const std::string& name : {d + "/plain/c", d + "/x/../../../etc/passwd"}) {
      auto [code, st] = migratorVEXToFS(dl.Fn(), VexTask("c", d, name), 4);
      EXPECT_EQ(code, INIT_TASK_INSTANCE_ERROR) << name;
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text, kTextFsDirConflict);
    }
    // The destination is judged before the download starts, so a refused path costs no request.
    EXPECT_TRUE(dl.calls.empty());
  }
}

}  // namespace
}  // namespace tidemark::worker
