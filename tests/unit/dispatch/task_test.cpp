/*
 * Exercises transfer task records from creation to reply, mostly through their public fields and
 * with plain integers in place of a clock. A record gets its identifier, is sent, may expire
 * against its lease and retry budget, and is finally copied into a TaskInfo or encoded for a
 * reply. Shared settings hang off each record by pointer, so printing, copying and pooling are
 * checked for both the record and its settings. The pool tests depend on which thread takes and
 * drops records, because a thread keeps some back until it ends.
 */
#include "dispatch/task.h"

#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <string_view>
#include <set>
#include <thread>

#include "dispatch/messages.h"
#include "dispatch/types.h"
#include "util/format.h"
#include "util/uuid.h"

namespace tidemark::dispatch {
namespace {

TEST(UuidTest, VersionVariantAndShape) {
  std::set<std::string> seen;
  // The third group must start with 4, the version, and the fourth with 8, 9, a or b, since the
  // variant fixes the top two bits of that digit to 10.
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 200; ++i) {
    auto id = util::NewRandomUUID();
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(std::regex_match(*id, shape)) << *id;
    seen.insert(*id);
  }
  // The set drops duplicates, so a size below 200 means an identifier was repeated.
  EXPECT_EQ(seen.size(), 200u);
}

// The two inputs show that the fixed bits are both cleared and set. Byte 6 goes from ff to 4f and
// from 00 to 40, byte 8 from ff to bf and from 00 to 80, while the other bytes pass through
// unchanged.
TEST(UuidTest, BitsAreForcedFromFixedBytes) {
  std::array<uint8_t, 16> all_ones;
  all_ones.fill(0xff);
  EXPECT_EQ(util::FormatUUIDv4(all_ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<uint8_t, 16> zeros{};
  EXPECT_EQ(util::FormatUUIDv4(zeros), "00000000-0000-4000-8000-000000000000");
}

// Bucket, object and second are the same for both tasks, so only the random tail can tell the
// identifiers apart.
TEST(TransferTaskTest, GenTransferIDIsUniqueForSameObjectAndSecond) {
  TransferTask a, b;
  for (auto* t : {&a, &b}) {
    t->Settings = MakeTransferSettings([](TransferSettings& s) { s.SrcBucketName = "bkt"; });
    t->SrcObjectName = "dir/obj";
    t->TaskCreatetime = 1700000000;
    ASSERT_TRUE(t->GenTransferID().ok());
  }
  EXPECT_NE(a.TaskID, b.TaskID);
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // check. The 36 added below is the length of a UUID in text: 32 hex digits and 4 dashes.
  EXPECT_EQ(a.TaskID.rfind("_bkt_dir/obj_1700000000_", 0), 0u) << a.TaskID;
  EXPECT_EQ(a.TaskID.size(), std::string("_bkt_dir/obj_1700000000_").size() + 36);
}

// Accepts the lower-case form only, so an upper-case digit fails even though it is valid hex.
bool IsUUIDv4Text(std::string_view u) {
  if (u.size() != 36) return false;
  for (size_t i = 0; i < u.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Compares in both directions: a dash must stand at the four positions and must not appear
    // elsewhere.
    if (dash != (u[i] == '-')) return false;
    // The cast is needed because the ctype functions are undefined for negative char values.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(u[i]))) return false;
    if (!dash && std::isupper(static_cast<unsigned char>(u[i]))) return false;
  }
  // Index 14 opens the third group and index 19 the fourth, where version and variant are written.
  return u[14] == '4' && std::string_view("89ab").find(u[19]) != std::string_view::npos;
}

// Each identifier carries its own record's creation time, whatever the record before it had,
// and nothing of an earlier, longer identifier of a reused record.
TEST(TransferTaskTest, GenTransferIDWritesEachCreationTime) {
  // Repeats, a step of one second, a fall to 0, a return to an earlier time, a negative value and
  // the largest int64_t make the printed time vary between 1 and 19 characters from one record to
  // the next.
  const int64_t times[] = {1700000000, 1700000000, 1700000001, 0, 5, 1700000001, -3, 9223372036854775807};
  TransferTask reused;
  reused.Settings = MakeTransferSettings([](TransferSettings& s) { s.SrcBucketName = "b"; });
  for (int64_t when : times) {
    TransferTask fresh;
    fresh.Settings = reused.Settings;
    // For the reused record an even time selects the 300-character name and an odd one "o", so
    // going from 1700000000 to 1700000001 shrinks the identifier. For -3 the remainder is -1, not
    // 0, which selects the short name.
    for (TransferTask* t : {&fresh, &reused}) {
      // The reused record alternates between a long and a short name.
      t->SrcObjectName = t == &reused && when % 2 == 0 ? std::string(300, 'x') : "o";
      t->TaskCreatetime = when;
      ASSERT_TRUE(t->GenTransferID().ok());
      const std::string head = "_b_" + t->SrcObjectName + "_" + std::to_string(when) + "_";
      EXPECT_EQ(t->TaskID.rfind(head, 0), 0u) << t->TaskID;
      // The exact size catches a tail left over from a longer identifier. It is an ASSERT because
      // substr below throws when its start lies past the end.
      ASSERT_EQ(t->TaskID.size(), head.size() + 36) << t->TaskID;
      EXPECT_TRUE(IsUUIDv4Text(std::string_view(t->TaskID).substr(head.size()))) << t->TaskID;
    }
  }
}

TEST(TransferTaskTest, SendRefreshesFirstSendTimeOnlyWithoutSpentRetries) {
  TransferTask t;
  t.send(100);
  EXPECT_EQ(t.Status.load(), TASK_SENT);
  EXPECT_EQ(t.TaskSendtime.load(), 100);
  EXPECT_EQ(t.TaskLastestSendTime.load(), 100);
  t.send(150);  // a code-19 resend: no retry spent, first send time refreshed
  EXPECT_EQ(t.TaskSendtime.load(), 150);
  // With a retry counted, send() moves only the latest send time: 200 is recorded there while the
  // first send time stays at 150.
  t.CurRetryTime = 1;
  t.send(200);
  EXPECT_EQ(t.TaskSendtime.load(), 150);
  EXPECT_EQ(t.TaskLastestSendTime.load(), 200);
  // renew() extends the lease by moving the latest send time and leaves the first one alone.
  t.renew(230);
  EXPECT_EQ(t.TaskLastestSendTime.load(), 230);
  EXPECT_EQ(t.TaskSendtime.load(), 150);
}

// A sent task expires when more than TaskExpiretime has passed. Expiry counts one retry, and the
// task ends once the count reaches MaxRetryTime, otherwise it goes back to waiting.
TEST(TransferTaskTest, EvaluateStatusLeaseBoundaryAndBudget) {
  struct Case {
    int32_t max_retry;
    int32_t spent_before;
    int64_t elapsed;
    TaskStaus want;
    int32_t want_spent;
    std::string want_err;
  };
  // With a lease of 30 and a send at 1000, time 1030 is still in the lease and 1031 is not. In the
  // third row the count goes from 2 to 3 and meets the budget of 3; in the fourth it goes from 0
  // to 1, already past a budget of 0.
  const Case cases[] = {
      {3, 0, 30, TASK_SENT, 0, ""},                                  // exactly the lease: not expired
      {3, 0, 31, TASK_WAITING, 1, ""},                               // one second later: expired, retries left
      {3, 2, 31, TASK_FINISHED, 3, "the migrate task has expired"},  // budget spent
      {0, 0, 31, TASK_FINISHED, 1, "the migrate task has expired"},
  };
  for (const auto& c : cases) {
    TransferTask t;
    t.TaskExpiretime = 30;
    t.MaxRetryTime = c.max_retry;
    // Set before send(), so in the row with two spent retries the send updates only the latest
    // send time.
    t.CurRetryTime = c.spent_before;
    t.send(1000);
    EXPECT_EQ(t.evaluateStatus(1000 + c.elapsed), c.want) << c.elapsed << " " << c.max_retry;
    EXPECT_EQ(t.CurRetryTime.load(), c.want_spent);
    EXPECT_EQ(t.ErrorInfo, c.want_err);
  }
  // Only handed-out tasks expire; an existing error text is kept.
  TransferTask waiting;
  waiting.TaskExpiretime = 1;
  // The time is far beyond the lease of 1, but the task was not sent, so neither its status nor
  // its retry count changes.
  EXPECT_EQ(waiting.evaluateStatus(1 << 30), TASK_WAITING);
  EXPECT_EQ(waiting.CurRetryTime.load(), 0);
  TransferTask failed;
  failed.TaskExpiretime = 1;
  // A budget of one is used up by the first expiry, which takes the task straight to finished at
  // time 5.
  failed.MaxRetryTime = 1;
  failed.ErrorInfo = "earlier";
  failed.send(0);
  EXPECT_EQ(failed.evaluateStatus(5), TASK_FINISHED);
  EXPECT_EQ(failed.ErrorInfo, "earlier");
}

// A finished task counts as succeeded while CurRetryTime is below MaxRetryTime: 1 of 2 passes, 2
// of 2 and 0 of 0 do not.
TEST(TransferTaskTest, SucceededFollowsBudgetRule) {
  TransferTask t;
  t.MaxRetryTime = 0;
  t.Status = TASK_FINISHED;
  EXPECT_FALSE(t.Succeeded());  // budget 0: every finished task counts as failed
  t.MaxRetryTime = 2;
  t.CurRetryTime = 1;
  EXPECT_TRUE(t.Succeeded());
  t.CurRetryTime = 2;
  EXPECT_FALSE(t.Succeeded());
}

// Add() refuses only when the buffer already holds more than its capacity. With capacity 2 it
// accepts at sizes 0, 1 and 2 and refuses at 3.
TEST(TransferTaskBufferTest, CapacityAllowsOneMoreThenRefuses) {
  TransferTaskBuffer buf(2);
  EXPECT_EQ(buf.Next().error().text, "the buffer is empty");
  std::vector<TransferTaskPtr> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(std::make_shared<TransferTask>());
    // The offset marks each task by its place in the order, so the one returned by Next() can be
    // recognised.
    tasks.back()->Offset = i;
  }
  EXPECT_TRUE(buf.Add(tasks[0]).ok());
  EXPECT_TRUE(buf.Add(tasks[1]).ok());
  EXPECT_TRUE(buf.Add(tasks[2]).ok());
  auto st = buf.Add(tasks[3]);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "the task buffer is full");
  EXPECT_EQ(buf.LocalTaskBuffer.size(), 3u);
  // HasDoneTask grows together with LocalTaskBuffer, and the refused task leaves no entry in
  // either.
  EXPECT_EQ(buf.HasDoneTask.size(), 3u);
  auto next = buf.Next();
  ASSERT_TRUE(next.ok());
  // The first dereference opens the result and the second reaches the task pointer it refers to.
  // Offset 0 shows that the oldest task comes first.
  EXPECT_EQ((**next)->Offset, 0);
  EXPECT_EQ(buf.LocalTaskBuffer.size(), 3u);  // Next does not remove
}

// The name is the fourth field, and a row with three or five fields yields an empty string. So
// does a malformed escape, without a partly decoded name, which means the caller cannot tell these
// cases apart from the result alone.
TEST(FindDstObjectNameForHttpTest, Table) {
  struct Case {
    std::vector<std::string> fields;
    std::string want;
  };
  const Case cases[] = {
      {{"a", "1", "STANDARD", "dst%2Fname+x"}, "dst/name x"},
      {{"a", "1", "STANDARD"}, ""},
      {{"a", "1", "STANDARD", "x", "y"}, ""},
      {{"a", "1", "STANDARD", "bad%zz"}, ""},
      {{"a", "1", "STANDARD", "trail%4"}, ""},
      {{"a", "1", "STANDARD", "%E4%B8%AD"}, "\xE4\xB8\xAD"},
  };
  for (const auto& c : cases) EXPECT_EQ(FindDstObjectNameForHttp(c.fields), c.want);
}

TEST(CodeTablesTest, NamesAndProviderLookup) {
  EXPECT_EQ(StatusCodeMap().at(450), "CODE_TASK_POOL_FULL");
  EXPECT_EQ(StatusCodeMap().at(451), "CODE_INVALID_TASK_TYPE");
  EXPECT_EQ(StatusCodeMap().at(455), "CODE_TASK_QUOTA_REACHED");
  EXPECT_EQ(StatusCodeMap().at(459), "CODE_INVALID_TASK_ID");
  EXPECT_EQ(AgentStatusMap().at(4), "AGENT_TOKEN_EXPIRE");
  EXPECT_EQ(StrategyTypeMap().at(2), "KEEP_NEWER");
  EXPECT_EQ(DataSourceDataDestTypeMap().size(), 15u);
  EXPECT_EQ(DataSourceDataDestTypeMap().at(15), "MIGRATE_FROM_FILESYSTEM_TO_FILESYSTEM");
  // The order matters: a provider's source type is its index here plus one, so COS is 1, VEX is 8
  // and FILESYSTEM is 13.
  const std::vector<std::string> providers = {"COS", "OSS", "OBS", "KODO", "FDS", "S3", "KS3",
                                              "VEX", "HTTP", "TOS", "VEXSHARE", "APAAS", "FILESYSTEM"};
  for (size_t i = 0; i < providers.size(); ++i) {
    std::string lower = providers[i];
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
    EXPECT_EQ(SrcTypeOfProvider(providers[i]), static_cast<int32_t>(i + 1));
    // The lower-case spelling must give the same number, so the lookup ignores case.
    EXPECT_EQ(SrcTypeOfProvider(lower), static_cast<int32_t>(i + 1));
    EXPECT_EQ(DataSourceDataDestTypeMap().at(static_cast<int32_t>(i + 1)), "MIGRATE_FROM_" + providers[i] + "_TO_VEX");
  }
  // An unknown provider gives 0, which lies outside the types 1 to 13 checked above.
  EXPECT_EQ(SrcTypeOfProvider("azure"), 0);
  // A filesystem destination changes only types 13 and 8 among those tried, to 15 and 14. The
  // destination is matched whole and without regard to case, so "FILESYSTEM/x" leaves 8 as it is.
  EXPECT_EQ(SrcTypeForDestination(13, "filesystem"), 15);
  EXPECT_EQ(SrcTypeForDestination(8, "FILESYSTEM"), 14);
  EXPECT_EQ(SrcTypeForDestination(8, "FILESYSTEM/x"), 8);
  EXPECT_EQ(SrcTypeForDestination(6, "FILESYSTEM"), 6);
}

// Plain and encrypted credentials must both stay out of the output, whichever format verb is used.
TEST(TaskInfoFormatTest, CredentialsNeverPrint) {
  TaskInfo t;
  t.SrcAk = "AKIDPLAIN";
  t.SrcSk = "SECRETPLAIN";
  t.SrcStsToken = "TOKENPLAIN";
  t.SrcAkEncrypt = "ENCAK";
  t.SrcSkEncrypt = "ENCSK";
  t.SrcStsTokenEncrypt = "ENCTOK";
  t.DstAk = "DSTAKPLAIN";
  t.DstSk = "DSTSKPLAIN";
  t.DstAkEncrypt = "ENCDAK";
  t.DstSkEncrypt = "ENCDSK";
  t.SrcBucketName = "visible-bucket";
  t.ObjectSize = 42;
  for (const char* verb : {"%v", "%+v", "%#v", "%s"}) {
    std::string s = util::Format(verb, t);
    for (const char* secret : {"AKIDPLAIN", "SECRETPLAIN", "TOKENPLAIN", "ENCAK", "ENCSK", "ENCTOK", "DSTAKPLAIN",
                               "DSTSKPLAIN", "ENCDAK", "ENCDSK"}) {
      EXPECT_EQ(s.find(secret), std::string::npos) << verb << ": " << s;
    }
    // Guards against passing for the wrong reason, since a formatter that printed nothing would
    // also hide the secrets.
    EXPECT_NE(s.find("visible-bucket"), std::string::npos) << s;
  }
  std::string sharp = util::Format("%#v", t);
  // A masked field keeps its name and shows asterisks in place of its value.
  EXPECT_EQ(sharp.rfind("dispatch.TaskInfo{Type:0, SrcType:0, SrcAk:\"***\"", 0), 0u) << sharp;
  EXPECT_NE(sharp.find("ObjectSize:42"), std::string::npos);
  EXPECT_NE(util::Format("%+v", t).find("SrcBucketName:visible-bucket "), std::string::npos);

  TransferTask tt;
  // A task holds its credentials in the shared settings, so the masking must also work when they
  // are printed through the task.
  tt.Settings = MakeTransferSettings([](TransferSettings& s) {
    s.SrcAkEncrypt = "ENCAK";
    s.DstSkEncrypt = "ENCDSK";
  });
  std::string ts = util::Format("%#v", tt);
  EXPECT_EQ(ts.find("ENCAK"), std::string::npos);
  EXPECT_EQ(ts.find("ENCDSK"), std::string::npos);
  EXPECT_NE(ts.find("SrcAkEncrypt:\"***\""), std::string::npos) << ts;
}

TEST(TaskInfoTest, ToTaskInfoCarriesDescriptionNotBookkeeping) {
  TransferTask t;
  t.Type = 0;
  t.Settings = MakeTransferSettings([](TransferSettings& s) {
    s.SrcType = 9;
    // The length is given because a string built from the bare literal would stop at the leading
    // zero byte. The copy has to keep both bytes.
    s.SrcAkEncrypt = std::string("\x00\x01", 2);
    s.DstBucketName = "dst";
    s.MigTaskInfoID = "mig";
    s.EncryptionType = 1;
    s.Strategy = 2;
  });
  t.TaskID = "tid";
  t.ObjectSize = 77;
  t.SrcObjectURL = "http://h/x";
  t.ErrTask = true;
  // Set only to show that it is not copied: the TaskInfo must come out with an empty RequestID.
  t.RequestID = "never-sent";
  TaskInfo i = ToTaskInfo(t);
  EXPECT_EQ(i.SrcType, 9);
  EXPECT_EQ(i.SrcAkEncrypt, std::string("\x00\x01", 2));
  EXPECT_EQ(i.DstBucketName, "dst");
  EXPECT_EQ(i.TaskID, "tid");
  EXPECT_EQ(i.MigTaskInfoID, "mig");
  EXPECT_EQ(i.ObjectSize, 77);
  EXPECT_EQ(i.SrcObjectURL, "http://h/x");
  EXPECT_TRUE(i.ErrTask);
  EXPECT_EQ(i.EncryptionType, 1);
  EXPECT_EQ(i.Strategy, 2);
  EXPECT_EQ(i.RequestID, "");
  EXPECT_EQ(i.SrcAk, "");
}

}  // namespace
}  // namespace tidemark::dispatch

