// The worker end to end: the task feeder hands out transfer tasks, a `tidemark` worker process
// copies the objects into the local VEX store (or onto local disk) and reports every outcome;
// the test checks the bytes, the feeder's results and the worker's access-log lines.
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "common/http_range.h"
#include "common/http_server.h"
#include "e2e/worker/worker_stack.h"
#include "util/http_date.h"

namespace tidemark::e2e {
namespace worker_e2e_test {

using worker_test::kAk;
using worker_test::kSk;
using worker_test::Md5Hex;
using worker_test::Pattern;

// Object sizes below are written as multiples of this block size, so a test can place an object
// exactly on a part boundary or just past it. For example, 4 * B + 9 bytes travel as five parts,
// as the log line checked in the resume test shows.
constexpr int64_t B = WorkerStack::kBlockSize;

// Each test calls Start first, then builds its tasks, runs them and stops the worker. The task
// builders write into the stack's directory and read the store's endpoint, so they can't run
// before Start has created both.
class WorkerE2E : public ::testing::Test {
 protected:
  // The faults go to the stack before the store starts. A failed ASSERT here returns from this
  // helper alone; the test body goes on.
  void Start(std::vector<std::string> faults = {}) {
    stack_ = std::make_unique<WorkerStack>(std::move(faults));
    std::string err = stack_->StartStore();
    ASSERT_TRUE(err.empty()) << err;
  }

  // A local file under src/ copied to the store as "e2e/<name>".
  TaskLine FileTask(const std::string& name, const std::string& data, int64_t listedSize = -1) {
    // The one name ties everything together. Taking SrcPrefix off the path leaves the name,
    // DstPrefix turns it into "e2e/<name>", MigTaskInfoID makes it the key of the access line, and
    // "t-<name>" is the key of the feeder result. Names must therefore differ within a test. A
    // negative listedSize means the true length; zero or more is sent as given, so a task can
    // state a wrong size.
    std::string path = stack_->Path("src/" + name);
    WriteFile(path, data);
    TaskLine t;
    t.Set("SrcType", 13)
        .Set("SrcObjectName", path)
        .Set("SrcPrefix", stack_->Path("src/"))
        .Bytes("DstAkEncrypt", kAk)
        .Bytes("DstSkEncrypt", kSk)
        .Set("DstEndpoint", stack_->store().endpoint())
        .Set("DstBucketName", "dst")
        .Set("DstPrefix", "e2e")
        .Set("DstStorageClass", "STANDARD")
        .Set("ObjectSize", listedSize >= 0 ? listedSize : static_cast<int64_t>(data.size()))
        .Set("MigTaskInfoID", name)
        .Set("TaskID", "t-" + name);
    return t;
  }

  // A VEX object of the store's "src" bucket copied into "dst" under `object`.
  TaskLine VexTask(const std::string& name, const std::string& srcObject, const std::string& object) {
    TaskLine t;
    // ObjectSize is 1 whatever the source holds, and the copies are still expected to succeed:
    // v/big.bin has 3 * B + 5 bytes. Unlike in the local file task with a wrong size, the listed
    // size does not decide the outcome here.
    t.Set("SrcType", 8)
        .Bytes("SrcAkEncrypt", kAk)
        .Bytes("SrcSkEncrypt", kSk)
        .Set("SrcEndpoint", stack_->store().endpoint())
        .Set("SrcBucketName", "src")
        .Set("SrcObjectName", srcObject)
        .Bytes("DstAkEncrypt", kAk)
        .Bytes("DstSkEncrypt", kSk)
        .Set("DstEndpoint", stack_->store().endpoint())
        .Set("DstBucketName", "dst")
        .Set("DstObjectName", object)
        .Set("DstStorageClass", "SAME_AS_SOURCE")
        .Set("ObjectSize", 1)
        .Set("MigTaskInfoID", name)
        .Set("TaskID", "t-" + name);
    return t;
  }

