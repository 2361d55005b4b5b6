// Object migration (NewTask, Task::Run, single PUT and multipart upload) against the local VEX
// store as a real process on 127.0.0.1, with local files and VEX objects as sources.
#include "worker/migration_task.h"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "integration/worker/store_fixture.h"
#include "support/mini_http_server.h"
#include "util/http_date.h"
#include "util/md5_lanes.h"
#include "util/time_format.h"

namespace tidemark::worker {
namespace migration_task_test {

using worker_test::Pattern;
using worker_test::WriteFile;

constexpr int64_t kBlock = 64 * 1024;

class MigrationTaskTest : public ::testing::Test {
 protected:
  void StartStore(const std::vector<std::string>& faults = {}) {
    std::string err = store_.Start(dir_.path(), faults);
    ASSERT_TRUE(err.empty()) << err;
  }

  MigrationSettings Settings(int64_t maxRetry = 3, int64_t multi = 4) {
    MigrationSettings s;
    s.MaxRetry = maxRetry;
    s.BlockSize = kBlock;
    s.MultiMaxConcurrency = multi;
    return s;
  }

  // A file-to-VEX task for a local file of `data`.
  dispatch::TaskInfo FileTask(const std::string& name, const std::string& data, const std::string& object) {
    std::string path = dir_ / ("src/" + name);
    WriteFile(path, data);
    dispatch::TaskInfo t;
    t.SrcType = dispatch::MIGRATE_FROM_FILESYSTEM_TO_VEX;
    t.SrcObjectName = path;
    t.DstAk = worker_test::kAk;
    t.DstSk = worker_test::kSk;
    t.DstEndpoint = store_.endpoint();
    t.DstBucketName = "dst";
    t.DstObjectName = object;
    t.DstStorageClass = "STANDARD";
    t.ObjectSize = static_cast<int64_t>(data.size());
    t.TaskID = "task-" + name;
    return t;
  }

  dispatch::TaskInfo VexTask(const std::string& srcObject, const std::string& object, int64_t size) {
    dispatch::TaskInfo t;
    t.SrcType = dispatch::MIGRATE_FROM_VEX_TO_VEX;
    t.SrcAk = worker_test::kAk;
    t.SrcSk = worker_test::kSk;
    t.SrcEndpoint = store_.endpoint();
    t.SrcBucketName = "src";
    t.SrcObjectName = srcObject;
    t.DstAk = worker_test::kAk;
    t.DstSk = worker_test::kSk;
    t.DstEndpoint = store_.endpoint();
    t.DstBucketName = "dst";
    t.DstObjectName = object;
    t.DstStorageClass = "SAME_AS_SOURCE";
    t.ObjectSize = size;
    return t;
  }

  struct Run {
    bool skipped = false;
    std::optional<std::string> prepareErr;
    int32_t status = 0;
    std::string err;
    std::string uploadID;
    bool forceQuit = false;
  };

  Run RunTask(dispatch::TaskInfo& t, const MigrationSettings& s) {
    Run r;
    auto out = Task::NewTask(t, 42, s);
    r.skipped = out.skipped;
    if (out.err) r.prepareErr = out.err->text;
    if (!out.task) return r;
    auto* task = static_cast<Task*>(out.task.get());
    auto [status, err] = task->Run();
    r.status = status;
    r.err = err.ok() ? "" : err.error().text;
    r.uploadID = task->uploadID();
    r.forceQuit = task->forceQuit();
    return r;
  }

  // One case of a fault table: the store armed with `fault` alone and its statistics cleared,
  // then the file-to-store task of `data` (object and file named `object`).
  Run RunUnderFault(const std::string& fault, const std::string& object, const std::string& data,
                    const MigrationSettings& s) {
    EXPECT_TRUE(store_.SetFaults(fault));
    store_.ClearStats();
    auto t = FileTask(object, data, object);
    return RunTask(t, s);
  }

  // Store requests of the last run whose query holds `param` (e.g. "partNumber", "uploads").
  std::vector<nlohmann::json> Requests(const std::string& method, const std::string& param = "") {
    std::vector<nlohmann::json> out;
    auto stats = store_.Stats();
    for (const auto& r : stats["recent"]) {
      if (r["method"] != method) continue;
      if (!param.empty() && r["query"].get<std::string>().find(param) == std::string::npos) continue;
      out.push_back(r);
    }
    return out;
  }