namespace tidemark::dispatch {
namespace {

// A record taken from the pool after use is indistinguishable from a new one.
TEST(TransferTaskPool, ReusedRecordIsLikeANewTask) {
  TransferTaskPool pool(4);
  TransferTask* first = nullptr;
  {
    TransferTaskPtr t = pool.Acquire();
    // Kept only to compare addresses once the record has gone back to the pool.
    first = t.get();
    for (std::string* f : {&t->SrcObjectName, &t->SrcStorageClass, &t->SrcObjectURL, &t->DstObjectName, &t->TaskID,
                           &t->RequestID, &t->ErrorInfo}) {
      *f = "a value longer than any small-string buffer";
    }
    t->Settings = MakeTransferSettings([](TransferSettings& s) {
      for (std::string* f : {&s.SrcAkEncrypt, &s.SrcSkEncrypt, &s.SrcEndpoint, &s.SrcBucketName, &s.SrcRegion,
                             &s.SrcPrefix, &s.DstAkEncrypt, &s.DstSkEncrypt, &s.SrcStsTokenEncrypt, &s.DstEndpoint,
                             &s.DstBucketName, &s.DstRegion, &s.DstPrefix, &s.DstStorageClass,
                             &s.DstBucketStorageClass, &s.DstACL, &s.MigTaskInfoID, &s.UserID,
                             &s.TaskPerformanceSetting}) {
        *f = "a setting longer than any small-string buffer";
      }
      s.SrcType = 9;
      s.EncryptionType = 1;
      s.Strategy = 2;
    });
    t->Type = 3;
    t->TaskCreatetime = 5;
    t->TaskSendtime = 6;
    t->TaskLastestSendTime = 7;
    t->TaskExpiretime = 8;
    t->MaxRetryTime = 9;
    t->CurRetryTime = 10;
    t->Offset = 11;
    t->ObjectSize = 12;
    t->ErrTask = true;
    t->Status = TASK_FINISHED;
  }
  TransferTaskPtr again = pool.Acquire();
  EXPECT_EQ(again.get(), first);  // the record came back
  TransferTask fresh;
  again->Status = TASK_FINISHED;  // so that ErrorInfo prints
  fresh.Status = TASK_FINISHED;
  // Comparing the printed forms checks the printed fields in one step, so a value left from the
  // earlier use shows up as a difference.
  EXPECT_EQ(util::Format("%#v", *again), util::Format("%#v", fresh));
  EXPECT_TRUE(again->SrcObjectName.empty());
  EXPECT_EQ(again->Settings, NoTransferSettings());  // the settings are let go of
  EXPECT_TRUE(again->TaskID.empty());
  EXPECT_TRUE(again->ErrorInfo.empty());
}

// A record is taken with the settings it is to carry; reused for the same settings it keeps
// them, for others it takes the new ones.
TEST(TransferTaskPool, RecordsComeWithTheSettingsAskedFor) {
  TransferTaskPool pool(4);
  const TransferSettingsPtr a = MakeTransferSettings([](TransferSettings& s) { s.MigTaskInfoID = "a"; });
  const TransferSettingsPtr b = MakeTransferSettings([](TransferSettings& s) { s.MigTaskInfoID = "b"; });
  TransferTask* record = nullptr;
  {
    TransferTaskPtr t = pool.Acquire(a);
    record = t.get();
    EXPECT_EQ(t->Settings, a);
    // One reference is held by the test and one by the record.
    EXPECT_EQ(a.use_count(), 2);
  }
  EXPECT_EQ(a.use_count(), 2);  // an idle record holds on to its settings until it is taken again
  {
    TransferTaskPtr t = pool.Acquire(a);
    ASSERT_EQ(t.get(), record);
    EXPECT_EQ(t->Settings, a);
  }
  {
    TransferTaskPtr t = pool.Acquire(b);
    ASSERT_EQ(t.get(), record);
    EXPECT_EQ(t->Settings, b);
    // Taking the record for other settings releases the old ones, leaving only the test's own
    // reference.
    EXPECT_EQ(a.use_count(), 1);
    TransferTask fresh;
    fresh.Settings = b;
    EXPECT_EQ(util::Format("%#v", *t), util::Format("%#v", fresh));
  }
}

TEST(TransferTaskPool, KeepsAtMostItsLimitAndOutlivesItsOwner) {
  // Declared outside the pool's scope, so the two records taken last are still referenced when the
  // pool is destroyed.
  std::vector<TransferTaskPtr> held;
  {
    TransferTaskPool pool(2);
    for (int i = 0; i < 5; ++i) held.push_back(pool.Acquire());
    std::set<TransferTask*> before;
    for (auto& t : held) before.insert(t.get());
    held.clear();  // two records are kept, three freed
    // The kept ones come back first. (A freed record's address may be handed out again by the
    // allocator, so the cap itself is not visible from here.)
    for (int i = 0; i < 2; ++i) {
      held.push_back(pool.Acquire());
      EXPECT_TRUE(before.count(held.back().get())) << i;
    }
  }
  held.clear();  // dropped after the pool is gone: no crash, no leak under the sanitizers
}

// Records come back whichever thread drops them, up to the limit, and each comes back once.
TEST(TransferTaskPool, CountsIdleRecordsUpToItsLimit) {
  TransferTaskPool pool(3);
  EXPECT_EQ(pool.MaxIdle(), 3u);
  EXPECT_EQ(pool.Idle(), 0u);
  std::vector<TransferTaskPtr> held;
  for (int i = 0; i < 5; ++i) held.push_back(pool.Acquire());
  std::set<TransferTask*> distinct;
  for (auto& t : held) distinct.insert(t.get());
  EXPECT_EQ(distinct.size(), 5u);
  // The thread below drops five references, but this one keeps its record alive, so only four
  // records are released.
  auto copy = held[0];  // a second reference keeps the record out
  std::thread([&] { held.clear(); }).join();  // a thread's drops reach the pool when it ends
  EXPECT_EQ(pool.Idle(), 3u);  // four dropped, three kept
  std::thread([&] { copy.reset(); }).join();
  EXPECT_EQ(pool.Idle(), 3u);  // the limit holds
  std::set<TransferTask*> again;
  for (int i = 0; i < 3; ++i) held.push_back(pool.Acquire());
  for (auto& t : held) again.insert(t.get());
  EXPECT_EQ(again.size(), 3u);  // never the same record twice
  // The three idle records were all taken, so nothing is left in the pool.
  EXPECT_EQ(pool.Idle(), 0u);
}

// A thread takes records from the pool a batch at a time, takes back the records it dropped
// itself first, and hands its drops to the pool in batches (and when it ends).
TEST(TransferTaskPool, RecordsMoveBetweenThreadAndPoolInBatches) {
  TransferTaskPool pool(1000);
  // A separate thread is used because its end hands all 40 records to the pool, which gives a
  // known starting count.
  std::thread([&] {
    std::vector<TransferTaskPtr> other;
    for (int i = 0; i < 40; ++i) other.push_back(pool.Acquire());
  }).join();
  ASSERT_EQ(pool.Idle(), 40u);
  TransferTask* mine = nullptr;
  {
    TransferTaskPtr t = pool.Acquire();
    EXPECT_EQ(pool.Idle(), 8u);  // 32 taken under one lock, one of them in use
    mine = t.get();
  }
  TransferTaskPtr again = pool.Acquire();
  EXPECT_EQ(again.get(), mine);  // this thread's own drop comes first
  again.reset();
  std::vector<TransferTaskPtr> held;
  // Of these 200, 32 come from this thread's own stock, 8 from the pool, and the remaining 160
  // have to be new.
  for (int i = 0; i < 200; ++i) held.push_back(pool.Acquire());
  std::set<TransferTask*> distinct;
  for (auto& t : held) distinct.insert(t.get());
  EXPECT_EQ(distinct.size(), 200u);
  EXPECT_EQ(pool.Idle(), 0u);
  held.clear();  // full batches go to the pool at once; at most a batch stays with the thread
  EXPECT_GE(pool.Idle(), 200u - 64u);
  EXPECT_LE(pool.Idle(), 200u);
}

// Many threads dropping records while another acquires: once they have all ended, every
// record is idle up to the limit.
TEST(TransferTaskPool, DropsFromManyThreads) {
  TransferTaskPool pool(64);
  std::vector<std::thread> ts;
  std::vector<std::vector<TransferTaskPtr>> batches(4);
  for (auto& b : batches) {
    for (int i = 0; i < 50; ++i) {
      b.push_back(pool.Acquire());
      // Leaves a mark that the acquiring thread would see if a record were handed out without
      // being cleared.
      b.back()->TaskID = "id-" + std::to_string(i);
    }
  }
  for (auto& b : batches) ts.emplace_back([&b] { b.clear(); });
  ts.emplace_back([&pool] {
    for (int i = 0; i < 30; ++i) {
      auto t = pool.Acquire();
      EXPECT_TRUE(t->TaskID.empty());
    }
  });
  for (auto& t : ts) t.join();
  // The four threads drop 200 records against a limit of 64, so the pool ends up full however the
  // threads interleave.
  EXPECT_EQ(pool.Idle(), 64u);
}

// The reply written straight from the records is the encoding of their TaskInfo copies.
TEST(EncodeGetTaskResponse, SameBytesAsTheTaskInfoReply) {
  std::vector<TransferTaskPtr> tasks;
  for (int i = 0; i < 3; ++i) {
    auto t = std::make_shared<TransferTask>();
    t->Settings = MakeTransferSettings([&](TransferSettings& s) {
      s.SrcType = 6 + i;
      s.SrcAkEncrypt = std::string(256, static_cast<char>('a' + i));
      s.DstSkEncrypt = "dsk";
      s.SrcEndpoint = "src.example";
      s.SrcBucketName = "b";
      s.DstBucketName = "d";
      s.DstACL = "private";
      s.EncryptionType = 1;
      s.MigTaskInfoID = "m";
      s.UserID = "";
      s.Strategy = i;
    });
    t->SrcObjectName = "dir/object-" + std::to_string(i);
    // Only the second record has a URL and only the third is marked as an error task, so both set
    // and unset fields are encoded.
    t->SrcObjectURL = i == 1 ? "http://h/x" : "";
    t->DstObjectName = "dst/" + std::to_string(i);
    t->TaskID = "_b_dir/object_" + std::to_string(i);
    t->ObjectSize = int64_t{1} << (20 + i);
    t->ErrTask = i == 2;
    // TaskInfo leaves this field empty, so writing it from the record would make the bytes differ.
    t->RequestID = "never sent";
    tasks.push_back(t);
  }
  // Zero covers the empty reply, and one and three cover a single task and a repeated field.
  for (size_t n : {size_t{0}, size_t{1}, size_t{3}}) {
    std::vector<TransferTaskPtr> some(tasks.begin(), tasks.begin() + static_cast<long>(n));
    GetTaskResponse rsp;
    for (const auto& t : some) rsp.Tasks.push_back(ToTaskInfo(*t));
    EXPECT_EQ(EncodeGetTaskResponse(some), Encode(rsp)) << n;
  }
}

// An error names the percent sign and up to two characters after it, so "%zz1" reports "%zz" and
// "ab%4" reports "%4". A plus decoded from %2B stays a plus and is not turned into a space.
TEST(QueryUnescape, DecodesOrNamesTheMalformedEscape) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;  // the decoded text, or the error text
  } cases[] = {
      {"a+b%41%c3%A9", true, "a bA\xc3\xa9"},
      {"", true, ""},
      {"ab%4", false, "invalid URL escape \"%4\""},
      {"%zz1", false, "invalid URL escape \"%zz\""},
      {"x%", false, "invalid URL escape \"%\""},
      {"%2B%2b+%20", true, "++  "},
      {"a%00b%ff", true, std::string("a\0b\xff", 4)},
      {"dir%2Fsub%2Fobject-1.bin", true, "dir/sub/object-1.bin"},
      {"ok%4g", false, "invalid URL escape \"%4g\""},
      {"%g4ok", false, "invalid URL escape \"%g4\""},
  };
  for (const auto& c : cases) {
    auto got = QueryUnescape(c.in);
    // Old content that must be replaced, not appended to, when decoding succeeds.
    std::string into = "stale";
    EXPECT_EQ(QueryUnescapeTo(c.in, into), c.ok) << c.in;
    // An ASSERT, because the branches below read either the value or the error and need the
    // matching one to exist.
    ASSERT_EQ(static_cast<bool>(got), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.in;
      EXPECT_EQ(into, c.want) << c.in;
    } else {
      EXPECT_EQ(got.error().text, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace tidemark::dispatch