  // Requests the store saw for one object path ("/dst/e2e/x"), optionally with a query parameter.
  std::vector<nlohmann::json> Requests(const std::string& method, const std::string& path,
                                       const std::string& param = "") {
    std::vector<nlohmann::json> out;
    // The store's statistics are fetched anew on each call, so the answer covers requests up to
    // now. The parameter is matched as a plain, case-sensitive substring of the query: "uploads"
    // finds the request that opens a multipart upload, "uploadId" those that refer to an open one.
    auto stats = stack_->store().Stats();
    for (const auto& r : stats["recent"]) {
      if (r["method"] != method || r["path"] != path) continue;
      if (!param.empty() && r["query"].get<std::string>().find(param) == std::string::npos) continue;
      out.push_back(r);
    }
    return out;
  }

  // Runs the whole task list through one worker and returns the results by TaskID. The worker is
  // still running afterwards, so the caller has to stop it. A function that returns a value can't
  // use ASSERT, hence EXPECT and the early return with an empty map when the feeder doesn't start.
  std::map<std::string, FeederResult> RunAll(const std::vector<TaskLine>& tasks,
                                             const std::map<std::string, std::string>& workerKeys = {}) {
    std::map<std::string, FeederResult> byID;
    std::string err = stack_->StartFeeder(tasks);
    EXPECT_TRUE(err.empty()) << err;
    if (!err.empty()) return byID;
    err = stack_->StartWorker(workerKeys);
    EXPECT_TRUE(err.empty()) << err;
    auto results = stack_->WaitResults();
    // Counted before the results go into the map, where two results with the same TaskID would
    // collapse into one.
    EXPECT_EQ(results.size(), tasks.size()) << stack_->WorkerLog();
    for (const auto& r : results) byID[r.TaskID] = r;
    // A feeder that has not exited yields -1 and fails the check just like a bad exit status.
    EXPECT_EQ(stack_->FeederExit().value_or(-1), 0);
    return byID;
  }

  // SIGTERM: the worker drains and exits with status 1.
  void StopWorker() {
    stack_->worker().Signal(SIGTERM);
    auto code = stack_->worker().WaitExit(std::chrono::seconds(40));
    // Must stop here on a timeout, because the next line dereferences the optional.
    ASSERT_TRUE(code.has_value()) << "worker did not exit";
    EXPECT_EQ(*code, 1);
    EXPECT_NE(stack_->WorkerLog().find("agent-worker shutdown success"), std::string::npos);
  }

