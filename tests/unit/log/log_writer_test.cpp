// Queues and rotated file writers, driven by a fake clock instead of waiting.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <thread>

#include "log/log.h"
#include "log/log_writer.h"
#include "log_test_util.h"

namespace tidemark::log {
namespace {
using namespace tidemark::log::testing;
namespace fs = std::filesystem;

// Created stays at 10:30 whatever the clock says. Files still rotate at 11:00 and later in the
// tests below, so rotation follows the clock in the options and not the record's own time.
std::shared_ptr<const LogRecord> Msg(const std::string& m, LevelType l = LevelType::INFO) {
  auto r = std::make_shared<LogRecord>();
  r->Level = l;
  r->Created = std::chrono::system_clock::time_point(std::chrono::seconds(At(10, 30)));
  r->Source = "x.cpp:1";
  r->Message = m;
  return r;
}

// The writer options point at settings, clock and errors inside this object, so it must outlive
// the writer. Tests declare the harness first, which destroys the writer before it.
struct Harness {
  TempDir dir;
  Settings settings;
  // Off the full hour, so a rollover aligned to the hour (11:00) and one counted from the start
  // (11:17) differ.
  FakeClock clock{At(10, 17)};
  Capture errors;
  FileWriterOptions Opts(Flavor fl) {
    FileWriterOptions o;
    o.flavor = fl;
    o.settings = &settings;
    o.clock = clock.Fn();
    o.errorSink = errors.Sink();
    return o;
  }
  std::shared_ptr<TimeFileLogWriter> Make(Flavor fl, const std::string& name, const std::string& when, int64_t keep) {
    auto w = NewTimeFileLogWriter(dir.str(name), when, keep, Opts(fl));
    // Creation can give null. The %M format leaves just the message and a newline in the file, so
    // tests can compare whole contents.
    if (w) w->SetFormat("%M");
    return w;
  }
  // The clock is set before the record is queued, and Flush waits until it has been handled.
  // Without that wait the next call could move the clock before the writer read it.
  void Write(TimeFileLogWriter& w, int64_t at, const std::string& m) {
    clock.Set(at);
    w.LogWrite(Msg(m));
    w.Flush();
  }
};

// From 10:17 the worker's first rollover is the next full hour. A record at 10:59:59 still goes to
// the old file, one at exactly 11:00 starts the new one, and the backup carries the hour that
// ended, 10.
TEST(FileWriterTest, WorkerHourlyRotatesAtAlignedBoundary) {
  Harness h;
  auto w = h.Make(Flavor::Worker, "worker.log", "h", 0);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->rolloverAt(), At(11, 0));
  h.Write(*w, At(10, 30), "a");
  h.Write(*w, At(10, 59, 59), "b");
  EXPECT_EQ(Names(h.dir.path()), std::vector<std::string>{"worker.log"});
  h.Write(*w, At(11, 0), "c");
  EXPECT_EQ(ReadFile(h.dir.path() / "worker.log.2024050110"), "a\nb\n");
  EXPECT_EQ(ReadFile(h.dir.path() / "worker.log"), "c\n");
  EXPECT_EQ(w->rolloverAt(), At(12, 0));
  // A quiet period: the next record long after still names the backup after the period that ended.
  h.Write(*w, At(14, 5), "d");
  // The rollover was due at 12:00, so the backup is named after the hour before it, 11. The next
  // rollover is worked out from 14:05 and skips the quiet hours, giving 15:00.
  EXPECT_EQ(ReadFile(h.dir.path() / "worker.log.2024050111"), "c\n");
  EXPECT_EQ(w->rolloverAt(), At(15, 0));
  EXPECT_EQ(h.errors.Text(), "");
  w->Close();
}

// The agent counts from its start: 10:17 plus one hour is 11:17, so the record at 11:00 does not
// rotate. The backup is named after the start of the period, 11:17 minus one hour, which falls in
// hour 10.
TEST(FileWriterTest, AgentHourlyRotatesOneIntervalAfterStart) {
  Harness h;
  auto w = h.Make(Flavor::Agent, "agent.log", "H", 0);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->rolloverAt(), At(11, 17));
  h.Write(*w, At(10, 30), "a");
  h.Write(*w, At(11, 0), "b");
  EXPECT_EQ(Names(h.dir.path()), std::vector<std::string>{"agent.log"});
  h.Write(*w, At(11, 17), "c");
  EXPECT_EQ(ReadFile(h.dir.path() / "agent.log.2024-05-01_10"), "a\nb\n");
  EXPECT_EQ(ReadFile(h.dir.path() / "agent.log"), "c\n");
  EXPECT_EQ(w->rolloverAt(), At(12, 17));
  w->Close();
}

