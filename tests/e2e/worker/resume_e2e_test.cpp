// Multipart uploads that outlive their worker: a worker killed in the middle of an upload, a
// second worker that gets the task after the lease ran out and sends only the missing parts;
// uploads that must not be resumed (the source changed, a part of the wrong size, another
// part size, another storage class); stale uploads aborted only past the set age; the
// shutdown with and without resuming. Real processes: the store, the task feeder, workers.
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include "e2e/worker/worker_stack.h"

namespace tidemark::e2e {
namespace resume_e2e_test {

using worker_test::kAk;
using worker_test::kSk;
using worker_test::Md5Hex;
using worker_test::Pattern;

constexpr int64_t B = WorkerStack::kBlockSize;
constexpr int64_t kSize = 20 * B + 123;  // 21 parts
constexpr int64_t kParts = 21;
constexpr int64_t kDay = 86400;

class ResumeE2E : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> faults = {}) {
    stack_ = std::make_unique<WorkerStack>(std::move(faults));
    std::string err = stack_->StartStore();
    ASSERT_TRUE(err.empty()) << err;
  }

  kvo::vex::Client& client() { return stack_->store().client(); }

  // A local file copied to "e2e/<name>", last modified an hour ago (so an upload started now
  // lies well after it, beyond the default clock-skew margin).
  TaskLine FileTask(const std::string& name, const std::string& data) {
    std::string path = stack_->Path("src/" + name);
    WriteFile(path, data);
    SetMtime(path, std::time(nullptr) - 3600);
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
        .Set("ObjectSize", static_cast<int64_t>(data.size()))
        .Set("MigTaskInfoID", name)
        .Set("TaskID", "t-" + name);
    return t;
  }

  static void SetMtime(const std::string& path, time_t t) {
    struct utimbuf times {t, t};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  }

  // Uploads in progress of one key.
  std::vector<kvo::vex::MultipartUploadSummary> Uploads(const std::string& key) {
    std::vector<kvo::vex::MultipartUploadSummary> out;
    auto all = client().ListAllMultipartUploads("dst", key);
    EXPECT_TRUE(all.ok()) << all.error().text();
    if (!all.ok()) return out;
    for (auto& u : *all) {
      if (u.Key == key) out.push_back(u);
    }
    return out;
  }