  // Null until Start. GoogleTest builds a new fixture for each test, so stores, logs and files are
  // not shared between tests.
  std::unique_ptr<WorkerStack> stack_;
};

// One worker run handles a mixed list of seventeen tasks, so a refused task must not disturb its
// neighbours. A task added here also needs a row in the table of wanted outcomes, or its status
// goes unchecked.
TEST_F(WorkerE2E, CopiesStrategiesStorageClassesAndRefusals) {
  Start();
  auto& store = stack_->store();
  const time_t now = std::time(nullptr);
  const std::string oldBytes = "old destination bytes";
  // Sources and destinations that exist before the run.
  const std::string vexBig = Pattern(3 * B + 5, 31), vexSmall = Pattern(5000, 32);
  ASSERT_TRUE(store.Put("src", "v/big.bin", vexBig));
  ASSERT_TRUE(store.Put("src", "v/small.bin", vexSmall));
  // keep-dst-absent is left out on purpose: it runs with the same strategy as keep-dst-exists but
  // must find no destination object.
  for (const char* o : {"e2e/keep-dst-exists", "e2e/keep-newer-dst-newer", "e2e/keep-newer-src-newer",
                        "e2e/force-overwrite"}) {
    ASSERT_TRUE(store.Put("dst", o, oldBytes));
  }

  // The sizes sit on the edges of the block split: nothing at all, exactly one block, one byte
  // more than a block, and 21 full blocks with a tail of 77 bytes.
  struct Copy {
    const char* name;
    size_t size;
  } copies[] = {{"fs-zero", 0}, {"fs-block", B}, {"fs-block-plus-one", B + 1}, {"fs-many-parts", 21 * B + 77}};
  std::map<std::string, std::string> content;
  std::vector<TaskLine> tasks;
  for (const auto& c : copies) {
    // The seed follows from the size, so each object has its own pattern and a mix-up between
    // tasks shows in the digest.
    content[c.name] = Pattern(c.size, static_cast<uint32_t>(c.size + 1));
    tasks.push_back(FileTask(c.name, content[c.name]));
  }
  tasks.push_back(VexTask("vex-maz", "v/big.bin", "e2e/vex-maz").Set("DstBucketStorageClass", "MAZ_STANDARD"));
  content["fs-cold"] = Pattern(3000, 3);
  tasks.push_back(FileTask("fs-cold", content["fs-cold"]).Set("DstStorageClass", "COLD"));
  // An empty class is refused, not replaced by a default. The wanted message has two blanks after
  // the colon because the empty name is printed between them.
  tasks.push_back(FileTask("fs-noclass", "x").Set("DstStorageClass", ""));
  // Strategy 1 keeps an existing destination, 2 is logged as KEEP_NEWER and compares times, 0
  // overwrites. An mtime of 0 in this table means that the file's time is left alone.
  struct Strat {
    const char* name;
    int strategy;
    time_t mtime;
  } strategies[] = {{"keep-dst-exists", 1, 0},
                    {"keep-dst-absent", 1, 0},
                    {"keep-newer-dst-newer", 2, now - 86400},
                    {"keep-newer-src-newer", 2, now + 86400},
                    {"force-overwrite", 0, 0}};
  for (const auto& s : strategies) {
    content[s.name] = Pattern(700, 9) + s.name;
    tasks.push_back(FileTask(s.name, content[s.name]).Set("Strategy", s.strategy));
    // The time is set after FileTask, because writing the file would reset it. The destination
    // objects were stored moments ago, so a day either way makes the source clearly older or
    // clearly newer.
    if (s.mtime) {
      struct utimbuf times {s.mtime, s.mtime};
      ASSERT_EQ(::utime(stack_->Path(std::string("src/") + s.name).c_str(), &times), 0);
    }
  }
  // The file has 1000 bytes but the task lists 900.
  tasks.push_back(FileTask("size-mismatch", Pattern(1000, 4), 900));
  // Local disk destinations.
  content["fs-to-fs"] = Pattern(12345, 5);
  WriteFile(stack_->Path("fsrc/sub/fs-to-fs.txt"), content["fs-to-fs"]);
  // The destination path is DstPrefix plus what remains of the source name after SrcPrefix:
  // fsrc/sub/fs-to-fs.txt ends up as fout/sub/fs-to-fs.txt.
  TaskLine fsToFs;
  fsToFs.Set("SrcType", 15)
      .Set("SrcObjectName", stack_->Path("fsrc/sub/fs-to-fs.txt"))
      .Set("SrcPrefix", stack_->Path("fsrc/"))
      .Set("DstEndpoint", "FILESYSTEM")
      .Set("DstPrefix", stack_->Path("fout"))
      .Set("ObjectSize", 12345)
      .Set("MigTaskInfoID", "fs-to-fs")
      .Set("TaskID", "t-fs-to-fs");
  tasks.push_back(fsToFs);
  TaskLine traversal = fsToFs;
  // The source name climbs out of the source prefix, so the destination would lie outside
  // DstPrefix (it would be the source file itself).
  WriteFile(stack_->Path("outside.txt"), "must stay intact");
  // The name still begins with the text of SrcPrefix, so a bare string comparison would accept it.
  // What remains is "../outside.txt", which leads out of fout again.
  traversal.Set("SrcObjectName", stack_->Path("fsrc/../outside.txt"))
      .Set("MigTaskInfoID", "traversal")
      .Set("TaskID", "t-traversal");
  tasks.push_back(traversal);
  TaskLine vexToFs = VexTask("vex-to-fs", "v/small.bin", "");
  // The empty object name plays no part here: the source key v/small.bin is put under DstPrefix
  // and becomes vout/v/small.bin.
  vexToFs.Set("SrcType", 14).Set("DstEndpoint", "FILESYSTEM").Set("DstPrefix", stack_->Path("vout"));
  tasks.push_back(vexToFs);
  // EncryptionType 1 makes the worker decrypt the keys, and this access key can't be decrypted.
  // The task has to fail during setup, before any copying.
  tasks.push_back(FileTask("decrypt", "y").Set("EncryptionType", 1).Bytes("DstAkEncrypt", "not ciphertext"));

  auto results = RunAll(tasks);
  auto access = stack_->AccessLines();

  // Note the skipped column: keep-dst-exists reports true, while keep-newer-dst-newer reports
  // false although its old destination bytes also stay in place.
  struct Want {
    const char* name;
    bool succeeded;
    const char* status;
    const char* err;
    bool skipped;
  } wants[] = {
      {"fs-zero", true, "VEX_OK", "success", false},
      {"fs-block", true, "VEX_OK", "success", false},
      {"fs-block-plus-one", true, "VEX_OK", "success", false},
      {"fs-many-parts", true, "VEX_OK", "success", false},
      {"vex-maz", true, "VEX_OK", "success", false},
      {"fs-cold", true, "VEX_OK", "success", false},
      {"fs-noclass", false, "DESTINATION_STORAGE_CLASS_ERROR", "the destination storageClass:  not supported", false},
      {"keep-dst-exists", true, "VEX_OK", "success", true},
      {"keep-dst-absent", true, "VEX_OK", "success", false},
      {"keep-newer-dst-newer", true, "VEX_OK", "success", false},
      {"keep-newer-src-newer", true, "VEX_OK", "success", false},
      {"force-overwrite", true, "VEX_OK", "success", false},
      {"size-mismatch", false, "CONTENT_LENGTH_NOT_EQUAL",
       "the source object information does not match, it may has changed", false},
      {"fs-to-fs", true, "VEX_OK", "success", false},
      {"traversal", false, "INIT_TASK_INSTANCE_ERROR", "file system directory conflict", false},
      {"vex-to-fs", true, "VEX_OK", "success", false},
      {"decrypt", false, "INIT_TASK_INSTANCE_ERROR", "ak/sk decrypt failed", false},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.name);
    auto r = results.find(std::string("t-") + w.name);
    ASSERT_NE(r, results.end());
    EXPECT_EQ(r->second.succeeded, w.succeeded) << r->second.error;
    // Error text is compared for failed tasks only; for a success the access line carries
    // "success" as its err_msg.
    if (!w.succeeded) {
      EXPECT_EQ(r->second.error, w.err);
    }
    auto a = access.find(w.name);
    ASSERT_NE(a, access.end()) << "no access line";
    EXPECT_EQ(a->second["status"], w.status);
    EXPECT_EQ(a->second["err_msg"], w.err);
    EXPECT_EQ(a->second["skipped"], w.skipped ? "true" : "false");
  }
  EXPECT_EQ(access["fs-block"]["task_type"], "MIGRATE_FROM_FILESYSTEM_TO_VEX");
  EXPECT_EQ(access["fs-block"]["dst_object"], "e2e/fs-block");
  EXPECT_EQ(access["fs-block"]["object_size"], std::to_string(B));
  EXPECT_EQ(access["keep-newer-src-newer"]["strategy"], "KEEP_NEWER");
  EXPECT_EQ(access["vex-to-fs"]["task_type"], "MIGRATE_FROM_VEX_TO_FILESYSTEM");
  // No log line carries a credential (records are printed masked).
  for (const auto& [id, kv] : access) {
    for (const auto& [k, v] : kv) {
      EXPECT_EQ(v.find(kSk), std::string::npos) << id << " " << k;
    }
  }
  const std::string workerLog = stack_->WorkerLog();
  // Shows that task records really were printed; without it the two searches for the secret below
  // could pass on a log that holds no records. The Base64 form is searched too, since anyone can
  // turn it back into the key.
  EXPECT_NE(workerLog.find("task info: dispatch.TaskInfo{"), std::string::npos);
  EXPECT_EQ(workerLog.find(kSk), std::string::npos);
  EXPECT_EQ(workerLog.find(util::Base64Encode(kSk)), std::string::npos);