// Worker D is aligned to the UTC day, while agent D runs 24 hours from the start and rolls over at
// 10:17 the next day. The worker handles NEXTHOUR and the unknown unit weekly like a day, where
// the agent takes NEXTHOUR as the next full hour, 11:00.
TEST(FileWriterTest, RotationUnits) {
  struct Case {
    Flavor fl;
    const char* when;
    int64_t firstRollover;
    int64_t rotateAt;
    const char* backup;
  } cases[] = {
      {Flavor::Worker, "M", At(10, 18), At(10, 18, 30), "w.log.2024-05-01_10-17"},
      {Flavor::Worker, "D", kMay1 + 86400, kMay1 + 86400 + 5, "w.log.2024-05-01"},
      {Flavor::Worker, "MIDNIGHT", kMay1 + 86400, kMay1 + 86400, "w.log.2024-05-01"},
      {Flavor::Worker, "NEXTHOUR", kMay1 + 86400, kMay1 + 86400, "w.log.2024-05-01"},
      {Flavor::Worker, "weekly", kMay1 + 86400, kMay1 + 86400, "w.log.2024-05-01"},
      {Flavor::Agent, "M", At(10, 18), At(10, 18), "w.log.2024-05-01_10-17"},
      {Flavor::Agent, "D", At(10, 17) + 86400, At(10, 17) + 86400, "w.log.2024-05-01"},
      {Flavor::Agent, "MIDNIGHT", kMay1 + 86400, kMay1 + 86400, "w.log.2024-05-01"},
      {Flavor::Agent, "NEXTHOUR", At(11, 0), At(11, 0), "w.log.2024-05-01_10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    Harness h;
    auto w = h.Make(c.fl, "w.log", c.when, 0);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->rolloverAt(), c.firstRollover);
    h.Write(*w, At(10, 17, 10), "a");
    h.Write(*w, c.rotateAt, "b");
    EXPECT_EQ(ReadFile(h.dir.path() / c.backup), "a\n") << ::testing::PrintToString(Names(h.dir.path()));
    EXPECT_EQ(ReadFile(h.dir.path() / "w.log"), "b\n");
    EXPECT_GT(w->rolloverAt(), c.rotateAt);
    w->Close();
  }
}

// The unit is checked before the file is created, so a refusal leaves no empty log behind. The
// worker accepts the same word as a daily unit.
TEST(FileWriterTest, AgentRefusesUnknownUnit) {
  Harness h;
  EXPECT_EQ(h.Make(Flavor::Agent, "a.log", "weekly", 0), nullptr);
  EXPECT_EQ(h.errors.Text(), "NewTimeFileLogWriter(\"" + h.dir.str("a.log") + "\"): invalid value of when:weekly \n");
  EXPECT_FALSE(fs::exists(h.dir.path() / "a.log"));
}

// Letter case is ignored, but the whole word must match: even a trailing space is refused.
TEST(FileWriterTest, AgentRotationUnitsInAnyCase) {
  const std::pair<const char*, bool> cases[] = {{"D", true},        {"h", true},     {"m", true},
                                                {"Midnight", true}, {"nexthour", true}, {"W", false},
                                                {"", false},        {"HH", false},   {"MIDNIGHT ", false}};
  for (const auto& [when, ok] : cases) EXPECT_EQ(AgentAcceptsWhen(when), ok) << when;
}

// At 11:00 the name for hour 10 is taken, so the worker leaves that backup alone, appends b to the
// live file and still moves its rollover on to 12:00. The hour 11 backup therefore also holds a,
// written at 10:30.
TEST(FileWriterTest, WorkerExistingBackupKeepsAppending) {
  Harness h;
  WriteFile(h.dir.path() / "worker.log.2024050110", "old\n");
  auto w = h.Make(Flavor::Worker, "worker.log", "H", 0);
  ASSERT_TRUE(w);
  h.Write(*w, At(10, 30), "a");
  h.Write(*w, At(11, 0), "b");
  EXPECT_EQ(ReadFile(h.dir.path() / "worker.log.2024050110"), "old\n");
  EXPECT_EQ(ReadFile(h.dir.path() / "worker.log"), "a\nb\n");
  // The next period rotates normally, and the whole file goes to that period's name.
  h.Write(*w, At(12, 0), "c");
  EXPECT_EQ(ReadFile(h.dir.path() / "worker.log.2024050111"), "a\nb\n");
  EXPECT_EQ(ReadFile(h.dir.path() / "worker.log"), "c\n");
  w->Close();
}