  worker_test::TempDir dir_;
  worker_test::Store store_;
};

TEST_F(MigrationTaskTest, ObjectsArriveByteIdenticalAcrossSizes) {
  StartStore();
  struct Case {
    const char* name;
    size_t size;
    bool multipart;
  } cases[] = {
      {"zero", 0, false},
      {"small", 1000, false},
      {"exactly-block", kBlock, false},
      {"block-plus-one", kBlock + 1, true},
      {"many-parts", 17 * kBlock + 123, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = Pattern(c.size, static_cast<uint32_t>(c.size) + 7);
    auto t = FileTask(c.name, data, std::string("dir/") + c.name);
    store_.ClearStats();
    Run r = RunTask(t, Settings());
    ASSERT_FALSE(r.prepareErr) << *r.prepareErr;
    EXPECT_EQ(r.status, VEX_OK) << r.err;
    EXPECT_EQ(r.err, "");
    auto got = store_.Get("dst", std::string("dir/") + c.name);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(worker_test::Md5Hex(*got), worker_test::Md5Hex(data));
    EXPECT_EQ(Requests("POST", "uploads").size(), c.multipart ? 1u : 0u);
    if (c.multipart) {
      size_t parts = (c.size + kBlock - 1) / kBlock;
      EXPECT_EQ(Requests("PUT", "partNumber").size(), parts);
    }
  }
}

// Whole objects of a mebibyte and more read by several task threads at once hash their MD5s
// together in the worker's group (file and VEX sources alike); every object arrives intact, its
// Content-Md5 accepted by the store, and smaller objects stay out of the group.
TEST_F(MigrationTaskTest, WholeObjectsReadTogetherShareMd5Lanes) {
  StartStore();
  util::Md5LaneGroup lanes;
  MigrationSettings s = Settings();
  s.BlockSize = 8 << 20;  // every object below is one PUT
  s.wholeObjectLanes = &lanes;
  const int n = 6;
  std::vector<std::string> data(n);
  std::vector<dispatch::TaskInfo> tasks(n);
  for (int i = 0; i < n; ++i) {
    data[i] = Pattern((3 << 20) + 4099 * static_cast<size_t>(i), static_cast<uint32_t>(i) + 91);
    if (i % 2 == 0) {
      tasks[i] = FileTask("whole-" + std::to_string(i), data[i], "whole/" + std::to_string(i));
    } else {
      ASSERT_TRUE(store_.Put("src", "whole-src/" + std::to_string(i), data[i]));
      tasks[i] = VexTask("whole-src/" + std::to_string(i), "whole/" + std::to_string(i),
                         static_cast<int64_t>(data[i].size()));
    }
  }
  std::vector<Run> runs(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { runs[i] = RunTask(tasks[i], s); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(runs[i].prepareErr) << *runs[i].prepareErr;
    EXPECT_EQ(runs[i].status, VEX_OK) << runs[i].err;
    auto got = store_.Get("dst", "whole/" + std::to_string(i));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(worker_test::Md5Hex(*got), worker_test::Md5Hex(data[i]));
  }
  // Every body went through the group in pieces of 256 KiB to 512 KiB (a network read may carry
  // a piece past 256 KiB), the last one at least 64 KiB: 6 to 13 pieces for 3 MiB.
  const auto counts = lanes.counts();
  EXPECT_GE(counts.shared + counts.alone, static_cast<uint64_t>(n * 6));
  EXPECT_LE(counts.shared + counts.alone, static_cast<uint64_t>(n * 13));

  std::string small = Pattern(kWholeObjectLaneMinimum - 1, 5);
  auto smallTask = FileTask("whole-small", small, "whole/small");
  Run r = RunTask(smallTask, s);
  EXPECT_EQ(r.status, VEX_OK) << r.err;
  auto after = lanes.counts();
  EXPECT_EQ(after.shared + after.alone, counts.shared + counts.alone);  // not through the group
  auto atMinimum = FileTask("whole-min", Pattern(kWholeObjectLaneMinimum, 6), "whole/min");
  r = RunTask(atMinimum, s);
  EXPECT_EQ(r.status, VEX_OK) << r.err;
  after = lanes.counts();
  EXPECT_EQ(after.shared + after.alone, counts.shared + counts.alone + 4);  // 4 pieces, alone
}

TEST_F(MigrationTaskTest, VexToVexKeepsStorageClassRulesAndSizes) {
  StartStore();
  std::string data = Pattern(3 * kBlock + 5, 3);
  ASSERT_TRUE(store_.Put("src", "a/b.bin", data));
  struct Case {
    const char* dstClass;
    const char* bucketClass;
    int32_t status;
    const char* storedClass;  // when copied
    const char* err;
  } cases[] = {
      {"COLD", "", VEX_OK, "COLD", ""},
      {"SAME_AS_SOURCE", "", VEX_OK, "STANDARD", ""},
      {"SAME_AS_SOURCE", "MAZ_STANDARD", VEX_OK, "MAZ_STANDARD", ""},
      {"", "", DESTINATION_STORAGE_CLASS_ERROR, nullptr, "the destination storageClass:  not supported"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dstClass);
    std::string object = "copy-" + std::to_string(i++);
    auto t = VexTask("a/b.bin", object, 1);  // the VEX source records the size it finds
    t.DstStorageClass = c.dstClass;
    t.DstBucketStorageClass = c.bucketClass;
    store_.ClearStats();
    Run r = RunTask(t, Settings());
    ASSERT_FALSE(r.prepareErr) << *r.prepareErr;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    auto meta = store_.Head("dst", object);
    if (c.storedClass) {
      ASSERT_TRUE(meta.has_value());
      EXPECT_EQ(meta->StorageClass, c.storedClass);
      EXPECT_EQ(worker_test::Md5Hex(store_.Get("dst", object).value_or("")), worker_test::Md5Hex(data));
    } else {
      EXPECT_FALSE(meta.has_value());
      EXPECT_TRUE(r.forceQuit);
      EXPECT_TRUE(Requests("PUT").empty());
    }
  }
}

TEST_F(MigrationTaskTest, StrategiesDecideAgainstTheDestination) {
  StartStore();
  const std::string fresh = Pattern(500, 11);
  const std::string old = "old destination bytes";
  const time_t now = std::time(nullptr);
  struct Case {
    const char* name;
    int32_t strategy;
    bool dstExists;
    time_t srcMtime;  // 0: leave as written
    bool wantSkipped;
    bool wantCopied;
    // When set, the source time is the destination's last-modified time plus this.
    std::optional<int> srcAfterDst = std::nullopt;
  } cases[] = {
      {"force-overwrite", STRATEGY_FORCE_OVERWRITE, true, 0, false, true},
      {"keep-destination-existing", STRATEGY_KEEP_DESTINATION, true, 0, true, false},
      {"keep-destination-absent", STRATEGY_KEEP_DESTINATION, false, 0, false, true},
      {"keep-newer-destination-newer", STRATEGY_KEEP_NEWER, true, now - 86400, false, false},
      {"keep-newer-source-newer", STRATEGY_KEEP_NEWER, true, now + 86400, false, true},
      {"keep-newer-absent", STRATEGY_KEEP_NEWER, false, now - 86400, false, true},
      {"keep-newer-equal-times", STRATEGY_KEEP_NEWER, true, 0, false, false, 0},
      {"keep-newer-destination-one-second-older", STRATEGY_KEEP_NEWER, true, 0, false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string object = std::string("strategy/") + c.name;
    if (c.dstExists) {
      ASSERT_TRUE(store_.Put("dst", object, old));
    }
    auto t = FileTask(c.name, fresh, object);
    t.Strategy = c.strategy;
    time_t srcMtime = c.srcMtime;
    if (c.srcAfterDst) {
      auto meta = store_.Head("dst", object);
      ASSERT_TRUE(meta.has_value());
      auto dstTime = util::parseGMTToUnix(meta->LastModified);
      ASSERT_TRUE(dstTime.ok()) << meta->LastModified;
      srcMtime = static_cast<time_t>(*dstTime + *c.srcAfterDst);
    }
    if (srcMtime != 0) {
      struct utimbuf times {srcMtime, srcMtime};
      ASSERT_EQ(::utime(t.SrcObjectName.c_str(), &times), 0);
    }
    Run r = RunTask(t, Settings());
    ASSERT_FALSE(r.prepareErr) << *r.prepareErr;
    EXPECT_EQ(r.skipped, c.wantSkipped);
    if (!c.wantSkipped) {
      EXPECT_EQ(r.status, VEX_OK) << r.err;
    }
    auto got = store_.Get("dst", object);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.wantCopied ? fresh : old);
  }
}

TEST_F(MigrationTaskTest, UnreachableDestinationCountsAsAbsentForKeepDestination) {
  // The existence check fails with server errors (the client core's retries included), so the
  // object is copied although the destination holds one.
  StartStore({"mode=500,count=4,method=HEAD,path=/dst/unreachable"});
  ASSERT_TRUE(store_.Put("dst", "unreachable", "old"));
  auto t = FileTask("unreachable", "new bytes", "unreachable");
  t.Strategy = STRATEGY_KEEP_DESTINATION;
  Run r = RunTask(t, Settings());
  ASSERT_FALSE(r.prepareErr) << *r.prepareErr;
  EXPECT_FALSE(r.skipped);
  EXPECT_EQ(r.status, VEX_OK) << r.err;
  EXPECT_EQ(store_.Get("dst", "unreachable").value_or(""), "new bytes");
}

TEST_F(MigrationTaskTest, SizeChangedSinceListingFailsAtOnce) {
  StartStore();
  struct Case {
    const char* name;
    size_t onDisk;
    int64_t listed;
  } cases[] = {
      {"grew-multipart", 2 * kBlock + 10, 2 * kBlock},
      {"shrank-single", 100, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = FileTask(c.name, Pattern(c.onDisk, 5), c.name);
    t.ObjectSize = c.listed;
    store_.ClearStats();
    Run r = RunTask(t, Settings(3));
    EXPECT_EQ(r.status, CONTENT_LENGTH_NOT_EQUAL);
    EXPECT_EQ(r.err, "the source object information does not match, it may has changed");
    EXPECT_TRUE(r.forceQuit);
    EXPECT_FALSE(store_.Head("dst", c.name).has_value());
    EXPECT_TRUE(Requests("PUT").empty());
    EXPECT_TRUE(Requests("POST").empty());
  }
}

TEST_F(MigrationTaskTest, FolderMarkerIsOneEmptyPut) {
  StartStore();
  dispatch::TaskInfo t = VexTask("dir/", "dir/", 0);
  store_.ClearStats();
  Run r = RunTask(t, Settings());
  ASSERT_FALSE(r.prepareErr) << *r.prepareErr;
  EXPECT_EQ(r.status, VEX_OK);
  EXPECT_EQ(Requests("PUT").size(), 1u);
  EXPECT_TRUE(Requests("HEAD").empty());  // no source look-up and no size check for a folder
  auto meta = store_.Head("dst", "dir/");
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->ContentLength, 0);

  dispatch::TaskInfo sized = VexTask("dir2/", "dir2/", 5);
  Run bad = RunTask(sized, Settings());
  ASSERT_TRUE(bad.prepareErr.has_value());
  EXPECT_EQ(*bad.prepareErr, "the source object information does not match, it may has changed");
}

TEST_F(MigrationTaskTest, FailedPartIsResumedUnderTheSameUploadID) {
  // Part 2's upload fails on every try of the first attempt (the client core's retries included);
  // the second attempt uploads only part 2 and completes with the parts in order.
  StartStore({"mode=500,count=4,method=PUT,param=partNumber,skip=1"});
  std::string data = Pattern(3 * kBlock + 1, 21);
  auto t = FileTask("resume", data, "resume.bin");
  Run r = RunTask(t, Settings(3, 1));
  EXPECT_EQ(r.status, VEX_OK) << r.err;
  EXPECT_EQ(worker_test::Md5Hex(store_.Get("dst", "resume.bin").value_or("")), worker_test::Md5Hex(data));
  EXPECT_EQ(Requests("POST", "uploads").size(), 1u);  // one initiation for both attempts
  auto parts = Requests("PUT", "partNumber");
  std::map<std::string, int> okByPart;
  for (const auto& p : parts) {
    std::string q = p["query"];
    EXPECT_NE(q.find("uploadId=" + r.uploadID), std::string::npos) << q;
    if (p["status"] == 200) okByPart[q.substr(q.find("partNumber="), 12)]++;
  }
  EXPECT_EQ(okByPart.size(), 4u);
  for (const auto& [part, n] : okByPart) EXPECT_EQ(n, 1) << part;  // nothing uploaded twice
  EXPECT_TRUE(Requests("DELETE").empty());
}

TEST_F(MigrationTaskTest, AnUploadStartedByAnUnansweredInitiationIsNotLeftBehind) {
  // The store starts the first upload but its reply is cut short, so the task never learns its
  // ID; the source was written just now, so nothing could take it over later either.
  // (skip=1: the first initiation is the test's own, below.)
  StartStore({"mode=truncate,count=1,skip=1,method=POST,param=uploads"});
  // An older upload of the same key, from before the task, is not the task's to remove.
  kvo::vex::InitiateMultipartUploadArgs args;
  auto older = store_.client().InitiateMultipartUpload("dst", "lostinit.bin", "", &args);
  ASSERT_TRUE(older.ok());
  ASSERT_TRUE(store_.SetUploadInitiated(older->UploadId, util::NowUTCSeconds() - 3600));
  std::string data = Pattern(2 * kBlock + 5, 31);
  auto t = FileTask("lostinit", data, "lostinit.bin");
  Run r = RunTask(t, Settings(3));
  EXPECT_EQ(r.status, VEX_OK) << r.err;
  EXPECT_EQ(worker_test::Md5Hex(store_.Get("dst", "lostinit.bin").value_or("")), worker_test::Md5Hex(data));
  EXPECT_EQ(Requests("POST", "uploads").size(), 3u);  // the older one and the task's two
  auto left = store_.client().ListAllMultipartUploads("dst", "lostinit.bin");
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].UploadId, older->UploadId);
  auto aborts = Requests("DELETE", "uploadId");
  ASSERT_EQ(aborts.size(), 1u);
  const std::string q = aborts[0]["query"];
  EXPECT_EQ(q.find(r.uploadID), std::string::npos) << q;
  EXPECT_EQ(q.find(older->UploadId), std::string::npos) << q;
}

TEST_F(MigrationTaskTest, CompletionRefusedByTheStoreAbortsTheUpload) {
  StartStore({"mode=status,status=400,code=InvalidPart,method=POST,param=uploadId"});
  auto t = FileTask("refused", Pattern(2 * kBlock + 3, 8), "refused.bin");
  Run r = RunTask(t, Settings(3));
  EXPECT_EQ(r.status, VEX_COMPLETE_MULTIPART_UPLOAD_ERROR);
  EXPECT_EQ(r.err.rfind("Destnation error, Message: Code: InvalidPart, Message: ", 0), 0u) << r.err;
  EXPECT_TRUE(r.forceQuit);
  EXPECT_EQ(Requests("POST", "uploadId").size(), 1u);  // no second attempt
  auto aborts = Requests("DELETE", "uploadId");
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_NE(aborts[0]["query"].get<std::string>().find(r.uploadID), std::string::npos);
  EXPECT_FALSE(store_.Head("dst", "refused.bin").has_value());
}

TEST_F(MigrationTaskTest, FailingAbortReplacesTheErrorText) {
  StartStore({"mode=status,status=400,code=InvalidPart,method=POST,param=uploadId",
              "mode=status,status=403,code=AccessDenied,method=DELETE"});
  auto t = FileTask("abortfails", Pattern(2 * kBlock + 3, 9), "abortfails.bin");
  Run r = RunTask(t, Settings(3));
  EXPECT_EQ(r.status, VEX_COMPLETE_MULTIPART_UPLOAD_ERROR);
  EXPECT_NE(r.err.find("AccessDenied"), std::string::npos) << r.err;
}

TEST_F(MigrationTaskTest, AnUploadFoundGoneCountsAsDoneOnlyWhenTheObjectIsThere) {
  StartStore();
  struct Case {
    const char* object;
    const char* fault;
    int32_t wantStatus;
    bool wantObject;
    size_t completions;
    const char* wantError;
  } cases[] = {
      // The upload completes, its check fails once; the next attempt completes it again and
      // finds it gone, but the object is in place with the right size.
      {"done-check-failed-once.bin", "mode=status,status=404,body=empty,count=1,method=HEAD,path=/dst/done-check",
       VEX_OK, true, 2, ""},
      // Another completion of the same upload crossed this one: the store finished the object and
      // answered InvalidPart; the upload is gone and the object there.
      {"crossed-completion.bin",
       "mode=status,status=400,code=InvalidPart,after=1,count=1,method=POST,param=uploadId,path=/dst/crossed",
       VEX_OK, true, 1, ""},
      // InvalidPart while the upload is still there: a real failure, the object never appears.
      {"invalid-part.bin", "mode=status,status=400,code=InvalidPart,method=POST,param=uploadId,path=/dst/invalid-part",
       VEX_COMPLETE_MULTIPART_UPLOAD_ERROR, false, 0, "InvalidPart"},
      // Gone without an object: still a failure.
      {"gone-no-object.bin", "mode=status,status=404,code=NoSuchUpload,method=POST,param=uploadId,path=/dst/gone",
       VEX_COMPLETE_MULTIPART_UPLOAD_ERROR, false, 0, "NoSuchUpload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    const std::string data = Pattern(2 * kBlock + 3, 31);
    Run r = RunUnderFault(c.fault, c.object, data, Settings(3));
    EXPECT_EQ(r.status, c.wantStatus) << r.err;
    auto got = store_.Get("dst", c.object);
    EXPECT_EQ(got.has_value(), c.wantObject);
    if (c.wantObject) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(worker_test::Md5Hex(got.value_or("")), worker_test::Md5Hex(data));
      EXPECT_EQ(Requests("POST", "uploadId").size(), c.completions);  // then found gone
      EXPECT_TRUE(Requests("DELETE").empty());                        // nothing to abort
    } else {
      EXPECT_NE(r.err.find(c.wantError), std::string::npos) << r.err;
    }
  }
}

TEST_F(MigrationTaskTest, FailedDestinationCheckIsRetriedAndReported) {
  StartStore();
  struct Case {
    const char* object;
    const char* fault;
  } cases[] = {
      {"check-head-500", "mode=500,method=HEAD,path=/dst/check-head-500"},
      {"check-head-404", "mode=status,status=404,body=empty,method=HEAD,path=/dst/check-head-404"},
      // The store answers, with a size that is not the source's.
      {"check-size-differs", "mode=status,status=200,body=empty,method=HEAD,path=/dst/check-size-differs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    Run r = RunUnderFault(c.fault, c.object, Pattern(1000, 41), Settings(2));
    EXPECT_EQ(r.status, VEX_CHECK_OBJECT_ERROR);
    EXPECT_EQ(r.err, "destination object check failed");
    EXPECT_EQ(Requests("PUT").size(), 2u);  // the check failure spent an attempt and was retried
  }
}

TEST_F(MigrationTaskTest, PartTagThatIsNotUtf8FailsThePartNotTheProcess) {
  StartStore();  // FileTask names it; the task below goes to the scripted one instead
  // A scripted store: every part 1 comes back with a tag that is not UTF-8.
  testsupport::MiniHttpServer store([](const testsupport::MiniRequest& r) {
    testsupport::MiniReply rep;
    if (r.method == "POST" && r.query.find("uploads") != std::string::npos) {
      rep.body = R"({"bucket":"dst","key":"bad-tag.bin","uploadId":"up-1"})";
    } else if (r.method == "PUT" && r.query.find("partNumber=1") != std::string::npos) {
      rep.headers = {{"ETag", "\"\xff\xfe" "ab\""}};
    } else if (r.method == "PUT") {
      rep.headers = {{"ETag", "\"good\""}};
    } else if (r.method == "DELETE") {
      rep.status = 204;
      rep.reason = "No Content";
    }
    return rep;
  });
  auto t = FileTask("bad-tag", Pattern(2 * kBlock + 3, 51), "bad-tag.bin");
  t.DstEndpoint = store.address();
  Run r = RunTask(t, Settings(2));
  EXPECT_EQ(r.status, VEX_MULTIPART_UPLOAD_ERROR);
  EXPECT_EQ(r.err, "migration task timeout");
  int completions = 0, aborts = 0, part1 = 0;
  for (const auto& q : store.requests()) {
    if (q.method == "POST" && q.query.find("uploadId") != std::string::npos) ++completions;
    if (q.method == "DELETE") ++aborts;
    if (q.method == "PUT" && q.query.find("partNumber=1") != std::string::npos) ++part1;
  }
  EXPECT_EQ(completions, 0);  // never completed with a part that has no usable tag
  EXPECT_EQ(part1, 2);        // one try per attempt
  EXPECT_EQ(aborts, 1);
}

TEST_F(MigrationTaskTest, ResetConnectionsAreRetriedThenReported) {
  // Every PUT is reset: each attempt's client-side failure leaves further attempts.
  StartStore({"mode=reset,method=PUT"});
  auto t = FileTask("reset", Pattern(1000, 4), "reset.bin");
  Run r = RunTask(t, Settings(2));
  EXPECT_EQ(r.status, VEX_PUT_OBJECT_ERROR);
  EXPECT_EQ(r.err.rfind("Destnation error, Message: message: ", 0), 0u) << r.err;
  EXPECT_FALSE(r.forceQuit);
  // Two attempts, each with the client core's own retries.
  EXPECT_GT(Requests("PUT").size(), 2u);
}

TEST_F(MigrationTaskTest, ServiceErrorOnPutIsNotRetried) {
  StartStore({"mode=status,status=403,code=AccessDenied,method=PUT"});
  auto t = FileTask("denied", Pattern(1000, 4), "denied.bin");
  Run r = RunTask(t, Settings(3));
  EXPECT_EQ(r.status, VEX_PUT_OBJECT_ERROR);
  EXPECT_EQ(r.err.rfind("Destnation error, Message: Code: AccessDenied, Message: ", 0), 0u) << r.err;
  EXPECT_TRUE(r.forceQuit);
  EXPECT_EQ(Requests("PUT").size(), 1u);
}

TEST_F(MigrationTaskTest, DestinationKindDecidesTheMigrator) {
  StartStore();
  ASSERT_TRUE(store_.Put("src", "disk/x.bin", "to the local disk"));
  // A store-to-store type aimed at the local disk is migrated as a download.
  auto t = VexTask("disk/x.bin", "", 0);
  t.DstEndpoint = "filesystem";
  t.DstPrefix = dir_ / "down";
  t.DstObjectName = dir_ / "down/disk/x.bin";
  Run r = RunTask(t, Settings());
  ASSERT_FALSE(r.prepareErr) << *r.prepareErr;
  EXPECT_EQ(r.status, VEX_OK) << r.err;
  EXPECT_EQ(t.SrcType, dispatch::MIGRATE_FROM_VEX_TO_FILESYSTEM);
  EXPECT_EQ(worker_test::ReadFile(dir_ / "down/disk/x.bin"), "to the local disk");

  // A local-disk type aimed at the store has no migrator: refused before anything is opened.
  auto f = FileTask("fs-to-store", "abc", "fs-to-store");
  f.SrcType = dispatch::MIGRATE_FROM_FILESYSTEM_TO_FILESYSTEM;
  Run bad = RunTask(f, Settings());
  ASSERT_TRUE(bad.prepareErr.has_value());
  EXPECT_EQ(*bad.prepareErr, "taskType: 15 not suppost destination endpoint: " + store_.endpoint());
}

TEST_F(MigrationTaskTest, ZeroAttemptsMakeNoRequest) {
  StartStore();
  auto t = FileTask("noattempt", "abc", "noattempt");
  store_.ClearStats();
  Run r = RunTask(t, Settings(0));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "no migration attempt was made: MigrateMaxRetryTimes is 0");
  EXPECT_EQ(RetCodeOf(r.status), -1);  // still a failed attempt for the task service
  EXPECT_TRUE(Requests("PUT").empty());
}

}  // namespace migration_task_test
}  // namespace tidemark::worker