  // Bytes and classes in the store.
  for (const auto& c : copies) {
    auto got = store.Get("dst", std::string("e2e/") + c.name);
    ASSERT_TRUE(got.has_value()) << c.name;
    // Digests are compared instead of contents so that a mismatch prints two short strings and not
    // megabytes of data.
    EXPECT_EQ(Md5Hex(*got), Md5Hex(content[c.name])) << c.name;
  }
  EXPECT_EQ(Md5Hex(store.Get("dst", "e2e/vex-maz").value_or("")), Md5Hex(vexBig));
  // A missing object falls back to an empty ObjectMeta, so the check fails on the class instead of
  // dereferencing an empty optional.
  EXPECT_EQ(store.Head("dst", "e2e/vex-maz").value_or(kvo::vex::ObjectMeta{}).StorageClass, "MAZ_STANDARD");
  EXPECT_EQ(store.Head("dst", "e2e/fs-cold").value_or(kvo::vex::ObjectMeta{}).StorageClass, "COLD");
  EXPECT_FALSE(store.Head("dst", "e2e/fs-noclass").has_value());
  EXPECT_EQ(store.Get("dst", "e2e/keep-dst-exists").value_or(""), oldBytes);
  EXPECT_EQ(store.Get("dst", "e2e/keep-dst-absent").value_or(""), content["keep-dst-absent"]);
  EXPECT_EQ(store.Get("dst", "e2e/keep-newer-dst-newer").value_or(""), oldBytes);
  EXPECT_EQ(store.Get("dst", "e2e/keep-newer-src-newer").value_or(""), content["keep-newer-src-newer"]);
  EXPECT_EQ(store.Get("dst", "e2e/force-overwrite").value_or(""), content["force-overwrite"]);
  // The size mismatch is refused before anything is sent, in one attempt.
  EXPECT_FALSE(store.Head("dst", "e2e/size-mismatch").has_value());
  EXPECT_TRUE(Requests("PUT", "/dst/e2e/size-mismatch").empty());
  EXPECT_EQ(results["t-size-mismatch"].retries, 1);
  // Local disk destinations.
  EXPECT_EQ(ReadFile(stack_->Path("fout/sub/fs-to-fs.txt")), content["fs-to-fs"]);
  EXPECT_EQ(ReadFile(stack_->Path("vout/v/small.bin")), vexSmall);
  EXPECT_EQ(ReadFile(stack_->Path("outside.txt")), "must stay intact");

