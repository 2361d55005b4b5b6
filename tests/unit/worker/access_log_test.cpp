// The access-log line: field order, names looked up by code, values written as they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "dispatch/task.h"
#include "log/log.h"
#include "unit/log/log_test_util.h"
#include "worker/access_log.h"
#include "worker/worker_error_code.h"

namespace tidemark::worker {
namespace {

// A task whose field values are nearly all different, so that a value printed under the wrong key
// shows. The names contain spaces, and the credentials are texts that can be searched for in the
// output.
dispatch::TaskInfo SampleTask() {
  dispatch::TaskInfo t;
  t.RequestID = "req-1";
  t.MigTaskInfoID = "mig-7";
  // Distinct from MigTaskInfoID, because the taskid field of the line prints that one and this one
  // must not appear.
  t.TaskID = "transfer-id-not-printed";
  t.SrcType = 15;
  t.ObjectSize = 1234;
  t.SrcBucketName = "sb";
  t.SrcObjectName = "dir/a b.txt";
  t.SrcEndpoint = "se";
  t.SrcRegion = "sr";
  t.SrcStorageClass = "STANDARD";
  t.DstBucketName = "db";
  t.DstObjectName = "/data/dir/a b.txt";
  t.DstPrefix = "/data";
  t.DstEndpoint = "FILESYSTEM";
  t.DstStorageClass = "IA";
  t.DstACL = "private";
  t.Strategy = 1;
  t.EncryptionType = 2;
  t.SrcAk = "AKSECRETVALUE";
  t.SrcSk = "SKSECRETVALUE";
  t.DstSk = "DSTSKSECRET";
  return t;
}

TEST(AccessLogTest, FullLineInOrder) {
  // The log id is above 2147483647, so handling it as a signed 32-bit number would change the
  // printed digits.
  const std::string line = formatAccessLog(4000000000u, SampleTask(), VEX_OK, 37, kTextSuccess, true);
  EXPECT_EQ(line,
            "request_id=req-1 logid=4000000000 taskid=mig-7 task_type=MIGRATE_FROM_FILESYSTEM_TO_FILESYSTEM "
            "status=VEX_OK cost_time=37 object_size=1234 src_bucket=sb src_object=dir/a b.txt src_endpoint=se "
            "src_region=sr src_storage_class=STANDARD dst_bucket=db dst_object=/data/dir/a b.txt dst_prefix=/data "
            "dst_endpoint=FILESYSTEM dst_storage_class=IA dst_acl=private strategy=KEEP_DESTINATION "
            "encryption_type=2 skipped=true err_msg=success");
  for (const char* secret : {"AKSECRETVALUE", "SKSECRETVALUE", "DSTSKSECRET", "transfer-id-not-printed"})
    EXPECT_EQ(line.find(secret), std::string::npos) << secret;
}

// A code without a name leaves its value empty but keeps the key, so the fields stay in place:
// source types 0 and 99, strategy 9 and status 0 do this. The spaces inside the wanted pieces fix
// where a value begins and ends.
TEST(AccessLogTest, NamesAndValues) {
  struct Case {
    int32_t srcType;
    int32_t strategy;
    int32_t status;
    int64_t size;
    std::string errMsg;
    bool skipped;
    std::vector<std::string> want;
  } cases[] = {
      {8, 0, INIT_TASK_INSTANCE_ERROR, 0, kTextDecryptFailed, false,
       {"task_type=MIGRATE_FROM_VEX_TO_VEX ", "status=INIT_TASK_INSTANCE_ERROR ", "strategy=FORCE_OVERWRITE ",
        "skipped=false ", " err_msg=ak/sk decrypt failed"}},
      // a restore in progress has no status name
      {2, 2, WORKER_STATUS_RESEND, 10, "restoring", false,
       {"task_type=MIGRATE_FROM_OSS_TO_VEX ", " status= cost_time=", "strategy=KEEP_NEWER "}},
      {0, 9, 0, -1, "", false, {" task_type= status= ", " object_size=-1 ", " strategy= encryption_type=", "err_msg="}},
      {99, 1, CONTENT_LENGTH_NOT_EQUAL, 5, "size 100%", false,
       {" task_type= status=CONTENT_LENGTH_NOT_EQUAL ", " err_msg=size 100%"}},
  };
  for (const auto& c : cases) {
    dispatch::TaskInfo t = SampleTask();
    t.SrcType = c.srcType;
    t.Strategy = c.strategy;
    t.ObjectSize = c.size;
    const std::string line = formatAccessLog(9, t, c.status, 0, c.errMsg, c.skipped);
    for (const auto& w : c.want) EXPECT_NE(line.find(w), std::string::npos) << "want " << w << " in " << line;
    // The 9 is the length of " err_msg=". The message must be the very end of the line, where its
    // own spaces cannot be confused with the next field.
    EXPECT_EQ(line.substr(line.size() - c.errMsg.size() - 9), " err_msg=" + c.errMsg);
  }
}

// A worker log package writing into a scratch directory (main file at level ERROR).
struct WorkerFiles {
  // Declared before pkg, so the directory exists before the package is set up in it and outlives
  // the package.
  log::testing::TempDir dir;
  log::Package pkg{log::Flavor::Worker};
  bool Init() { return pkg.Init("worker", "ERROR", dir.str(), false, "H", 0).ok(); }
  // Access lines go to worker.log and the main log to worker.log.wf, so each channel can be
  // checked alone.
  std::string Access() { return log::testing::ReadFile(dir.path() / "worker.log"); }
  std::string Main() { return log::testing::ReadFile(dir.path() / "worker.log.wf"); }
};

TEST(AccessLogTest, WrittenThroughAccessChannel) {
  WorkerFiles files;
  ASSERT_TRUE(files.Init());
  dispatch::TaskInfo t = SampleTask();
  // The name looks like printf directives. It must come out unchanged, which would fail if the
  // finished line were used as a format string.
  t.SrcObjectName = "100%d %s name";
  // A start 250 ms in the past gives a known lower bound for the cost without sleeping.
  const auto start = std::chrono::steady_clock::now() - std::chrono::milliseconds(250);
  printAccessLog(files.pkg.accessLogger(), 77, t, VEX_OK, start, kTextSuccess, false);
  // The files are read only after Close, so the checks do not depend on when the loggers write.
  files.pkg.Close();
  const std::string text = files.Access();
  std::smatch m;
  // regex_match must cover the whole text, and a dot does not match a newline, so this also proves
  // that exactly one line was written.
  ASSERT_TRUE(std::regex_match(text, m,
                               std::regex(R"(\[NOTICE\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d request_id=req-1 logid=77 )"
                                          R"(.* cost_time=(\d+) .* src_object=100%d %s name .* err_msg=success\n)")))
      << text;
  // Only the lower bound is checked, since a slow machine can add time.
  EXPECT_GE(std::stoll(m[1].str()), 250);
  // The level of the main file does not filter the access channel, and nothing went there.
  EXPECT_EQ(files.Main(), "");
}

TEST(AccessLogTest, ControlCharactersInValuesCannotForgeLines) {
  WorkerFiles files;
  ASSERT_TRUE(files.Init());
  dispatch::TaskInfo t = SampleTask();
  // After the newline comes what looks like the start of a genuine access line. Written raw, it
  // would read as a second request.
  t.SrcObjectName = "a\n[NOTICE] 2024-01-01 00:00:00 request_id=forged\r\x01\x7f\tz";
  printAccessLog(files.pkg.accessLogger(), 78, t, VEX_OK, std::chrono::steady_clock::now(), "bad\nthing", false);
  // The main log gets the same check, with the newline arriving through a %s argument.
  files.pkg.logger().Error("[logid:%d] object %s gone", 78, "x\ny");
  files.pkg.Close();
  const std::string access = files.Access();
  // The one newline left is the one that ends the line.
  EXPECT_EQ(std::count(access.begin(), access.end(), '\n'), 1) << access;
  // In the raw string \n and \x01 are visible characters, as the log must show them. The tab
  // stands in an ordinary literal because it is expected unescaped.
  EXPECT_NE(access.find(R"(src_object=a\n[NOTICE] 2024-01-01 00:00:00 request_id=forged\r\x01\x7f)" "\tz "),
            std::string::npos)
      << access;
  EXPECT_NE(access.find(R"(err_msg=bad\nthing)"), std::string::npos) << access;
  const std::string wf = files.Main();
  EXPECT_EQ(std::count(wf.begin(), wf.end(), '\n'), 1) << wf;
  EXPECT_NE(wf.find(R"([logid:78] object x\ny gone)"), std::string::npos) << wf;
}

}  // namespace
}  // namespace tidemark::worker
