/*
 * Drives an AgentGenerator through the life of a migration task: registration fills the task
 * table, list lines become transfer tasks, these go to the task manager, finished ones move the
 * checkpoint, and reports and list answers keep the control plane and the records in step. Apart
 * from two tests that start a thread, the steps are called one by one, so the record can be
 * inspected between them. Each task record keeps its transfer tasks in two queues: LocalTaskBuffer
 * for those still to hand over, and HasDoneTask for those the checkpoint has yet to pass.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <set>

#include "agent/list_file.h"
#include "generator_fixture.h"

namespace tidemark::agent {
namespace {

using testing::NewTaskManager;
using testing::Rig;
using testing::ScriptedControlPlane;
using testing::TempDir;
using testing::TestSettings;

// extra goes behind the built-in keys and must start with a comma. Where it names a key again, the
// tests rely on the later value winning, as with "runningStatus":1 in a list answer. Nothing is
// escaped, so the arguments must fit inside a JSON string.
std::string Item(const std::string& id, const std::string& extra = "") {
  return R"({"taskId":")" + id + R"(","name":"n-)" + id +
         R"(","runningStatus":2,"srcProvider":"VEX","srcBucket":"sb","dstBucket":"db","dailyStartTime":0,)"
         R"("dailyEndTime":1440,"totalCount":3,"listFileSliceUrl":"http://h/slice_)" +
         id + R"(?x=1")" + extra + "}";
}

// items is a comma-separated run of Item() objects, or empty. message is inserted unescaped.
std::string Init(int status, const std::string& items, const std::string& message = "") {
  return R"({"statusCode":)" + std::to_string(status) + R"(,"message":")" + message +
         R"(","agentToken":"tok-1","result":[)" + items + "]}";
}

// Status 3 counts as success: the agent is registered and holds a token, it just has no work yet.
TEST(Generator, RegistrationWithNoTasksSucceedsAndKeepsTheToken) {
  Rig rig;
  rig.cp.Answer("initialization", Init(3, ""));
  ASSERT_TRUE(rig.gen->init(&rig.http).ok());
  EXPECT_EQ(rig.gen->taskCount(), 0u);
  EXPECT_EQ(rig.gen->agentToken(), "tok-1");
  auto reqs = rig.cp.Requests("initialization");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"taskIdList":[]})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json;charset=utf-8");
  EXPECT_NE(reqs[0].Header("Authorization").find("kvo-auth-v1/AKTEST/"), std::string::npos);
}

// The percent sign shows that the message is not run through a formatter, and the error has no
// prefix, unlike those for reports and list answers.
TEST(Generator, RegistrationRefusedGivesTheMessageVerbatim) {
  Rig rig;
  rig.cp.Answer("initialization", Init(2, "", "no tasks for 100% of users"));
  Status st = rig.gen->init(&rig.http);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "no tasks for 100% of users");
}

TEST(Generator, RegistrationFillsTheTableAndTellsTheTaskManager) {
  Rig rig;
  rig.cp.Answer("initialization", Init(1, Item("t1") + "," + Item("t2")));
  ASSERT_TRUE(rig.gen->init(&rig.http).ok());
  EXPECT_EQ(rig.gen->taskCount(), 2u);
  // A transfer task of a registered migration is handed out; one of another is finished as deleted.
  for (const char* mig : {"t1", "other"}) {
    auto t = std::make_shared<dispatch::TransferTask>();
    t->Settings = dispatch::MakeTransferSettings([&](dispatch::TransferSettings& s) { s.MigTaskInfoID = mig; });
    t->TaskID = std::string("x-") + mig;
    t->MaxRetryTime = 3;
    ASSERT_TRUE(rig.tm->AddTask(t).ok());
    // AddTask accepts both tasks, so the difference shows in what comes back here and in the
    // ErrorInfo of the one that does not.
    auto got = rig.tm->GetTask(10);
    EXPECT_EQ(got.size(), std::string(mig) == "t1" ? 1u : 0u) << mig;
    if (std::string(mig) == "other") {
      EXPECT_EQ(t->ErrorInfo, "the migrate task has been deleted");
    }
  }
}

// A usable given name is taken as it is. With no name, the last part of the URL plus ten random
// characters is used, and if the URL's path has more than one part, the name is built from the
// task's own fields, with the prefix escaped so its slash does not create a directory. A given
// name that is not one plain file name leaves the name empty; it does not fall back to the URL.
TEST(Generator, TaskRecordsNameTheirSliceFilesSafely) {
  Rig rig;
  struct Case {
    std::string extra;
    std::string expect;  // a regex for the local file name
  } cases[] = {
      {R"(,"listFileSliceName":"given_name")", "given_name"},
      {"", "slice_t_[0-9a-zA-Z]{10}"},
      {R"(,"listFileSliceName":"../../etc/passwd")", ""},
      {R"(,"listFileSliceName":"..")", ""},
      {R"(,"listFileSliceName":"a/b")", ""},
      {R"(,"listFileSliceUrl":"http://h/deep/path?x=1")", "VEX_t_sb_pre%2Ffix_db_[0-9a-zA-Z]{10}"},
      {R"(,"srcProvider":"FILESYSTEM","fileSystemListDone":0,"listFileSliceUrl":"")", ""},
  };
  for (const auto& c : cases) {
    TaskInfoItem item;
    std::string json = Item("t", c.extra);
    // The prefix only matters for the generated name.
    json.insert(json.size() - 1, R"(,"srcPrefix":"pre/fix")");
    ASSERT_TRUE(DecodeJson(nlohmann::json::parse(json), &item).ok()) << json;
    MigrationTaskPtr t = rig.gen->taskItem2TaskInfo(item);
    // regex_match needs the whole name to fit, so an empty pattern accepts only an empty name.
    EXPECT_TRUE(std::regex_match(t->LocalTaskFileName, std::regex(c.expect))) << c.extra << " -> "
                                                                               << t->LocalTaskFileName;
  }
}

// The endpoints from the settings win over those of the item.
TEST(Generator, InternalEndpointsReplaceTheTasksOwn) {
  TempDir d;
  GeneratorSettings s = TestSettings("", d.path());
  s.SrcInternalEndpoint = "src.internal";
  s.DstInternalEndpoint = "dst.internal";
  Rig rig(&s);
  TaskInfoItem item;
  item.SrcEndpoint = "src.public";
  item.DstEndpoint = "dst.public";
  item.Offset = 42;
  item.FinishedCount = 5;
  MigrationTaskPtr t = rig.gen->taskItem2TaskInfo(item);
  EXPECT_EQ(t->SrcEndpoint, "src.internal");
  EXPECT_EQ(t->DstEndpoint, "dst.internal");
  // The offset goes into the read position and into the snapshot that reports are made from, so a
  // resumed slice neither rereads old lines nor reports a position of 0.
  EXPECT_EQ(t->DispcheckPoint.Offset, 42);
  EXPECT_EQ(t->SnapShotCheckPoint.DispatchOffset, 42);
  EXPECT_EQ(t->DispcheckPoint.DispatchProcessedCount.TotalFinishedCount, 5);
}

// 200 strings are drawn far faster than a clock counting seconds would tick, so a generator seeded
// from the second would repeat itself here.
TEST(Generator, RandomSuffixesDifferWithinOneSecond) {
  std::set<std::string> seen;
  const std::string alphabet = "1234567890abcdefghijklmnopqistuvwxyzABCDEFGHIJKLMNOPQISTUVWXYZ";
  for (int i = 0; i < 200; ++i) {
    std::string s = AgentGenerator::GenRandomString(10);
    ASSERT_EQ(s.size(), 10u);
    for (char c : s) {
      size_t at = alphabet.find(c);
      ASSERT_NE(at, std::string::npos);
      EXPECT_LT(at, 61u);  // the last character of the alphabet is never drawn
    }
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200u);
  // Lengths of zero or less still give one character, so a suffix is never empty.
  EXPECT_EQ(AgentGenerator::GenRandomString(0).size(), 1u);
  EXPECT_EQ(AgentGenerator::GenRandomString(-3).size(), 1u);
}

// Converts an item the way registration does, but without a server reply. The slice is always
// called "slice", so a test writes its list to that name in the rig's directory.
MigrationTaskPtr HeldTask(Rig& rig, const std::string& provider = "VEX", int64_t keepPath = 0,
                          const std::string& dstEndpoint = "") {
  TaskInfoItem item;
  item.TaskID = "mig";
  item.SrcProvider = provider;
  item.SrcBucket = "sb";
  item.DstBucket = "db";
  item.DstEndpoint = dstEndpoint;
  item.KeepPath = keepPath;
  item.ListFileSliceName = "slice";
  item.Strategy = 2;
  item.TotalCount = 1000;
  item.SrcAkEncrypt = "enc-ak";
  return rig.gen->taskItem2TaskInfo(item);
}

TEST(Generator, ReadingALineBuildsItsTransferTask) {
  Rig rig;
  MigrationTaskPtr t = HeldTask(rig, "s3", 0, "filesystem");
  // Fields are escaped name, class, size and, optionally, the destination name. The line is 26
  // bytes long with its line feed, which is the Offset expected below: the position after the
  // line, where reading would resume.
  rig.dir.write("slice", "a%2Fb+c STANDARD 10 d%2Fk\n");
  rig.gen->generateTaskTolocalBuffer(*t);
  ASSERT_EQ(t->TaskBuffer.LocalTaskBuffer.size(), 1u);
  const dispatch::TransferTask& tt = *t->TaskBuffer.LocalTaskBuffer.front();
  EXPECT_EQ(tt.SrcObjectName, "a/b c");
  EXPECT_EQ(tt.DstObjectName, "d/k");
  EXPECT_EQ(tt.SrcStorageClass, "STANDARD");
  EXPECT_EQ(tt.ObjectSize.load(), 10);
  // The local-disk destination set above does not change the type for an S3 source; the next test
  // shows the providers for which it does.
  EXPECT_EQ(tt.Settings->SrcType, dispatch::MIGRATE_FROM_S3_TO_VEX);
  EXPECT_EQ(tt.Settings->SrcAkEncrypt, "enc-ak");
  EXPECT_EQ(tt.Settings->SrcBucketName, "sb");
  EXPECT_EQ(tt.Settings->DstBucketName, "db");
  EXPECT_EQ(tt.Settings->MigTaskInfoID, "mig");
  EXPECT_EQ(tt.Settings->Strategy, 2);
  EXPECT_EQ(tt.Settings->EncryptionType, 1);
  EXPECT_EQ(tt.MaxRetryTime, 3);
  EXPECT_EQ(tt.TaskExpiretime, 60);
  EXPECT_EQ(tt.TaskCreatetime, 1700000000);
  EXPECT_EQ(tt.Offset, 26);
  EXPECT_EQ(tt.Status.load(), dispatch::TASK_WAITING);
  // The ID holds the decoded name and the creation time; only what follows differs from run to
  // run, so just the start is compared.
  EXPECT_EQ(tt.TaskID.rfind("_sb_a/b c_1700000000_", 0), 0u) << tt.TaskID;
  // The task sits in both queues from the moment it is made, so the checkpoint knows about it
  // before it is handed over.
  EXPECT_EQ(t->TaskBuffer.HasDoneTask.size(), 1u);
}

// Provider and destination are matched without regard to case. A VEX source has type 8 and becomes
// 14 when the destination is the local disk; an unknown provider gives 0 and is not refused at
// this step.
TEST(Generator, SourceTypesFollowTheLocalDiskDestinationRule) {
  Rig rig;
  struct Case {
    std::string provider, dst;
    int32_t type;
  } cases[] = {{"FILESYSTEM", "filesystem", 15}, {"VEX", "FileSystem", 14}, {"vex", "bj.vex", 8}, {"nope", "", 0},
               {"http", "", 9}};
  for (const auto& c : cases) {
    MigrationTaskPtr t = HeldTask(rig, c.provider, 0, c.dst);
    // The arguments are the fields of a split line, the offset after that line and the task it
    // belongs to.
    ASSERT_TRUE(rig.gen->processObjectTransfer({"k", "X", "1"}, 7, *t).ok());
    EXPECT_EQ(t->TaskBuffer.LocalTaskBuffer.back()->Settings->SrcType, c.type) << c.provider << " " << c.dst;
  }
}

// A line's creation time is the clock's at most 256 lines before it: the clock is read when a
// pass starts and again every 256 lines, not per line.
TEST(Generator, CreationTimesFollowTheClockThroughALongPass) {
  GeneratorSettings s = TestSettings("", "");  // the rig fills in its control plane and directory
  // Above the 600 lines written below, so that a single pass reads them all and the clock is not
  // read again for a new pass.
  s.LocalBufferTaskSize = 1000;
  Rig rig(&s);
  auto reads = std::make_shared<int64_t>(0);
  // This clock moves on by one at each reading, so a creation time tells how often it was read
  // before: 1000 is the first reading, 1002 the third.
  rig.gen->SetClock([reads] { return 1000 + (*reads)++; });
  MigrationTaskPtr t = HeldTask(rig, "s3", 0, "bj.vex");
  std::string list;
  for (int i = 0; i < 600; ++i) list += "k" + std::to_string(i) + " STANDARD 1\n";
  rig.dir.write("slice", list);
  rig.gen->generateTaskTolocalBuffer(*t);
  ASSERT_EQ(t->TaskBuffer.LocalTaskBuffer.size(), 600u);
  std::vector<int64_t> times;
  for (const auto& r : t->TaskBuffer.LocalTaskBuffer) times.push_back(r->TaskCreatetime);
  EXPECT_EQ(times.front(), 1000);
  EXPECT_EQ(times[254], 1000);
  // Index 255 is the 256th line, the first to get the new reading; the next change comes with the
  // 512th, at index 511.
  EXPECT_EQ(times[255], 1001);
  EXPECT_EQ(times[511], 1002);
  EXPECT_EQ(times.back(), 1002);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  // The time in the ID must be the same reading as TaskCreatetime, so it has to follow directly
  // after "_sb_k599".
  EXPECT_EQ(t->TaskBuffer.LocalTaskBuffer.back()->TaskID.find("_1002_"), std::string("_sb_k599").size());
}

// The lines of a migration task share one copy of its settings while they stay the same; a
// change reaches the lines read after it, and the records made before keep what they were made with.
TEST(Generator, LinesShareTheirTaskSettingsUntilTheyChange) {
  Rig rig;
  MigrationTaskPtr t = HeldTask(rig, "s3", 0, "bj.vex");
  rig.dir.write("slice", "a STANDARD 1\nb STANDARD 2\n");
  rig.gen->generateTaskTolocalBuffer(*t);
  ASSERT_EQ(t->TaskBuffer.LocalTaskBuffer.size(), 2u);
  // Pointers are compared here, not contents. Holding this one keeps the first copy alive, so a
  // later copy cannot turn up at the same address and look shared.
  const dispatch::TransferSettingsPtr first = t->TaskBuffer.LocalTaskBuffer.front()->Settings;
  EXPECT_EQ(t->TaskBuffer.LocalTaskBuffer.back()->Settings, first);
  // Another pass with nothing changed: the same copy.
  ASSERT_TRUE(rig.gen->processObjectTransfer({"c", "STANDARD", "3"}, 40, *t).ok());
  EXPECT_EQ(t->TaskBuffer.LocalTaskBuffer.back()->Settings, first);
  // New credentials: new settings for the next line only.
  t->SrcAkEncrypt = "enc-ak-2";
  t->DstACL = "public-read";
  ASSERT_TRUE(rig.gen->processObjectTransfer({"d", "STANDARD", "4"}, 50, *t).ok());
  const dispatch::TransferTask& d = *t->TaskBuffer.LocalTaskBuffer.back();
  EXPECT_NE(d.Settings, first);
  EXPECT_EQ(d.Settings->SrcAkEncrypt, "enc-ak-2");
  EXPECT_EQ(d.Settings->DstACL, "public-read");
  // The change made a new copy; the old one is left untouched because tasks already made still
  // point to it.
  EXPECT_EQ(first->SrcAkEncrypt, "enc-ak");
  EXPECT_EQ(t->TaskBuffer.LocalTaskBuffer.front()->Settings->DstACL, "");
  // Puts the shared settings and the line's own fields together again, and must use this task's
  // settings, not the first copy.
  const dispatch::TaskInfo sent = dispatch::ToTaskInfo(d);
  EXPECT_EQ(sent.SrcAkEncrypt, "enc-ak-2");
  EXPECT_EQ(sent.SrcObjectName, "d");
  EXPECT_EQ(sent.MigTaskInfoID, "mig");
}

TEST(Generator, UrlTasksNameObjectsFromTheirPath) {
  Rig rig;
  struct Case {
    int64_t keepPath;
    std::string field;
    std::string name;
    std::string url;
    bool err;
  } cases[] = {
      {0, "http://h/dir/file.txt", "file.txt", "http://h/dir/file.txt", false},
      {1, "http://h/dir/file.txt", "dir/file.txt", "http://h/dir/file.txt", false},
      {1, "http%3A%2F%2Fh%2F%2Fx%2Fa%2520b", "x/a b", "http://h//x/a%20b", false},
      {0, "http://h/dir/", "http://h/dir/", "", true},
      {0, "http://h/a%zz", "http://h/a%zz", "", true},
  };
  for (const auto& c : cases) {
    MigrationTaskPtr t = HeldTask(rig, "HTTP", c.keepPath);
    // A URL without a file name or with a broken escape is no failure of this call. The line still
    // becomes a task, marked ErrTask, with the field as its name and no URL, so that it is
    // accounted for like the others.
    ASSERT_TRUE(rig.gen->processObjectTransfer({c.field, "X", "5"}, 9, *t).ok());
    const auto& tt = *t->TaskBuffer.LocalTaskBuffer.back();
    EXPECT_EQ(tt.SrcObjectName, c.name) << c.field;
    EXPECT_EQ(tt.DstObjectName, c.name) << c.field;
    EXPECT_EQ(tt.SrcObjectURL, c.url) << c.field;
    EXPECT_EQ(tt.ErrTask, c.err) << c.field;
  }
  // "http" in lower case is not a URL task.
  MigrationTaskPtr t = HeldTask(rig, "http", 0);
  ASSERT_TRUE(rig.gen->processObjectTransfer({"http://h/dir/file.txt", "X", "5"}, 9, *t).ok());
  EXPECT_EQ(t->TaskBuffer.LocalTaskBuffer.back()->SrcObjectName, "http://h/dir/file.txt");
}

// Reads one slice in several passes and checks that no line is lost or repeated at the points
// where the buffer fills up.
TEST(Generator, ReadPositionSkipsBadLinesAndStopsAtAFullBuffer) {
  TempDir d;
  GeneratorSettings s = TestSettings("", d.path());
  s.LocalBufferTaskSize = 1;  // the buffer takes two tasks before it refuses
  Rig rig(&s);
  MigrationTaskPtr t = HeldTask(rig);
  // Usable lines are a, b, c and d. "k X" lacks a size, the empty line has no fields, and the tail
  // has no line feed. The first pass should stop at byte 17: 6 for a, 4 and 1 for the two bad
  // lines, 6 for b.
  const std::string text = "a X 1\nk X\n\nb X 2\nc X 3\nd X 4\ntail X 5";
  rig.dir.write("slice", text);
  rig.gen->generateTaskTolocalBuffer(*t);
  ASSERT_EQ(t->TaskBuffer.LocalTaskBuffer.size(), 2u);
  EXPECT_EQ(t->TaskBuffer.LocalTaskBuffer.back()->SrcObjectName, "b");
  // After "b": past the two unusable lines, before "c".
  EXPECT_EQ(t->DispcheckPoint.Offset, static_cast<int64_t>(text.find("c X 3")));
  EXPECT_FALSE(t->DispcheckPoint.CurrentSliceReadDone);

  // Handing tasks over frees the buffer; reading resumes at "c" without loss or repeat.
  EXPECT_EQ(rig.gen->sendTaskTotaskManager(*t), 0);
  rig.gen->generateTaskTolocalBuffer(*t);
  rig.gen->sendTaskTotaskManager(*t);
  rig.gen->generateTaskTolocalBuffer(*t);
  std::vector<std::string> names;
  // HasDoneTask keeps tasks after they are handed over, so it shows everything read over all
  // passes.
  for (const auto& tt : t->TaskBuffer.HasDoneTask) names.push_back(tt->SrcObjectName);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));  // the unfinished last line is no task
  EXPECT_TRUE(t->DispcheckPoint.CurrentSliceReadDone);
  EXPECT_FALSE(FileExists(rig.dir.file("slice")));  // a slice read to its end is removed
}

// Lines of many lengths, so that some end exactly at, some straddle and some cover the edges
// between the reader's fixed-size reads, and a line too long to be an object name in the middle
// (skipped, with its bytes counted): every other line becomes its task, with its own name and
// the read position just past its line feed.
TEST(Generator, LinesAcrossReadEdgesAndAnOversizedLine) {
  TempDir d;
  GeneratorSettings s = TestSettings("", d.path());
  // More than the number of lines, so that one pass reads the whole file and a full buffer cannot
  // stop it between edges.
  s.LocalBufferTaskSize = 100000;
  Rig rig(&s);
  MigrationTaskPtr t = HeldTask(rig);
  std::string text;
  std::vector<std::string> names;
  std::vector<int64_t> ends;
  // Notes the end of the text after each line; this is the read position its task must carry.
  auto add = [&](const std::string& name) {
    text += name + " X 1\n";
    names.push_back(name);
    ends.push_back(static_cast<int64_t>(text.size()));
  };
  int n = 0;
  auto varied = [&] {
    // Lengths run from 0 to 2899 filler characters. The number in front keeps the names distinct,
    // so a swapped or merged line is noticed.
    add(std::to_string(n) + "-" + std::string(static_cast<size_t>(n * 37 % 2900), 'n'));
    ++n;
  };
  // Up to each of the first three 64 KiB edges, then a line ending exactly on it.
  for (size_t edge : {size_t{1} << 16, size_t{2} << 16, size_t{3} << 16}) {
    while (text.size() + 3000 < edge) varied();
    // The 5 stands for " X 1\n", so this line's last byte is the last one before the edge. A
    // varied line stays under 3000 bytes, so the loop above stops short of the edge with room left
    // for this name.
    add(std::string(edge - text.size() - 5, 'e'));
    ASSERT_EQ(text.size(), edge);
  }
  for (int i = 0; i < 200; ++i) varied();
  // Not entered in names or ends: it must give no task, yet its bytes count in the positions of
  // the lines after it.
  text += std::string((1 << 20) + 100, 'o') + " X 1\n";  // over the longest line a list may have
  for (int i = 0; i < 50; ++i) add("after-" + std::to_string(i) + std::string(static_cast<size_t>(i * 101 % 1500), 'a'));
  rig.dir.write("slice", text);

  rig.gen->generateTaskTolocalBuffer(*t);
  ASSERT_EQ(t->TaskBuffer.HasDoneTask.size(), names.size());
  size_t i = 0;
  for (const auto& tt : t->TaskBuffer.HasDoneTask) {
    EXPECT_EQ(tt->SrcObjectName, names[i]) << "line " << i;
    EXPECT_EQ(tt->Offset, ends[i]) << "line " << i;
    ++i;
  }
  EXPECT_EQ(t->DispcheckPoint.Offset, static_cast<int64_t>(text.size()));
  EXPECT_TRUE(t->DispcheckPoint.CurrentSliceReadDone);
}

TEST(Generator, RefusedTaskStaysFirstInTheBuffer) {
  Rig rig;
  // The generator was given the old manager when the rig was built, so it has to be made anew to
  // use this one.
  rig.tm = NewTaskManager(1000, 0);  // a QPS of 0 admits nothing
  rig.gen = std::make_unique<AgentGenerator>(TestSettings(rig.cp.host(), rig.dir.path()), rig.tm, rig.http);
  MigrationTaskPtr t = HeldTask(rig);
  for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(rig.gen->processObjectTransfer({n, "X", "1"}, 1, *t).ok());
  int32_t code = rig.gen->sendTaskTotaskManager(*t);
  EXPECT_EQ(code, dispatch::CODE_TASK_QUOTA_REACHED);
  const char* names[] = {"a", "b", "c"};
  const size_t left = t->TaskBuffer.LocalTaskBuffer.size();
  ASSERT_GE(left, 1u);
  // How many tasks were taken before the refusal is left open. With 3 left the first must be "a",
  // with 1 left "c", so the refused task is neither dropped nor moved to the back.
  EXPECT_EQ(t->TaskBuffer.LocalTaskBuffer.front()->SrcObjectName, names[3 - left]);
  // Offered again, the same task is refused again and keeps its place.
  EXPECT_EQ(rig.gen->sendTaskTotaskManager(*t), dispatch::CODE_TASK_QUOTA_REACHED);
  EXPECT_EQ(t->TaskBuffer.LocalTaskBuffer.size(), left);
  EXPECT_EQ(t->TaskBuffer.LocalTaskBuffer.back()->SrcObjectName, "c");
  // The refusal does not touch the tasks the checkpoint waits for.
  EXPECT_EQ(t->TaskBuffer.HasDoneTask.size(), 3u);
}

// Puts a task into the state a finished transfer leaves. A failure is also "finished"; what tells
// it apart is that its retries are used up, together with the error text. Status is stored last,
// when the rest is in place.
void Finish(dispatch::TransferTask& t, bool ok, const std::string& err = "") {
  if (!ok) {
    t.CurRetryTime.store(t.MaxRetryTime);
    t.ErrorInfo = err;
  }
  t.Status.store(dispatch::TASK_FINISHED);
}

// The reported offset is a place to resume from, so it may not move past a task that is still
// open, even if later ones are done; otherwise a restart would skip that object.
TEST(Generator, CheckpointStopsAtTheFirstUnfinishedTask) {
  Rig rig;
  rig.cp.Answer("initialization", Init(1, Item("mig", R"(,"totalCount":3)")));
  ASSERT_TRUE(rig.gen->init(&rig.http).ok());
  MigrationTaskPtr t = rig.gen->findTask("mig");
  ASSERT_TRUE(t);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(rig.gen->processObjectTransfer({"o" + std::to_string(i), "STD", "10"}, 100 * (i + 1), *t).ok());
  }
  auto& done = t->TaskBuffer.HasDoneTask;
  auto it = done.begin();
  Finish(**it, true);
  // The third task is done while the second is open. The first report therefore counts only the
  // first task: offset 100 and 10 bytes.
  Finish(**std::next(it, 2), true);
  auto list = rig.gen->updateDispatchCheckPoint();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].FinishedCount, 1);
  EXPECT_EQ(list[0].Offset, 100);
  EXPECT_EQ(list[0].TotalBytes, 10);
  EXPECT_FALSE(list[0].DispatchDone);

  // The first task left the queue with the last report, so the front is now o1. Its failure closes
  // the gap, and the offset jumps over the waiting o2 to 300. The 10 bytes of the failed object
  // count in the 30 as well.
  Finish(*done.front(), false, "source gone");
  list = rig.gen->updateDispatchCheckPoint();
  EXPECT_EQ(list[0].FinishedCount, 2);
  EXPECT_EQ(list[0].FailedCount, 1);
  EXPECT_EQ(list[0].Offset, 300);
  EXPECT_EQ(list[0].TotalBytes, 30);
  EXPECT_TRUE(list[0].DispatchDone);  // the counters reached the task's total
  ASSERT_EQ(list[0].FailedTasks.size(), 1u);
  EXPECT_EQ(list[0].FailedTasks[0].ObjectName, "o1");
  EXPECT_EQ(list[0].FailedTasks[0].ErrInfo, "source gone");
  EXPECT_EQ(list[0].FailedTasks[0].StorageClass, "STD");
}

TEST(Generator, FailedObjectsPerReportAreCapped) {
  TempDir d;
  GeneratorSettings s = TestSettings("", d.path());
  // A report stops taking failures once it holds more than this number, so 2 lets three through.
  // The rest stay queued: five failures go out as 3 and then 2, and none is dropped.
  s.TaskUpdateMaxFailedNum = [] { return int64_t{2}; };
  Rig rig(&s);
  rig.cp.Answer("initialization", Init(1, Item("mig")));
  ASSERT_TRUE(rig.gen->init(&rig.http).ok());
  MigrationTaskPtr t = rig.gen->findTask("mig");
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(rig.gen->processObjectTransfer({"o" + std::to_string(i), "X", "1"}, i + 1, *t).ok());
    Finish(*t->TaskBuffer.HasDoneTask.back(), false, "e");
  }
  EXPECT_EQ(rig.gen->updateDispatchCheckPoint()[0].FailedTasks.size(), 3u);
  EXPECT_EQ(rig.gen->updateDispatchCheckPoint()[0].FailedTasks.size(), 2u);
}

// The same answer has two meanings. While the current slice is still being dispatched, a new URL
// only renews access to it; once it is dispatched, the URL names the next slice and reading starts
// again at 0.
TEST(Generator, ReportAnswerRenewsOrSwitchesSlices) {
  Rig rig;
  rig.cp.Answer("initialization", Init(1, Item("mig", R"(,"listFileSliceName":"s1","offset":50)")));
  ASSERT_TRUE(rig.gen->init(&rig.http).ok());
  MigrationTaskPtr t = rig.gen->findTask("mig");
  // The answer also names a task the generator does not hold, which must be passed over without an
  // error.
  rig.cp.Answer("update", R"({"statusCode":1,"result":[{"taskId":"mig","nextUrlValid":true,
      "nextSliceFileName":"s1b","nextSliceFileUrl":"http://h/s1b?x=1"},{"taskId":"unknown","nextUrlValid":true}]})");
  rig.dir.write("s1", "old copy");
  auto list = rig.gen->updateDispatchCheckPoint();
  ASSERT_TRUE(rig.gen->taskUpdate(list, rig.gen->registrationEpoch()).ok());
  EXPECT_EQ(t->LocalTaskFileName, "s1b");
  EXPECT_EQ(t->ListFileSliceURL, "http://h/s1b?x=1");
  EXPECT_EQ(t->DispcheckPoint.Offset, 50);  // a renewed URL keeps the read position
  // The slice now has another local name, so the copy under the old one is removed and does not
  // pile up in the data directory.
  EXPECT_FALSE(FileExists(rig.dir.file("s1")));

  // Set by hand in place of working through a slice; it makes the next report ask for a new list
  // URL.
  t->DispcheckPoint.CurrentSliceDispatchDone = true;
  rig.cp.Answer("update", R"({"statusCode":1,"result":[{"taskId":"mig","nextUrlValid":true,
      "nextSliceFileName":"s2","nextSliceFileUrl":"http://h/s2?x=1"}]})");
  list = rig.gen->updateDispatchCheckPoint();
  EXPECT_TRUE(list[0].SliceDispatchDone);
  EXPECT_TRUE(list[0].NeedUpdateListURL);
  ASSERT_TRUE(rig.gen->taskUpdate(list, rig.gen->registrationEpoch()).ok());
  EXPECT_EQ(t->LocalTaskFileName, "s2");
  EXPECT_EQ(t->DispcheckPoint.Offset, 0);
  // The snapshot must go back with the read position, or the next report would give an offset of
  // the old slice for the new one.
  EXPECT_EQ(t->SnapShotCheckPoint.DispatchOffset, 0);
  EXPECT_FALSE(t->DispcheckPoint.CurrentSliceDispatchDone);
  EXPECT_FALSE(t->DispcheckPoint.CurrentSliceReadDone);

  rig.cp.Answer("update", R"({"statusCode":1,"result":[{"taskId":"mig","dispatchDone":true}]})");
  ASSERT_TRUE(rig.gen->taskUpdate(rig.gen->updateDispatchCheckPoint(), rig.gen->registrationEpoch()).ok());
  // The end of dispatching can also come from the control plane's answer, not just from the
  // counters reaching the total.
  EXPECT_TRUE(t->DispcheckPoint.DispatchDone);

  rig.cp.Answer("update", R"({"statusCode":4,"message":"expired"})");
  Status st = rig.gen->taskUpdate(rig.gen->updateDispatchCheckPoint(), rig.gen->registrationEpoch());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "query server update ret status code is: AGENT_TOKEN_EXPIRE, message: expired");
}

TEST(Generator, AReportBuiltBeforeReRegistrationIsNeverSent) {
  Rig rig;
  rig.cp.Answer("initialization", Init(1, Item("mig")));
  ASSERT_TRUE(rig.gen->init(&rig.http).ok());
  MigrationTaskPtr t = rig.gen->findTask("mig");
  t->DispcheckPoint.CurrentSliceDispatchDone = true;
  uint64_t epoch = 0;
  // The epoch is taken together with the report, so that taskUpdate can later tell which
  // registration the report belongs to.
  auto stale = rig.gen->updateDispatchCheckPoint(&epoch);
  ASSERT_TRUE(stale[0].SliceDispatchDone);
  rig.cp.Answer("update", R"({"statusCode":1,"result":[]})");
  // The task comes back as a new record whose slice is not dispatched. The held report still
  // claims that it is, and sending it would get the next slice for work that has to start over. It
  // is refused before any request goes out, hence the count of 0.
  ASSERT_TRUE(rig.gen->reLoadTaskList().ok());
  EXPECT_FALSE(rig.gen->taskUpdate(stale, epoch).ok());
  EXPECT_EQ(rig.cp.Count("update"), 0);
  // A report of the new records goes out.
  uint64_t fresh = 0;
  auto list = rig.gen->updateDispatchCheckPoint(&fresh);
  EXPECT_FALSE(list[0].SliceDispatchDone);
  EXPECT_TRUE(rig.gen->taskUpdate(list, fresh).ok());
  EXPECT_EQ(rig.cp.Count("update"), 1);
}

// Goes through the answers in turn: 1 refreshes the listed tasks and drops the others with their
// slice files, 3 empties the table, 4 registers again, and 2 is an error.
TEST(Generator, ListRepliesRefreshRegisterAgainAndDropTasks) {
  Rig rig;
  rig.cp.Answer("initialization", Init(1, Item("keep", R"(,"listFileSliceName":"keep_slice")") + "," +
                                              Item("gone", R"(,"listFileSliceName":"gone_slice")")));
  ASSERT_TRUE(rig.gen->init(&rig.http).ok());
  rig.dir.write("keep_slice", "x");
  rig.dir.write("gone_slice", "x");
  // "gone" is absent from this answer, which alone is enough to drop it. The changed status and
  // start time of "keep" must reach the record already held.
  rig.cp.Answer("listTask", R"({"statusCode":1,"totalCount":1,"result":[)" +
                                Item("keep", R"(,"runningStatus":1,"dailyStartTime":60)") + "]}");
  ASSERT_TRUE(rig.gen->updateDispatchTasks().ok());
  EXPECT_EQ(rig.gen->taskCount(), 1u);
  EXPECT_FALSE(FileExists(rig.dir.file("gone_slice")));
  EXPECT_TRUE(FileExists(rig.dir.file("keep_slice")));
  MigrationTaskPtr keep = rig.gen->findTask("keep");
  EXPECT_EQ(keep->RunningStatus, 1);
  EXPECT_EQ(keep->DailyStartTime, 60);
  auto list = rig.cp.Requests("listTask");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].method, "GET");
  EXPECT_NE(list[0].query.find("agentToken=tok-1"), std::string::npos);

  // Status 3 empties the table and leaves the files.
  rig.cp.Answer("listTask", R"({"statusCode":3})");
  ASSERT_TRUE(rig.gen->updateDispatchTasks().ok());
  EXPECT_EQ(rig.gen->taskCount(), 0u);
  EXPECT_TRUE(FileExists(rig.dir.file("keep_slice")));

  // Status 4 registers again at once.
  rig.cp.Answer("listTask", R"({"statusCode":4})");
  // Set before the call, because the new registration happens inside updateDispatchTasks.
  rig.cp.Answer("initialization", Init(1, Item("new")));
  ASSERT_TRUE(rig.gen->updateDispatchTasks().ok());
  EXPECT_EQ(rig.cp.Count("initialization"), 2);
  EXPECT_TRUE(rig.gen->findTask("new"));

  rig.cp.Answer("listTask", R"({"statusCode":2,"message":"nope"})");
  Status st = rig.gen->updateDispatchTasks();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "query server list ret status code is 2, message: nope");
}

// A local-directory task learns its slice from the list answers once the listing is accepted.
// A slice offered by URL alone is named as a new task's would be; without a name it could never
// be read. A name that is not one plain file name is still refused.
TEST(Generator, ListedDirectorySliceWithoutANameIsNamedFromItsURL) {
  struct Case {
    const char* name;
    std::string sliceName;  // as the control plane sends it
    std::string wantPrefix;  // of LocalTaskFileName; empty: no name
    bool random;             // followed by "_" and ten characters
  } cases[] = {
      {"no name", "", "fs_slice_0_", true},
      {"a name", "given_name", "given_name", false},
      {"an unsafe name", "../escape", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Left without its closing brace so that the registration and the list answer can each add
    // their own fields.
    const std::string fsItem = R"({"taskId":"fs","name":"n-fs","runningStatus":2,"srcProvider":"FILESYSTEM",)"
                               R"("srcBucket":"sb","dstBucket":"db","dailyStartTime":0,"dailyEndTime":1440)";
    rig.cp.Answer("initialization", Init(1, fsItem + R"(,"fileSystemListDone":0})"));
    ASSERT_TRUE(rig.gen->init(&rig.http).ok());
    MigrationTaskPtr t = rig.gen->findTask("fs");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->LocalTaskFileName, "");  // nothing to read before the listing is accepted
    rig.cp.Answer("listTask", R"({"statusCode":1,"totalCount":1,"result":[)" + fsItem +
                                  R"(,"fileSystemListDone":1,"totalCount":6,"listFileSliceUrl":"http://h/fs_slice_0?sig=1",)"
                                  R"("listFileSliceName":")" + c.sliceName + R"("}]})");
    ASSERT_TRUE(rig.gen->updateDispatchTasks().ok());
    EXPECT_EQ(t->ListFileSliceURL, "http://h/fs_slice_0?sig=1");
    EXPECT_EQ(t->FileSystemListDone, 1);
    if (c.wantPrefix.empty()) {
      EXPECT_EQ(t->LocalTaskFileName, "");
    } else {
      EXPECT_EQ(t->LocalTaskFileName.rfind(c.wantPrefix, 0), 0u) << t->LocalTaskFileName;
      // The prefix already includes the underscore, so only the ten random characters are added to
      // its length.
      EXPECT_EQ(t->LocalTaskFileName.size(), c.wantPrefix.size() + (c.random ? 10 : 0)) << t->LocalTaskFileName;
    }
    // Once the record has its slice, later answers leave it alone.
    const std::string kept = t->LocalTaskFileName;
    // The same answer again. A name made a second time would get another random ending, so an
    // equal name shows that the first was kept.
    ASSERT_TRUE(rig.gen->updateDispatchTasks().ok());
    EXPECT_EQ(t->LocalTaskFileName, kept);
  }
}

// A start below zero lies on the day before: -120 to 60 runs from 22:00 to 01:00 and contains
// 00:30, while -120 to 20 ended ten minutes earlier. The window from 31 misses by one minute.
TEST(Generator, DailyWindowsAcrossMidnight) {
  Rig rig;
  rig.gen->SetMinuteOfDay([] { return int64_t{30}; });  // 00:30
  struct Case {
    int64_t start, end;
    bool in;
  } cases[] = {{-120, 60, true}, {1380, 1439, false}, {0, 1440, true}, {-120, 20, false}, {31, 40, false}};
  std::vector<MigrationTaskPtr> ready;
  for (const auto& c : cases) {
    MigrationTaskPtr t = HeldTask(rig);
    t->DailyStartTime = c.start;
    t->DailyEndTime = c.end;
    ready.push_back(t);
  }
  HandoverQueue<MigrationTaskPtr> q;
  // The producer runs on its own thread while this one takes tasks from the queue. The loop ends
  // when Take gives nothing more, which requires the producer to mark the end of its pass.
  std::thread producer([&] { rig.gen->dispatchProducer(q, ready); });
  std::set<MigrationTaskInfo*> taken;
  while (auto t = q.Take()) taken.insert(t->get());
  producer.join();
  for (size_t i = 0; i < ready.size(); ++i) {
    EXPECT_EQ(taken.count(ready[i].get()) == 1, cases[i].in) << cases[i].start << ".." << cases[i].end;
  }
}

// Without a scripted reply the quit gets a 404. Stop then reports the error and leaves the slice
// file in place, but the generator counts as stopped either way.
TEST(Generator, StopSendsTheQuitAndRemovesSliceFilesUnlessItFails) {
  for (bool quitOk : {false, true}) {
    Rig rig;
    rig.cp.Answer("initialization", Init(1, Item("mig", R"(,"listFileSliceName":"s")")));
    ASSERT_TRUE(rig.gen->init(&rig.http).ok());
    rig.dir.write("s", "x");
    if (quitOk) rig.cp.Answer("quit", "{}");
    Status st = rig.gen->Stop();
    EXPECT_EQ(st.ok(), quitOk);
    EXPECT_TRUE(rig.gen->stopped());
    EXPECT_EQ(FileExists(rig.dir.file("s")), !quitOk);
    auto quits = rig.cp.Requests("quit");
    // Does not ask for exactly one request, so the test holds no matter how often a failing quit
    // is sent.
    ASSERT_FALSE(quits.empty());
    EXPECT_EQ(quits[0].method, "PUT");
    EXPECT_EQ(quits[0].body, R"({"agentToken":"tok-1"})");
  }
}

// Three failures in a row exceed the limit of 2 and pause dispatching; the first success lifts the
// pause. The millisecond pace keeps the loop's waits short.
TEST(Generator, RepeatedReportFailuresPauseDispatchingUntilOneSucceeds) {
  TempDir d;
  GeneratorSettings s = TestSettings("", d.path());
  s.StopGenWhenMaxRetry = [] { return int64_t{2}; };
  s.Pace.ReportRetry = std::chrono::milliseconds(1);
  s.Pace.ReportInterval = std::chrono::milliseconds(1);
  Rig rig(&s);
  rig.cp.Answer("initialization", Init(1, Item("mig")));
  ASSERT_TRUE(rig.gen->init(&rig.http).ok());
  std::atomic<int> calls{0};
  std::atomic<bool> pausedSeen{false};
  AgentGenerator* gen = rig.gen.get();
  // Runs on the server's side while the loop waits for its answer, which is why the counter and
  // the flag are atomic. The fourth request can only follow the handling of the third failure, so
  // the pause must be visible by then.
  rig.cp.AnswerWith("update", [&](const testsupport::MiniRequest&) {
    testsupport::MiniReply r;
    int n = ++calls;
    if (n == 4) pausedSeen = gen->generatorStopped();  // after three failures in a row
    r.body = n <= 3 ? R"({"statusCode":2,"message":"busy"})" : R"({"statusCode":1})";
    return r;
  });
  // The wait for a fifth call makes sure that the answer to the fourth, the first success, has
  // been handled before the flag is checked.
  std::thread loop([&] { rig.gen->TaskUpdateLoop(); });
  while (calls.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  (void)rig.gen->Stop();
  // The loop has to end before the locals used by the reply go out of scope, and before the last
  // check reads a settled state.
  loop.join();
  EXPECT_TRUE(pausedSeen.load());
  EXPECT_FALSE(rig.gen->generatorStopped());
}

}  // namespace
}  // namespace tidemark::agent
