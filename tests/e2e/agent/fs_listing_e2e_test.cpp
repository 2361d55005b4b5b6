// Local directories as a migration source, end to end: the agent lists a directory, uploads
// its list files with the control plane's temporary credentials into the store, the control
// plane reads them back into slices, and the workers copy the files.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "e2e/agent/agent_stack.h"

namespace tidemark::e2e {
namespace {

namespace fs = std::filesystem;

// Runs directory listings through the whole stack: PlaceFile builds a local tree with chosen sizes
// and times, ListingTask points a task at it, and the tests compare the agent's notification, the
// uploaded list files and the copied objects with text and totals computed from the same
// SourceFile entries. The store must be started first even when it holds no source objects,
// because ListingTask and the control plane's upload settings read its endpoint and keys. The
// stack must be built by WithUploadStore, which turns those upload settings on.
constexpr int64_t kStart = 1000000000;  // the task's time window
// Both ends belong to the window: files stamped kStart and kEnd are copied, those at kStart - 1
// and kEnd + 1 are left out.
constexpr int64_t kEnd = 1000000100;

// The relative path serves three times: as the place below the root, as the seed of the file's
// bytes and as the object name below the task's prefix. ExpectCopied recomputes the bytes from
// that name, so the seed must not include the root.
struct SourceFile {
  std::string rel;
  size_t size;
  int64_t mtime;
};

void PlaceFile(const fs::path& root, const SourceFile& f) {
  fs::path p = root / f.rel;
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement. The times must be set after that,
  // since writing would move the modification time to now.
  std::ofstream(p, std::ios::binary) << ObjectBytes(f.rel, f.size);
  timespec times[2] = {{f.mtime, 0}, {f.mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

StackOptions WithUploadStore(std::vector<std::string> storeFaults = {}) {
  StackOptions o;
  o.uploadStore = true;
  o.storeFaults = std::move(storeFaults);
  return o;
}

// A FILESYSTEM task over `dir` into the target bucket under the task id.
testsupport::ControlPlaneTask ListingTask(AgentStack& s, const std::string& id, const std::string& dir) {
  testsupport::ControlPlaneTask t;
  t.taskId = id;
  t.srcProvider = "FILESYSTEM";
  // The source is a plain path with a closing slash; bucket, endpoint and source keys stay unset
  // because the files are read from local disk.
  t.srcPrefix = dir + "/";
  t.dstBucket = AgentStack::kDstBucket;
  t.dstEndpoint = s.store().endpoint();
  t.dstPrefix = id;
  t.dstStorageClass = "STANDARD";
  t.dstAccessKey = s.store().accessKey();
  t.dstSecretKey = s.store().secretKey();
  t.noObjectList = true;
  return t;
}

// The uploaded list files of a task, in index order, read back from the store.
std::string UploadedLists(AgentStack& s, const std::string& id, int64_t files) {
  // The stem names both the folder and the files: task fs1 gives
  // objectlist/FILESYSTEM_fs1_FS_target/FILESYSTEM_fs1_FS_target_0 for its first list file.
  const std::string stem = "FILESYSTEM_" + id + "_FS_" + AgentStack::kDstBucket;
  std::string all;
  for (int64_t i = 0; i < files; ++i) {
    auto got = s.client().GetObject(AgentStack::kListBucket, "objectlist/" + stem + "/" + stem + "_" + std::to_string(i));
    EXPECT_TRUE(got.ok()) << i << ": " << (got.ok() ? "" : got.error().text());
    // Stops at the first missing file and returns what was read so far, so the caller's comparison
    // fails as well.
    if (!got.ok()) return all;
    auto body = net::ReadAll(*got->Body);
    EXPECT_TRUE(body.ok());
    all += body.ok() ? *body : "";
  }
  return all;
}

// The whole absolute path is escaped, slashes included: root /r with "a b.txt" of 10 bytes gives
// "%2Fr%2Fa+b.txt STANDARD 10".
std::string Line(const std::string& root, const std::string& rel, size_t size) {
  return EscapeName(root + "/" + rel) + " STANDARD " + std::to_string(size) + "\n";
}

TEST(FsListingEndToEnd, ADirectoryTreeMigratesThroughListFilesInTheStore) {
  AgentStack s(WithUploadStore());
  s.StartStore({});
  const fs::path src = s.Path("src");
  // Kept in the order in which the agent must list the files, since the expected text is joined in
  // this order. The name with "=:=" contains the separator of the exclusion setting and must still
  // be copied.
  const std::vector<SourceFile> copied = {
      {"a b.txt", 10, kStart + 50},
      {"at-end", 7, kEnd},
      {"at-start", 8, kStart},
      {"empty", 0, kStart + 1},
      {"sub/deeper/x+y%z=:=.dat", 5, kStart + 2},
      {"sub/ünï cödé.bin", 70000, kStart + 3},
  };
  // Each entry has one reason to stay out: an excluded name part, a time outside the window, a
  // trailing blank, a byte that is not valid UTF-8, or a place outside the listed directory.
  const std::vector<SourceFile> leftOut = {
      {"old.bak", 3, kStart + 5},        {"x_excluded_y", 6, kStart + 5}, {"too-early", 4, kStart - 1},
      {"too-late", 4, kEnd + 1},          {"trailing blank ", 4, kStart + 5}, {"bad\xff", 4, kStart + 5},
      {"../outside/secret.txt", 9, kStart + 5},
  };
  // These come first because they create src, without which the "../outside" path of the second
  // loop could not be resolved.
  for (const auto& f : copied) PlaceFile(src, f);
  for (const auto& f : leftOut) PlaceFile(src, f);
  // Both links lead to a real file beside the source directory, so following either one would
  // bring in an extra object.
  fs::create_symlink(src.parent_path() / "outside" / "secret.txt", src / "link-to-file");
  fs::create_symlink(src.parent_path() / "outside", src / "link-to-dir");

  testsupport::ControlPlaneTask t = ListingTask(s, "fs1", src.string());
  // The "=:=" separates two exclusions, ".bak" and "_excluded_", which drop old.bak and
  // x_excluded_y.
  t.extra = {{"srcObjectStartTime", kStart}, {"srcObjectEndTime", kEnd}, {"notIncludeConfig", ".bak=:=_excluded_"}};
  s.StartControlPlane({t});
  s.StartAgent(/*mixWorker=*/true, {{"FileSystemMaxCountPerfile", "2"}});
  ASSERT_TRUE(s.WaitTaskDone("fs1")) << s.cp().TaskStatus("fs1").dump() << "\n" << s.AgentWarnings();

  int64_t bytes = 0;
  std::string lines;
  std::map<std::string, size_t> objects;
  for (const auto& f : copied) {
    bytes += static_cast<int64_t>(f.size);
    lines += Line(src.string(), f.rel, f.size);
    objects[f.rel] = f.size;
  }
  auto st = s.cp().TaskStatus("fs1");
  const auto& notify = st["fsNotify"];
  // Six files at two per list file give three list files.
  EXPECT_EQ(notify["sliceIndexNum"], 3) << st.dump();
  EXPECT_EQ(notify["totalCount"], copied.size());
  // 10 + 7 + 8 + 0 + 5 + 70000 = 70030 bytes.
  EXPECT_EQ(notify["totalBytes"], bytes);
  EXPECT_EQ(notify["fsListDone"], 1);
  EXPECT_EQ(st["finishedCount"], copied.size());
  EXPECT_EQ(st["failedCount"], 0);
  EXPECT_EQ(st["totalBytes"], bytes);
  EXPECT_EQ(s.cp().Status()["stsRequests"], 3);  // fresh credentials for every list file

  // The list files in the store and in the data directory hold exactly the expected lines.
  EXPECT_EQ(UploadedLists(s, "fs1", 3), lines);
  std::string local;
  // A missing local file reads as empty text, so it shows up as a difference in the comparison
  // below.
  for (int i = 0; i < 3; ++i) local += ReadAllFile(s.Path("agent-data/FILESYSTEM_fs1_FS_target_" + std::to_string(i)));
  EXPECT_EQ(local, lines);

  s.ExpectCopied("fs1", objects);
  for (const char* absent : {"link-to-file", "link-to-dir/secret.txt", "old.bak", "too-late", "too-early"}) {
    EXPECT_FALSE(s.client().GetObjectMeta(AgentStack::kDstBucket, std::string("fs1/") + absent).ok()) << absent;
  }
  const std::string warnings = s.AgentWarnings();
  EXPECT_NE(warnings.find("not valid UTF-8"), std::string::npos);
  EXPECT_NE(warnings.find("ends in white space"), std::string::npos);
  EXPECT_NE(warnings.find("symbolic link"), std::string::npos);
  s.ExpectNoSecrets();
}

TEST(FsListingEndToEnd, AFailedUploadListsAgainFromTheStart) {
  // The fault is limited to one PUT into the list bucket, so the copies into the target bucket are
  // not touched by it.
  AgentStack s(WithUploadStore({"mode=status,status=403,code=AccessDenied,count=1,method=PUT,path=/objectlist-temp"}));
  s.StartStore({});
  const fs::path src = s.Path("src");
  const std::vector<SourceFile> files = {{"f1", 11, kStart}, {"f2", 22, kStart}, {"f3", 33, kStart}};
  for (const auto& f : files) PlaceFile(src, f);
  s.StartControlPlane({ListingTask(s, "fs2", src.string())});
  s.StartAgent(true, {{"FileSystemMaxCountPerfile", "2"}});
  ASSERT_TRUE(s.WaitTaskDone("fs2")) << s.cp().TaskStatus("fs2").dump() << "\n" << s.AgentWarnings();

  EXPECT_NE(s.AgentWarnings().find("fs task upload failed!"), std::string::npos);
  auto status = s.cp().Status();
  // One request for the refused first file, then two for the listing made again from the start.
  EXPECT_EQ(status["stsRequests"], 3);
  // The listing that broke off must not be announced; one notification stands for the complete
  // second one.
  EXPECT_EQ(status["fsNotifies"], 1);
  auto st = s.cp().TaskStatus("fs2");
  EXPECT_EQ(st["fsNotify"]["sliceIndexNum"], 2);
  EXPECT_EQ(st["fsNotify"]["totalCount"], 3);
  EXPECT_EQ(st["finishedCount"], 3);
  std::string lines;
  for (const auto& f : files) lines += Line(src.string(), f.rel, f.size);
  // Equal text also shows that the repeated listing left no line doubled or lost.
  EXPECT_EQ(UploadedLists(s, "fs2", 2), lines);
  s.ExpectCopied("fs2", {{"f1", 11}, {"f2", 22}, {"f3", 33}});
  s.ExpectNoSecrets();
}

TEST(FsListingEndToEnd, AnEmptyDirectoryNotifiesZeroFiles) {
  AgentStack s(WithUploadStore());
  s.StartStore({});
  fs::create_directories(s.Path("src"));
  s.StartControlPlane({ListingTask(s, "fs3", s.Path("src"))});
  s.StartAgent(true);
  // Waits for the notification instead of dispatchDone, since there is nothing to dispatch here.
  ASSERT_TRUE(AgentStack::WaitFor([&] { return !s.cp().TaskStatus("fs3")["fsNotify"].is_null(); }))
      << s.AgentWarnings();
  auto st = s.cp().TaskStatus("fs3");
  EXPECT_EQ(st["fsNotify"]["sliceIndexNum"], 0);
  EXPECT_EQ(st["fsNotify"]["totalCount"], 0);
  EXPECT_EQ(st["fsNotify"]["totalBytes"], 0);
  // Tells a finished listing that found nothing from one still under way.
  EXPECT_EQ(st["fsNotify"]["fsListDone"], 1);
  // Without a list file to upload, no temporary credentials are requested.
  EXPECT_EQ(s.cp().Status()["stsRequests"], 0);
  EXPECT_NE(s.AgentWarnings().find("fs task list local path empty"), std::string::npos);
}

}  // namespace
}  // namespace tidemark::e2e