  // Waits until the store has stored at least `n` parts of one upload of `key`; its id.
  std::string WaitParts(const std::string& key, uint64_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto ups = Uploads(key);
      if (ups.size() == 1) {
        auto counts = stack_->store().PartUploads();
        if (counts[ups[0].UploadId] >= n) return ups[0].UploadId;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }

  // Starts an upload of `key` by hand with the given parts (number -> bytes).
  std::string Prepare(const std::string& key, const std::map<int, std::string>& parts,
                      const std::string& storageClass = "STANDARD") {
    kvo::vex::InitiateMultipartUploadArgs args;
    args.StorageClass = storageClass;
    auto init = client().InitiateMultipartUpload("dst", key, "", &args);
    EXPECT_TRUE(init.ok()) << init.error().text();
    if (!init.ok()) return "";
    for (const auto& [n, data] : parts) {
      auto e = client().UploadPart("dst", key, init->UploadId, n, *kvo::NewBodyFromString(data), nullptr);
      EXPECT_TRUE(e.ok()) << e.error().text();
    }
    return init->UploadId;
  }

  // Waits for a worker's access-log line of one task (the feeder reports only once every task
  // has finished); its status name, or nothing.
  std::optional<std::string> WaitAccess(const std::string& name, const std::string& logDir = "log") {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      auto lines = stack_->AccessLines(logDir);
      if (auto it = lines.find(name); it != lines.end()) return it->second["status"];
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  static bool Has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

  std::unique_ptr<WorkerStack> stack_;
};

// The first worker dies (SIGKILL) with 9 of 21 parts of each object stored: the part after the
// eighth is held by the store. The second worker gets the tasks when their leases run out.
TEST_F(ResumeE2E, KilledWorkerIsResumedUnlessTheSourceChanged) {
  Start({"mode=delay,ms=120000,method=PUT,param=partNumber,path=/dst/e2e/crash.bin,skip=8",
         "mode=delay,ms=120000,method=PUT,param=partNumber,path=/dst/e2e/changed.bin,skip=8"});
  const std::string crash = Pattern(kSize, 71), before = Pattern(kSize, 72), after = Pattern(kSize, 73);
  std::vector<TaskLine> tasks = {FileTask("crash.bin", crash), FileTask("changed.bin", before)};
  ASSERT_TRUE(stack_->StartFeeder(tasks, 3, 3).empty());
  const std::map<std::string, std::string> keys = {{"MultiMaxConcurrency", "1"}, {"RenewTaskInterval", "1"}};
  ASSERT_TRUE(stack_->StartWorker(keys).empty());
  const std::string crashId = WaitParts("e2e/crash.bin", 9);
  const std::string changedId = WaitParts("e2e/changed.bin", 9);
  ASSERT_FALSE(crashId.empty()) << stack_->WorkerLog();
  ASSERT_FALSE(changedId.empty()) << stack_->WorkerLog();
  stack_->worker().Kill();
  ASSERT_TRUE(stack_->store().SetFaults(""));

  auto listed = client().ListAllParts("dst", "e2e/crash.bin", crashId);
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  const uint64_t kept = listed->Parts.size();
  ASSERT_EQ(kept, 9u);
  const uint64_t sentBefore = stack_->store().PartUploads()[crashId];
  // The second source changes after the crash (same size, new bytes, modified now).
  WriteFile(stack_->Path("src/changed.bin"), after);

  ASSERT_TRUE(stack_->StartWorker(keys, "", "log2").empty());
  auto results = stack_->WaitResults();
  ASSERT_EQ(results.size(), tasks.size()) << stack_->WorkerLog("log2");
  for (const auto& r : results) EXPECT_TRUE(r.succeeded) << r.TaskID << " " << r.error;
  const std::string log2 = stack_->WorkerLog("log2");

  // Resumed: byte-identical, only the missing parts sent, no second upload.
  EXPECT_EQ(Md5Hex(stack_->store().Get("dst", "e2e/crash.bin").value_or("")), Md5Hex(crash));
  EXPECT_EQ(stack_->store().PartUploads()[crashId] - sentBefore, static_cast<uint64_t>(kParts) - kept);
  EXPECT_TRUE(Has(log2, "resume multipart upload, key: e2e/crash.bin, uploadId: " + crashId +
                            ", parts kept: 9, parts sent: 12"))
      << log2;
  EXPECT_TRUE(Uploads("e2e/crash.bin").empty());

  // Changed: a new upload with every part, the new bytes; the old upload, young but superseded
  // once the new object is in place, is aborted then.
  EXPECT_EQ(Md5Hex(stack_->store().Get("dst", "e2e/changed.bin").value_or("")), Md5Hex(after));
  EXPECT_FALSE(Has(log2, "resume multipart upload, key: e2e/changed.bin"));
  EXPECT_TRUE(Has(log2, "multipart upload " + changedId +
                            " of e2e/changed.bin was initiated before the source was last modified, not resumed"))
      << log2;
  EXPECT_TRUE(Has(log2, "aborted superseded multipart upload, key: e2e/changed.bin, uploadId: " + changedId)) << log2;
  EXPECT_TRUE(Uploads("e2e/changed.bin").empty());
  uint64_t newParts = 0;
  for (const auto& [id, n] : stack_->store().PartUploads()) {
    if (id != crashId && id != changedId) newParts += n;
  }
  EXPECT_EQ(newParts, static_cast<uint64_t>(kParts));
}

// A lease that runs out while its first worker still runs: the first worker renews too late,
// the second gets the task and resumes the first one's open upload; both send parts (slowly,
// the store holds each one back) and both report success; the object is intact.
TEST_F(ResumeE2E, TwoWorkersOnOneTaskBuildOneIntactObject) {
  Start({"mode=delay,ms=500,method=PUT,param=partNumber,path=/dst/e2e/twice.bin"});
  const std::string data = Pattern(kSize, 91);
  std::vector<TaskLine> tasks = {FileTask("twice.bin", data)};
  ASSERT_TRUE(stack_->StartFeeder(tasks, 5, 3).empty());
  // The first worker neither renews in time nor asks for the task again.
  ASSERT_TRUE(stack_->StartWorker({{"MultiMaxConcurrency", "1"},
                                   {"RenewTaskInterval", "600"},
                                   {"RPCRequestInterval", "600000"}})
                  .empty());
  const std::string id = WaitParts("e2e/twice.bin", 2);
  ASSERT_FALSE(id.empty()) << stack_->WorkerLog();
  ASSERT_TRUE(stack_->StartSecondWorker({{"MultiMaxConcurrency", "1"}, {"RenewTaskInterval", "1"}}, "log2").empty());
  auto results = stack_->WaitResults();
  ASSERT_EQ(results.size(), 1u) << stack_->WorkerLog("log2");
  EXPECT_EQ(Md5Hex(stack_->store().Get("dst", "e2e/twice.bin").value_or("")), Md5Hex(data));
  auto a1 = WaitAccess("twice.bin", "log");
  auto a2 = WaitAccess("twice.bin", "log2");
  ASSERT_TRUE(a1.has_value() && a2.has_value());
  EXPECT_EQ(*a1, "VEX_OK") << stack_->WorkerLog();
  EXPECT_EQ(*a2, "VEX_OK") << stack_->WorkerLog("log2");
  EXPECT_TRUE(Has(stack_->WorkerLog("log2"), "resume multipart upload, key: e2e/twice.bin, uploadId: " + id));
  // One completion built the object; the other worker found the upload gone and the object there.
  const std::string both = stack_->WorkerLog() + stack_->WorkerLog("log2");
  EXPECT_TRUE(Has(both, "upload " + id + " already completed, the destination object is in place") ||
              Has(both, "upload " + id + " was completed by another worker, the destination object is in place"))
      << both;
  EXPECT_TRUE(Uploads("e2e/twice.bin").empty());
}

// Uploads prepared by hand before the worker starts; resuming on, stale age two days.
TEST_F(ResumeE2E, OnlyProvablyFittingPartsAreKeptAndStaleUploadsAborted) {
  Start({"mode=delay,ms=120000,method=PUT,param=partNumber,path=/dst/e2e/cut.bin,skip=3"});
  const int64_t now = std::time(nullptr);
  std::map<std::string, std::string> data;
  for (const char* name : {"wrongsize.bin", "otherplan.bin", "stale.bin", "cut.bin"}) {
    data[name] = Pattern(kSize, static_cast<uint32_t>(std::string(name).size() * 7));
  }
  std::vector<TaskLine> tasks;
  for (const char* name : {"wrongsize.bin", "otherplan.bin", "stale.bin", "cut.bin"}) {
    tasks.push_back(FileTask(name, data[name]));
  }
  auto part = [&](const std::string& name, int64_t n, int64_t size) { return data[name].substr((n - 1) * size, size); };

  // Parts 1 to 10 of the right plan, part 4 one byte short: it is sent again with 11 to 21.
  std::map<int, std::string> fitting;
  for (int n = 1; n <= 10; ++n) fitting[n] = part("wrongsize.bin", n, B);
  fitting[4].pop_back();
  const std::string wrongId = Prepare("e2e/wrongsize.bin", fitting);
  // Parts cut at twice the block size: part 1 does not prove the plan, nothing is kept.
  std::map<int, std::string> doubled;
  for (int n = 1; n <= 3; ++n) doubled[n] = part("otherplan.bin", n, 2 * B);
  const std::string otherId = Prepare("e2e/otherplan.bin", doubled);
  // Not resumable: three days old (before the source), one day old, and one of another class.
  std::map<int, std::string> first = {{1, part("stale.bin", 1, B)}};
  const std::string oldId = Prepare("e2e/stale.bin", first);
  const std::string dayId = Prepare("e2e/stale.bin", first);
  const std::string coldId = Prepare("e2e/stale.bin", first, "COLD");
  ASSERT_TRUE(stack_->store().SetUploadInitiated(oldId, now - 3 * kDay));
  ASSERT_TRUE(stack_->store().SetUploadInitiated(dayId, now - kDay));
  const auto sentBefore = stack_->store().PartUploads();

  ASSERT_TRUE(stack_->StartFeeder(tasks, 3, 3).empty());
  const std::map<std::string, std::string> keys = {{"MultiMaxConcurrency", "1"},
                                                   {"RenewTaskInterval", "1"},
                                                   {"ShutdownTimeout", "1"},
                                                   {"StaleUploadAge", std::to_string(2 * kDay)}};
  ASSERT_TRUE(stack_->StartWorker(keys).empty());
  for (const char* name : {"wrongsize.bin", "otherplan.bin", "stale.bin"}) {
    auto status = WaitAccess(name);
    ASSERT_TRUE(status.has_value()) << name << stack_->WorkerLog();
    EXPECT_EQ(*status, "VEX_OK") << name;
    EXPECT_EQ(Md5Hex(stack_->store().Get("dst", std::string("e2e/") + name).value_or("")), Md5Hex(data[name]))
        << name;
  }
  const std::string cutId = WaitParts("e2e/cut.bin", 4);
  ASSERT_FALSE(cutId.empty());
  // Shutdown with the cut task still running: its upload stays for the next worker.
  stack_->worker().Signal(SIGTERM);
  ASSERT_TRUE(stack_->worker().WaitExit(std::chrono::seconds(40)).has_value());
  const std::string log = stack_->WorkerLog();
  auto counts = stack_->store().PartUploads();

  EXPECT_TRUE(Has(log, "resume multipart upload, key: e2e/wrongsize.bin, uploadId: " + wrongId +
                           ", parts kept: 9, parts sent: 12"))
      << log;
  EXPECT_EQ(counts[wrongId] - sentBefore.at(wrongId), 12u);

  EXPECT_FALSE(Has(log, "resume multipart upload, key: e2e/otherplan.bin"));
  EXPECT_TRUE(Has(log, "multipart upload " + otherId + " of e2e/otherplan.bin has no part 1 of " + std::to_string(B) +
                           " bytes, not resumed"))
      << log;
  EXPECT_EQ(counts[otherId], 3u);  // nothing more sent to it
  // Young, so not stale; superseded once the new upload built the object.
  EXPECT_TRUE(Has(log, "aborted superseded multipart upload, key: e2e/otherplan.bin, uploadId: " + otherId)) << log;
  EXPECT_TRUE(Uploads("e2e/otherplan.bin").empty());

  EXPECT_FALSE(Has(log, "resume multipart upload, key: e2e/stale.bin"));
  EXPECT_TRUE(Has(log, "aborted stale multipart upload, key: e2e/stale.bin, uploadId: " + oldId)) << log;
  // The day-old upload and the one of another class are not stale; they are superseded.
  EXPECT_FALSE(Has(log, "uploadId: " + dayId + ", initiated"));
  EXPECT_FALSE(Has(log, "uploadId: " + coldId + ", initiated"));
  for (const std::string& id : {dayId, coldId}) {
    EXPECT_TRUE(Has(log, "aborted superseded multipart upload, key: e2e/stale.bin, uploadId: " + id)) << log;
  }
  EXPECT_TRUE(Uploads("e2e/stale.bin").empty());

  EXPECT_TRUE(Has(log, "multipart upload left to be resumed, key: e2e/cut.bin, uploadId: " + cutId)) << log;
  ASSERT_EQ(Uploads("e2e/cut.bin").size(), 1u);

  // The next worker resumes the cut upload once the lease has run out.
  const uint64_t cutBefore = counts[cutId];
  ASSERT_TRUE(stack_->store().SetFaults(""));
  ASSERT_TRUE(stack_->StartWorker(keys, "", "log2").empty());
  auto results = stack_->WaitResults();
  ASSERT_EQ(results.size(), tasks.size()) << stack_->WorkerLog("log2");
  for (const auto& r : results) EXPECT_TRUE(r.succeeded) << r.TaskID << " " << r.error;
  EXPECT_EQ(Md5Hex(stack_->store().Get("dst", "e2e/cut.bin").value_or("")), Md5Hex(data["cut.bin"]));
  EXPECT_TRUE(Has(stack_->WorkerLog("log2"), "resume multipart upload, key: e2e/cut.bin, uploadId: " + cutId));
  const uint64_t cutKept = kParts - (stack_->store().PartUploads()[cutId] - cutBefore);
  EXPECT_GE(cutKept, 4u);
  EXPECT_TRUE(Uploads("e2e/cut.bin").empty());
}

// A worker killed before part 1 arrived leaves an upload that proves no plan: the next attempt
// passes it over and, once its own object is in place, aborts it. An attempt that fails leaves
// the uploads it passed over for the next one.
TEST_F(ResumeE2E, PassedOverUploadsAreAbortedOnlyOnceTheObjectIsInPlace) {
  Start({"mode=http400,method=POST,param=uploadId,path=/dst/e2e/fails.bin"});
  const std::string gap = Pattern(kSize, 61), fails = Pattern(kSize, 62);
  const std::string gapId = Prepare("e2e/gap.bin", {{2, gap.substr(B, B)}, {3, gap.substr(2 * B, B)}});
  const std::string failsId = Prepare("e2e/fails.bin", {{2, fails.substr(B, B)}, {3, fails.substr(2 * B, B)}});
  std::vector<TaskLine> tasks = {FileTask("gap.bin", gap), FileTask("fails.bin", fails)};
  ASSERT_TRUE(stack_->StartFeeder(tasks, 3, 3).empty());
  ASSERT_TRUE(stack_->StartWorker({{"MultiMaxConcurrency", "2"}, {"RenewTaskInterval", "1"}}).empty());
  auto results = stack_->WaitResults();
  ASSERT_EQ(results.size(), tasks.size()) << stack_->WorkerLog();
  const std::string log = stack_->WorkerLog();
  for (const auto& r : results) {
    EXPECT_EQ(r.succeeded, r.TaskID == "t-gap.bin") << r.TaskID << " " << r.error;
  }

  EXPECT_EQ(Md5Hex(stack_->store().Get("dst", "e2e/gap.bin").value_or("")), Md5Hex(gap));
  EXPECT_TRUE(Has(log, "multipart upload " + gapId + " of e2e/gap.bin has no part 1 of " + std::to_string(B) +
                           " bytes, not resumed"))
      << log;
  EXPECT_TRUE(Has(log, "aborted superseded multipart upload, key: e2e/gap.bin, uploadId: " + gapId)) << log;
  EXPECT_TRUE(Uploads("e2e/gap.bin").empty());

  EXPECT_FALSE(stack_->store().Get("dst", "e2e/fails.bin").has_value());
  EXPECT_FALSE(Has(log, "aborted superseded multipart upload, key: e2e/fails.bin")) << log;
  auto left = Uploads("e2e/fails.bin");
  ASSERT_EQ(left.size(), 1u);  // the attempt's own upload was aborted when it gave up
  EXPECT_EQ(left[0].UploadId, failsId);
}

// Resuming off: a fitting upload is ignored (a new upload sends every part), nothing old is
// aborted, and a shutdown aborts the upload of the task it cuts short.
TEST_F(ResumeE2E, ResumingOffStartsOverAndAbortsCutUploads) {
  Start({"mode=delay,ms=120000,method=PUT,param=partNumber,path=/dst/e2e/cut.bin,skip=3"});
  const std::string off = Pattern(kSize, 81), cut = Pattern(kSize, 82);
  std::vector<TaskLine> tasks = {FileTask("off.bin", off), FileTask("cut.bin", cut)};
  std::map<int, std::string> fitting;
  for (int n = 1; n <= 10; ++n) fitting[n] = off.substr((n - 1) * B, B);
  const std::string offId = Prepare("e2e/off.bin", fitting);
  ASSERT_TRUE(stack_->store().SetUploadInitiated(offId, std::time(nullptr) - 30 * kDay));

  ASSERT_TRUE(stack_->StartFeeder(tasks, 3, 3).empty());
  ASSERT_TRUE(stack_->StartWorker({{"MultiMaxConcurrency", "1"},
                                   {"ShutdownTimeout", "1"},
                                   {"ResumeMultipartUploads", "false"}})
                  .empty());
  auto status = WaitAccess("off.bin");
  ASSERT_TRUE(status.has_value()) << stack_->WorkerLog();
  EXPECT_EQ(*status, "VEX_OK");
  EXPECT_EQ(Md5Hex(stack_->store().Get("dst", "e2e/off.bin").value_or("")), Md5Hex(off));
  const std::string cutId = WaitParts("e2e/cut.bin", 4);
  ASSERT_FALSE(cutId.empty());
  stack_->worker().Signal(SIGTERM);
  ASSERT_TRUE(stack_->worker().WaitExit(std::chrono::seconds(40)).has_value());
  const std::string log = stack_->WorkerLog();

  EXPECT_FALSE(Has(log, "resume multipart upload"));
  EXPECT_TRUE(Has(log, "start a multipart file upload"));
  auto counts = stack_->store().PartUploads();
  uint64_t offNew = 0;
  for (const auto& [id, n] : counts) {
    if (id != offId && id != cutId) offNew += n;
  }
  EXPECT_EQ(offNew, static_cast<uint64_t>(kParts));
  EXPECT_EQ(counts[offId], 10u);
  auto offLeft = Uploads("e2e/off.bin");
  ASSERT_EQ(offLeft.size(), 1u);  // thirty days old, but resuming (and its clean-up) is off
  EXPECT_EQ(offLeft[0].UploadId, offId);

  EXPECT_TRUE(Has(log, "task cut short by shutdown, aborted multipart upload, key: e2e/cut.bin, uploadId: " + cutId))
      << log;
  EXPECT_TRUE(Uploads("e2e/cut.bin").empty());
}

}  // namespace resume_e2e_test
}  // namespace tidemark::e2e