  StopWorker();
}

TEST_F(WorkerE2E, StoreFailuresAreResumedRetriedOrReported) {
  // Each fault is bound to one object path, so the three tasks don't affect each other. For
  // resume.bin the first part upload passes (skip=1) and the next four get a 500.
  Start({"mode=500,count=4,method=PUT,param=partNumber,path=/dst/e2e/resume.bin,skip=1",
         "mode=status,status=400,code=InvalidPart,method=POST,param=uploadId,path=/dst/e2e/refused.bin",
         "mode=reset,method=PUT,path=/dst/e2e/reset.bin"});
  const std::string resume = Pattern(4 * B + 9, 41);
  std::vector<TaskLine> tasks = {FileTask("resume.bin", resume), FileTask("refused.bin", Pattern(2 * B + 1, 42)),
                                 FileTask("reset.bin", Pattern(1000, 43))};
  // With one part in flight at a time, the four 500s all hit the same part and use up its tries.
  // The other four of the five parts go through, which gives the "4 part success, and 1 part
  // failed" in the log. Parallel parts would share the failures and change that count.
  auto results = RunAll(tasks, {{"MultiMaxConcurrency", "1"}, {"MigrateMaxRetryTimes", "2"}});
  auto access = stack_->AccessLines();
  auto& store = stack_->store();

  // A part failing all through the first pass is uploaded by the second attempt under the same
  // upload ID; nothing else is sent twice.
  EXPECT_TRUE(results["t-resume.bin"].succeeded) << results["t-resume.bin"].error;
  EXPECT_EQ(Md5Hex(store.Get("dst", "e2e/resume.bin").value_or("")), Md5Hex(resume));
  // One opening request over two attempts shows that the upload ID was reused. The absence of a
  // DELETE shows that the first attempt left the upload open for the second.
  EXPECT_EQ(Requests("POST", "/dst/e2e/resume.bin", "uploads").size(), 1u);
  EXPECT_TRUE(Requests("DELETE", "/dst/e2e/resume.bin").empty());
  EXPECT_EQ(access["resume.bin"]["status"], "VEX_OK");
  EXPECT_NE(stack_->WorkerLog().find("multipart upload failed, totalPartNum: 5, 4 part success, and 1 part failed"),
            std::string::npos);

  // A completion refused by the store: status 6, no further attempt, upload aborted.
  EXPECT_FALSE(results["t-refused.bin"].succeeded);
  EXPECT_EQ(access["refused.bin"]["status"], "VEX_COMPLETE_MULTIPART_UPLOAD_ERROR");
  // rfind with position 0 tests for a prefix; the remainder of the store's message is not pinned
  // down.
  EXPECT_EQ(results["t-refused.bin"].error.rfind("Destnation error, Message: Code: InvalidPart", 0), 0u)
      << results["t-refused.bin"].error;
  EXPECT_EQ(Requests("POST", "/dst/e2e/refused.bin", "uploadId").size(), 1u);
  EXPECT_EQ(Requests("DELETE", "/dst/e2e/refused.bin", "uploadId").size(), 1u);
  EXPECT_FALSE(store.Head("dst", "e2e/refused.bin").has_value());

  // Connections reset by the store: retried by every attempt, then reported.
  EXPECT_FALSE(results["t-reset.bin"].succeeded);
  EXPECT_EQ(access["reset.bin"]["status"], "VEX_PUT_OBJECT_ERROR");
  EXPECT_EQ(results["t-reset.bin"].error.rfind("Destnation error, Message: message: ", 0), 0u)
      << results["t-reset.bin"].error;
  // A lower bound, not an exact count: the requests of all attempts and of any resends within them
  // add up here.
  EXPECT_GT(Requests("PUT", "/dst/e2e/reset.bin").size(), 2u);
  EXPECT_NE(stack_->WorkerLog().find("migration task failed, will retry"), std::string::npos);

  StopWorker();
}

TEST_F(WorkerE2E, HttpSourcesAreCopiedOnceTheirSizeIsKnown) {
  Start();
  // A plain HTTP server with byte ranges, serving two objects; the task list does not know
  // their sizes.
  const std::map<std::string, std::string> objects = {{"/files/small.txt", Pattern(2000, 61)},
                                                      {"/files/big.bin", Pattern(3 * B + 7, 62)}};
  // The handler captures the object map by reference, so the map is declared first and outlives
  // the server.
  devstack::HttpServer web({}, [&](devstack::HttpRequest& req) {
    devstack::HttpResponse r;
    auto it = objects.find(req.path);
    // Anything but GET is answered with 404, HEAD included, so the worker has to learn the size
    // from a GET.
    if (req.method != "GET" || it == objects.end()) {
      r.status = 404;
      return r;
    }
    r.headers.Set("Last-Modified", util::FormatGMT(1700000000));
    devstack::ByteRange range;
    auto kind = devstack::ParseSingleRange(req.headers.GetOr("Range"), it->second.size(), &range);
    // A request whose range is absent or can't be satisfied gets the whole object with the default
    // status.
    if (kind == devstack::RangeKind::kSatisfiable) {
      r.status = 206;
      r.body = it->second.substr(range.first, range.Length());
    } else {
      r.body = it->second;
    }
    return r;
  });
  ASSERT_TRUE(web.Start().ok());
  std::vector<TaskLine> tasks;
  for (const auto& [path, data] : objects) {
    // The substring keeps its slash, so "/files/small.txt" becomes "http/small.txt".
    std::string name = "http" + path.substr(path.rfind('/'));
    TaskLine t;
    // ObjectSize is left unset. The object_size in the access line must therefore come from what
    // the worker found out itself.
    t.Set("SrcType", 9)
        .Set("SrcObjectURL", "http://" + web.Address() + path)
        .Set("SrcObjectName", path.substr(1))
        .Bytes("DstAkEncrypt", kAk)
        .Bytes("DstSkEncrypt", kSk)
        .Set("DstEndpoint", stack_->store().endpoint())
        .Set("DstBucketName", "dst")
        .Set("DstObjectName", name)
        .Set("DstStorageClass", "STANDARD")
        .Set("MigTaskInfoID", name)
        .Set("TaskID", "t-" + name);
    tasks.push_back(t);
  }
  auto results = RunAll(tasks);
  auto access = stack_->AccessLines();
  for (const auto& [path, data] : objects) {
    std::string name = "http" + path.substr(path.rfind('/'));
    SCOPED_TRACE(name);
    EXPECT_TRUE(results["t-" + name].succeeded) << results["t-" + name].error;
    EXPECT_EQ(Md5Hex(stack_->store().Get("dst", name).value_or("")), Md5Hex(data));
    EXPECT_EQ(access[name]["task_type"], "MIGRATE_FROM_HTTP_TO_VEX");
    EXPECT_EQ(access[name]["object_size"], std::to_string(data.size()));
    EXPECT_EQ(access[name]["status"], "VEX_OK");
  }
  // The worker is stopped before the web server, so its source does not vanish while it is still
  // running.
  StopWorker();
  web.Stop();
}

TEST_F(WorkerE2E, SigtermLetsRunningTasksFinishAndReport) {
  // Every PUT is held for a while, so the signal arrives while the tasks run.
  Start({"mode=delay,ms=1500,method=PUT"});
  std::vector<TaskLine> tasks;
  std::map<std::string, std::string> content;
  for (int i = 0; i < 3; ++i) {
    std::string name = "slow-" + std::to_string(i);
    content[name] = Pattern(2000 + i, 50 + i);
    tasks.push_back(FileTask(name, content[name]));
  }
  // RunAll would wait for the results, but here the signal has to be sent before they arrive, so
  // the steps are done one by one.
  ASSERT_TRUE(stack_->StartFeeder(tasks).empty());
  ASSERT_TRUE(stack_->StartWorker().empty());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Counts how often the message occurs in the log as it stands now; each call reads the log
  // again.
  auto started = [&] {
    std::string log = stack_->WorkerLog();
    size_t n = 0;
    for (size_t p = log.find("start put object"); p != std::string::npos; p = log.find("start put object", p + 1)) ++n;
    return n;
  };
  // The signal must wait until all three uploads have begun, as the test is about running tasks
  // and not queued ones. The 1500 ms delay on every PUT leaves ample room for a poll every 20 ms.
  // The deadline keeps a stuck worker from hanging the test, and the ASSERT that follows then
  // reports it.
  while (started() < tasks.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(started(), tasks.size());
  stack_->worker().Signal(SIGTERM);
  // Results are collected after the signal and before waiting for the exit: a draining worker
  // still has to deliver them.
  auto results = stack_->WaitResults(std::chrono::seconds(60));
  ASSERT_EQ(results.size(), tasks.size());
  for (const auto& r : results) EXPECT_TRUE(r.succeeded) << r.TaskID << " " << r.error;
  for (const auto& [name, data] : content) {
    EXPECT_EQ(stack_->store().Get("dst", "e2e/" + name).value_or(""), data) << name;
  }
  auto code = stack_->worker().WaitExit(std::chrono::seconds(40));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  std::string log = stack_->WorkerLog();
  // The 3 is the number of tasks still running when the signal came, so this also proves that none
  // had finished by then.
  EXPECT_NE(log.find("now mig_worker concurrency chan len is: 3, waiting..."), std::string::npos);
  EXPECT_NE(log.find("agent-worker shutdown success"), std::string::npos);
  EXPECT_EQ(stack_->AccessLines().size(), tasks.size());
}

}  // namespace worker_e2e_test
}  // namespace tidemark::e2e