// Unlike the worker, the agent gives up the earlier backup of the same name. The rollover is due
// at 11:17, so b at 11:20 triggers it.
TEST(FileWriterTest, AgentExistingBackupIsReplaced) {
  Harness h;
  WriteFile(h.dir.path() / "agent.log.2024-05-01_10", "old\n");
  auto w = h.Make(Flavor::Agent, "agent.log", "H", 0);
  ASSERT_TRUE(w);
  h.Write(*w, At(10, 30), "a");
  h.Write(*w, At(11, 20), "b");
  EXPECT_EQ(ReadFile(h.dir.path() / "agent.log.2024-05-01_10"), "a\n");
  w->Close();
}

// Creating the writer is enough to prune; no record is written. With 3 to keep out of 5 matching
// files, the two oldest names go and indexes 2 to 4 survive. A suffix must fit the hourly pattern
// exactly: a date without an hour or an added .gz is neither counted nor deleted.
TEST(FileWriterTest, BackupCountDeletesOnlyOldestMatching) {
  struct Case {
    Flavor fl;
    const char* base;
    std::vector<std::string> matching;  // ascending
    std::vector<std::string> others;
  } cases[] = {
      {Flavor::Worker,
       "worker.log",
       {"worker.log.2024050101", "worker.log.2024050102", "worker.log.2024050103", "worker.log.2024050104",
        "worker.log.2024050105"},
       {"worker.log.wf", "worker.log.wf.2024050101", "worker.log.20240501", "worker.log.2024050101.gz",
        "worker.logx.2024050101", "other.2024050101"}},
      {Flavor::Agent,
       "agent.log",
       {"agent.log.2024-04-30_23", "agent.log.2024-05-01_00", "agent.log.2024-05-01_01", "agent.log.2024-05-01_02",
        "agent.log.2024-05-01_03"},
       {"agent.wf.log", "agent.wf.log.2024-04-30_01", "agent.log.2024050101", "agent.log.2024-05-01"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    Harness h;
    for (const auto& n : c.matching) WriteFile(h.dir.path() / n, n);
    for (const auto& n : c.others) WriteFile(h.dir.path() / n, n);
    auto w = h.Make(c.fl, c.base, "H", 3);
    ASSERT_TRUE(w);
    for (size_t i = 0; i < c.matching.size(); ++i)
      EXPECT_EQ(fs::exists(h.dir.path() / c.matching[i]), i >= 2) << c.matching[i];
    for (const auto& n : c.others) EXPECT_TRUE(fs::exists(h.dir.path() / n)) << n;
    w->Close();
  }
}

TEST(FileWriterTest, BackupCountZeroOrBeyondTheFilesKeepsEverything) {
  // 4294967297 is 2^32 + 1: narrowed to 32 bits it would keep a single backup.
  for (int64_t keep : {int64_t{0}, int64_t{4294967297LL}}) {
    SCOPED_TRACE(keep);
    Harness h;
    for (int i = 1; i <= 5; ++i) WriteFile(h.dir.path() / ("worker.log.202405010" + std::to_string(i)), "x");
    auto w = h.Make(Flavor::Worker, "worker.log", "H", keep);
    ASSERT_TRUE(w);
    h.Write(*w, At(10, 30), "a");
    h.Write(*w, At(11, 0), "b");
    // Five prepared files, the backup for hour 10 made at 11:00, and the live file.
    EXPECT_EQ(Names(h.dir.path()).size(), 7u);
    w->Close();
  }
}

// The first rollover comes from the existing file's modification time, not from the clock. With an
// hourly unit and a file 48 hours old it is long past, so the file moves before any record
// arrives. The clock is set to real time because the modification time is relative to the real
// present.
TEST(FileWriterTest, ExistingFileModificationTimeSetsFirstRotation) {
  Harness h;
  const auto p = h.dir.path() / "worker.log";
  WriteFile(p, "yesterday\n");
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(48));
  // The real modification time is two days back, the fake clock in 2024: the old file belongs to
  // a period long gone and is moved aside at creation.
  h.clock.Set(static_cast<int64_t>(std::time(nullptr)));
  auto w = h.Make(Flavor::Worker, "worker.log", "H", 0);
  ASSERT_TRUE(w);
  EXPECT_EQ(ReadFile(p), "");
  size_t backups = 0;
  // The backup name depends on when the test runs, so it is found by its prefix.
  for (const auto& n : Names(h.dir.path()))
    if (n.rfind("worker.log.", 0) == 0) {
      ++backups;
      EXPECT_EQ(ReadFile(h.dir.path() / n), "yesterday\n");
    }
  EXPECT_EQ(backups, 1u);
  w->Close();
}

// A failed rotation is final: the writer reports it and stops, and the record that triggered it is
// lost too, so the live file keeps just a.
TEST(FileWriterTest, RotationFailureStopsWriter) {
  Harness h;
  auto w = h.Make(Flavor::Agent, "agent.log", "H", 0);
  ASSERT_TRUE(w);
  h.Write(*w, At(10, 30), "a");
  // The backup name is taken by a non-empty directory: removing it fails.
  fs::create_directories(h.dir.path() / "agent.log.2024-05-01_10" / "keep");
  h.Write(*w, At(11, 20), "b");
  const std::string err = h.errors.Text();
  EXPECT_EQ(err.rfind("NewTimeFileLogWriter(\"" + h.dir.str("agent.log") + "\"): Rotate: ", 0), 0u) << err;
  EXPECT_TRUE(w->stopped());
  h.Write(*w, At(11, 30), "c");  // dropped at once
  EXPECT_EQ(ReadFile(h.dir.path() / "agent.log"), "a\n");
  EXPECT_TRUE(fs::exists(h.dir.path() / "agent.log.2024-05-01_10" / "keep"));
  w->Close();
}

TEST(FileWriterTest, UnopenableFileGivesNone) {
  Harness h;
  fs::create_directories(h.dir.path() / "taken.log");  // a directory cannot be opened for appending
  EXPECT_EQ(h.Make(Flavor::Worker, "taken.log", "H", 0), nullptr);
  EXPECT_EQ(h.errors.Text().rfind("FileLogWriter(\"" + h.dir.str("taken.log") + "\"): ", 0), 0u) << h.errors.Text();
}

// A console writer whose sink blocks until released, to fill the queue deterministically.
struct GatedSink {
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are set once and never reset. Because they hold the state, a notification sent
  // before the other side waits is not lost, and once open is true later records pass straight
  // through.
  bool entered = false, open = false;
  std::vector<std::string> lines;
  void Write(std::string_view s) {
    std::unique_lock<std::mutex> lk(mu);
    entered = true;
    cv.notify_all();
    // The wait releases mu, which lets WaitEntered and Open take it while the writer is held here.
    cv.wait(lk, [&] { return open; });
    lines.emplace_back(s);
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
  void Open() {
    std::lock_guard<std::mutex> lk(mu);
    open = true;
    cv.notify_all();
  }
};

// With record 1 held by the sink, 2 and 3 fill the queue of two, and 4 and 5 are dropped without
// waiting. The newest records are lost, not the oldest, so the third line is 3.
TEST(QueueTest, NonBlockingDropsWhenFull) {
  Settings s;
  s.LogBufferLength = 2;
  s.LogWithBlocking = false;
  GatedSink gate;
  auto w = NewConsoleLogWriter(s, [&](std::string_view v) { gate.Write(v); });
  w->LogWrite(Msg("1"));
  gate.WaitEntered();  // record 1 is out of the queue, held by the sink
  for (const char* m : {"2", "3", "4", "5"}) w->LogWrite(Msg(m));
  gate.Open();
  w->Flush();
  ASSERT_EQ(gate.lines.size(), 3u);
  EXPECT_EQ(gate.lines[0], "[05/01/24 10:30:00] [INFO] 1\n");
  EXPECT_NE(gate.lines[2].find("] 3\n"), std::string::npos);
  w->Close();
}

TEST(QueueTest, BlockingKeepsEveryRecordInOrder) {
  Settings s;
  s.LogBufferLength = 2;
  GatedSink gate;
  auto w = NewConsoleLogWriter(s, [&](std::string_view v) { gate.Write(v); });
  w->LogWrite(Msg("1"));
  gate.WaitEntered();
  // The writes need their own thread: while the gate is shut, 2 and 3 fill the queue and the write
  // of 4 has to wait. The test thread stuck there could never open the gate.
  std::thread producer([&] {
    for (const char* m : {"2", "3", "4", "5"}) w->LogWrite(Msg(m));
  });
  gate.Open();
  producer.join();
  w->Flush();
  ASSERT_EQ(gate.lines.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_NE(gate.lines[i].find("] " + std::to_string(i + 1) + "\n"), std::string::npos);
  w->Close();
}

// The writer lingers after its first record so that a busy process wakes it once per batch.
// With a linger far longer than any test, each batch below can only have ended early for the
// reason under test; a queue that lingered anyway would hang the test, not pass it.
TEST(QueueTest, TheWriterTakesRecordsInBatchesAndFlushOrAFillingQueueEndsItsWait) {
  // Half of 100 is 50 records. Half of 100000 would be 50000, yet 512 are enough there, so the
  // mark has an upper limit. The 3 records of the flush case stay below it.
  struct Case {
    const char* name;
    size_t capacity;
    size_t records;
    bool flush;  // else the queue reaches the wake-up mark
  } cases[] = {
      {"flush", 100, 3, true},
      {"half full", 100, 50, false},
      {"large queue wakes at 512", 100000, 512, false},
  };
  for (const auto& c : cases) {
    RecordQueue q(c.capacity, std::chrono::hours(1));
    std::deque<RecordQueue::Item> batch;
    std::promise<size_t> firstBatch;
    std::thread writer([&] {
      bool got = q.PopBatch(batch);
      firstBatch.set_value(got ? batch.size() : 0);
      q.Done();
    });
    for (size_t i = 0; i < c.records; ++i) ASSERT_TRUE(q.Push(Msg(std::to_string(i)), false, c.capacity)) << c.name;
    if (c.flush) q.WaitIdle();
    auto f = firstBatch.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
    EXPECT_EQ(f.get(), c.records) << c.name;  // one wake-up took every record
    writer.join();
    q.CloseQueue();
  }
}

// PushEnd puts a marker behind the two records and ends the linger. The marker is an item in the
// batch but not a record, so it is left out of the count. The loop works whether the items arrive
// together or in several batches.
TEST(QueueTest, CloseEndsALingeringWriterWithItsRecords) {
  RecordQueue q(100, std::chrono::hours(1));
  std::deque<RecordQueue::Item> batch;
  std::promise<size_t> got;
  std::thread writer([&] {
    size_t n = 0;
    while (q.PopBatch(batch)) {
      for (const auto& item : batch) n += item.end ? 0 : 1;
      bool end = !batch.empty() && batch.back().end;
      batch.clear();
      q.Done();
      if (end) break;
    }
    got.set_value(n);
  });
  ASSERT_TRUE(q.Push(Msg("a"), false, 100));
  ASSERT_TRUE(q.Push(Msg("b"), false, 100));
  q.PushEnd();
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(f.get(), 2u);
  writer.join();
}

}  // namespace
}  // namespace tidemark::log

namespace tidemark::log {
namespace {
using namespace tidemark::log::testing;

// Local-time rules need a zone other than UTC; restored for the other tests.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // Goes back to UTC, the value kUtcZone set, and not to a saved one.
  ~ZoneGuard() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// POSIX zone strings have the sign reversed: CST-8 is UTC+8 and IST-5:30 is UTC+5:30. In UTC+8,
// midnight falls at 16:00 UTC. In UTC+5:30 the start is 15:47 local, so the next full hour, 16:00,
// is 10:30 UTC. Worker D keeps to UTC days even after rotating.
TEST(FileWriterZoneTest, LocalMidnightAndHourRules) {
  struct Case {
    const char* zone;
    Flavor fl;
    const char* when;
    int64_t first;        // rolloverAt at creation (clock 10:17 UTC)
    int64_t rotateAt;     // the record that rotates
    int64_t afterRotate;  // rolloverAt afterwards
  } cases[] = {
      // worker: aligned at first, then the next local midnight (UTC+8: 16:00 UTC)
      {"CST-8", Flavor::Worker, "MIDNIGHT", kMay1 + 86400, kMay1 + 86400, kMay1 + 86400 + 16 * 3600},
      {"CST-8", Flavor::Worker, "D", kMay1 + 86400, kMay1 + 86400, kMay1 + 2 * 86400},
      // agent: local midnight and local full hour from the start
      {"CST-8", Flavor::Agent, "MIDNIGHT", At(16, 0), At(16, 0), At(16, 0) + 86400},
      {"IST-5:30", Flavor::Agent, "NEXTHOUR", At(10, 30), At(10, 30), At(11, 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.when);
    // Declared before the harness and the writer, so the zone is set when the first rollover is
    // computed and restored after both are gone.
    ZoneGuard zone(c.zone);
    Harness h;
    auto w = h.Make(c.fl, "z.log", c.when, 0);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->rolloverAt(), c.first);
    h.Write(*w, At(10, 20), "a");
    h.Write(*w, c.rotateAt, "b");
    EXPECT_EQ(ReadFile(h.dir.path() / "z.log"), "b\n");
    EXPECT_EQ(w->rolloverAt(), c.afterRotate);
    w->Close();
  }
}

}  // namespace
}  // namespace tidemark::log
