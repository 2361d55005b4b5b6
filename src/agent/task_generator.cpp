/*
 * Registers this agent with the control plane, turns the answered items into task records and
 * keeps them in a table keyed by task ID. init builds the client and fills the table,
 * reLoadTaskList empties and refills it, and Stop raises the stop flag, sends the quit request,
 * joins the loops and removes the slice files. StartLoops runs the two loops on their own threads,
 * and pause is a sleep that the stop flag cuts short. The table and the token are guarded by mu_;
 * an answered registration advances epoch_, which tells older reports from current ones.
 */
#include "agent/task_generator.h"

#include <algorithm>
#include <ctime>

#include "agent/list_file.h"
#include "kvo/body.h"
#include "log/log.h"
#include "util/crypto.h"
#include "util/format.h"
#include "util/thread_name.h"

namespace tidemark::agent {
namespace {

// Held by both accessors while they copy or replace the pointer, because reading and writing one
// shared_ptr object from two threads is a data race.
std::mutex g_defaultMu;
// The slot is allocated on first use and not freed, so a thread still running during static
// destruction can reach it. The caller holds g_defaultMu, since the result refers to the shared
// slot itself.
std::shared_ptr<AgentGenerator>& DefaultSlot() {
  static std::shared_ptr<AgentGenerator>* slot = new std::shared_ptr<AgentGenerator>();
  return *slot;
}

// Runs from 0 to 1439: 13:45 gives 13 * 60 + 45 = 825. localtime_r writes into the local tm, where
// localtime would share one static result between threads.
int64_t LocalMinuteOfDay() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_hour * 60 + tm.tm_min;
}

// Records alive at once for a migration task: its buffer (LocalBufferTaskSize + 1), the task
// manager's queue (up to 2 x OnlineTaskMaxNum + 1) and online table (OnlineTaskMaxNum + 1), and
// about one table's worth finished and waiting for the progress report. As many may come back
// together when the pipeline drains; a pool that keeps fewer frees the rest only to allocate
// them again for the next lines.
size_t RecordPoolSize(int64_t localBufferTaskSize, int64_t onlineTaskMaxNum) {
  // Negative settings count as zero. A buffer of 1000 and an online limit of 500 give 1000 + 1 + 4
  // * 501 = 3005; the 4 is two shares for the queue, one for the online table and one for finished
  // records.
  const int64_t held = std::max<int64_t>(localBufferTaskSize, 0) + 1 + 4 * (std::max<int64_t>(onlineTaskMaxNum, 0) + 1);
  // The cap of 2^22 = 4194304 records keeps a huge setting from asking for an unbounded pool, and
  // the pool's own default is the floor.
  return std::max<size_t>(dispatch::TransferTaskPool::kDefaultMaxIdle, static_cast<size_t>(std::min<int64_t>(held, int64_t{1} << 22)));
}

// toupper is undefined for negative values other than EOF, which a plain char above 0x7f can be,
// hence the cast to unsigned char first.
std::string Upper(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The returned copy keeps the generator alive for the caller even if another thread replaces the
// slot right afterwards.
std::shared_ptr<AgentGenerator> DefaultAgentGenerator() {
  std::lock_guard<std::mutex> lock(g_defaultMu);
  return DefaultSlot();
}

void SetDefaultAgentGenerator(std::shared_ptr<AgentGenerator> g) {
  std::lock_guard<std::mutex> lock(g_defaultMu);
  DefaultSlot() = std::move(g);
}

// Derives the shorter waits from two intervals. A pass of 10000 ms and a report of 60000 ms give
// an idle wait of 5000, a quota backoff of 2000 and a report retry of 6000.
GeneratorPace GeneratorPace::FromIntervals(std::chrono::milliseconds pass, std::chrono::milliseconds report) {
  GeneratorPace p;
  p.DispatchPass = pass;
  p.DispatchIdle = pass / 2;
  p.GeneratorPaused = pass;
  p.QuotaBackoff = pass / 5;
  p.SliceDoneWait = pass;
  // Reaches its 50 ms cap at a pass of 10000 ms. A pass of 2000 ms gives 10, and one under 200 ms
  // gives 0 by integer division.
  p.ConsumerDrain = std::min(std::chrono::milliseconds(50), pass / 200);
  p.ReportInterval = report;
  p.ReportRetry = report / 10;
  return p;
}

// Zeroes the same waits that FromIntervals sets. pause does not block on a zero duration and just
// reports whether to go on.
GeneratorPace GeneratorPace::None() {
  GeneratorPace p;
  p.DispatchPass = p.DispatchIdle = p.GeneratorPaused = p.QuotaBackoff = p.SliceDoneWait = p.ConsumerDrain =
      p.ReportInterval = p.ReportRetry = std::chrono::milliseconds(0);
  return p;
}

// settings_ and tm_ are declared before taskPool_ and so are initialised first. The pool size must
// read these members, because the parameters have been moved from by then. A null task manager
// counts as an online limit of 0.
AgentGenerator::AgentGenerator(GeneratorSettings settings, std::shared_ptr<dispatch::TaskManager> tm,
                               net::HttpClient& http)
    : settings_(std::move(settings)),
      tm_(std::move(tm)),
      taskPool_(RecordPoolSize(settings_.LocalBufferTaskSize, tm_ ? tm_->onlineTaskMaxNum() : 0)),
      http_(http),
      clock_(dispatch::SystemUnixSeconds),
      minuteOfDay_(LocalMinuteOfDay) {
  // A pass needs at least one dispatch thread to take what the producer hands over.
  if (settings_.DispatchConcurrency < 1) settings_.DispatchConcurrency = 1;
}

// Unlike Stop, this sends no quit request and leaves the slice files. It has to wait for the
// loops, since they use this object's members.
AgentGenerator::~AgentGenerator() {
  stop_.store(true);
  {
    // Taking sleepMu_ between setting the flag and notifying closes a gap: pause may have tested
    // the flag but not started to wait, and without the lock it would miss the wakeup and sleep
    // its full time.
    std::lock_guard<std::mutex> lock(sleepMu_);
    sleepCv_.notify_all();
  }
  joinLoops();
}

void AgentGenerator::joinLoops() {
  std::lock_guard<std::mutex> lock(loopsMu_);
  for (auto& t : loops_) {
    // A joined thread is no longer joinable, so Stop followed by the destructor joins each one
    // once. A loop thread that gets here skips itself, because joining oneself is an error.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

// The predicate absorbs spurious wakeups, and a flag raised beforehand ends the wait before it
// begins. A zero or negative duration does not block.
bool AgentGenerator::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(sleepMu_);
  if (d.count() > 0) sleepCv_.wait_for(lock, d, [&] { return stop_.load(); });
  return !stop_.load();
}

// Call it after init, which builds the client and clears the stop flags, as the threads run from
// the moment they are added. Each further call would add another pair.
void AgentGenerator::StartLoops() {
  std::lock_guard<std::mutex> lock(loopsMu_);
  loops_.emplace_back([this] {
    util::NameThisThread("generator");
    TaskGeneratorLoop();
  });
  loops_.emplace_back([this] {
    util::NameThisThread("progress");
    TaskUpdateLoop();
  });
}

Status AgentGenerator::init(net::HttpClient* httpOverride) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared before the client is built, so a failed init leaves an empty table and not the tasks
    // of an earlier registration.
    dispatchMap_.clear();
  }
  // A flag left over from an earlier Stop would make pause return false at once.
  stop_.store(false);
  stopGenerator_.store(false);
  AgentClientSettings cs;
  cs.AccessKeyID = settings_.AccessKeyID;
  cs.SecretAccessKey = settings_.SecretAccessKey;
  cs.Host = settings_.ServerHost;
  cs.Path = settings_.ServerPath;
  cs.Http = httpOverride;
  auto client = AgentClient::New(cs);
  if (!client) return client.error();
  agentClient_ = std::move(*client);
  std::lock_guard<std::mutex> report(reportMu_);
  std::lock_guard<std::mutex> lock(mu_);
  return loadTaskListLocked();
}

// Does not clear the table first: a record whose TaskID comes again is replaced, and the others
// stay.
Status AgentGenerator::loadTaskList() {
  std::lock_guard<std::mutex> report(reportMu_);
  std::lock_guard<std::mutex> lock(mu_);
  return loadTaskListLocked();
}

// The caller holds reportMu_ and then mu_. Both stay held during the request, so findTask,
// taskCount and agentToken wait for the answer.
Status AgentGenerator::loadTaskListLocked() {
  AgentInitializationConfig req{settings_.MigrationTaskList};
  auto body = kvo::NewBodyFromBytes(EncodeJson(req));
  if (!body) return util::Errorf("init load task list body error: %s", body.error().text());
  auto resp = agentClient_->agentInitialization(std::move(*body));
  if (!resp) return util::Errorf("query server init agent error: %s", resp.error().text);
  // Stored before the status is looked at, so an answer that is refused below replaces the token
  // too.
  agentToken_ = resp->AgentToken;
  // Whatever was built from earlier records (a pending report) no longer applies.
  epoch_.fetch_add(1);
  // Having no task is a valid state: it counts as success and returns before the task manager's
  // map is touched.
  if (resp->StatusCode == dispatch::AGENT_TASK_NOT_EXISTS) {
    log::AgentLogger().Info("there has no task to migrate, agent master init success");
    return Ok();
  }
  if (resp->StatusCode != dispatch::AGENT_STATUS_OK) return Error(resp->Message);
  std::vector<std::string> ids;
  for (const TaskInfoItem& item : resp->Result) {
    MigrationTaskPtr t = taskItem2TaskInfo(item);
    // If the answer names one TaskID twice, the later item wins here, while ids keeps both
    // entries.
    dispatchMap_[t->TaskID] = t;
    log::AgentLogger().Trace("[task:%s] get taskinfo from server, object list url: %s, local file name: %s", t->TaskID,
                             t->ListFileSliceURL, t->LocalTaskFileName);
    ids.push_back(item.TaskID);
  }
  tm_->UpdateMigrationMap(ids);
  log::AgentLogger().Info("total get %d tasks, agent master init success", resp->Result.size());
  return Ok();
}

// Callers hold the task's buffer lock. An empty path or a missing file returns without a log line,
// so repeated calls do no harm. A failed delete goes no further than the log, which lets a
// caller's loop carry on with the next task. failText takes the task ID, path and error text,
// okText just the first two.
void AgentGenerator::removeSliceFile(MigrationTaskInfo& t, const char* failText, const char* okText,
                                     bool failAtError) {
  const std::string path = SliceFilePath(settings_.DataPath, t.LocalTaskFileName);
  if (path.empty() || !FileExists(path)) return;
  Status st = DeleteLocalFile(path);
  if (!st.ok()) {
    if (failAtError) {
      log::AgentLogger().Error(failText, t.TaskID, path, st.error().text);
    } else {
      log::AgentLogger().Warn(failText, t.TaskID, path, st.error().text);
    }
  } else {
    log::AgentLogger().Trace(okText, t.TaskID, path);
  }
}

Status AgentGenerator::reLoadTaskList() {
  std::lock_guard<std::mutex> report(reportMu_);
  std::lock_guard<std::mutex> lock(mu_);
  // The files go before the records, because the records are what holds their names.
  for (auto& [id, t] : dispatchMap_) {
    std::lock_guard<std::mutex> buf(t->TaskBuffer.Mu);
    removeSliceFile(*t, "[task:%s] remove local file %s err: %s", "[task:%s] remove local file %s success", true);
  }
  // A thread holding a MigrationTaskPtr keeps its record alive past this point. If the
  // registration below fails, the table stays empty.
  dispatchMap_.clear();
  return loadTaskListLocked();
}

Status AgentGenerator::Stop() {
  stop_.store(true);
  {
    std::lock_guard<std::mutex> lock(sleepMu_);
    sleepCv_.notify_all();
  }
  // An error return from here on skips the join and the file removal, but the stop flag stays set
  // and the destructor still joins the loops.
  if (!agentClient_) return Error("agent client not initialised");
  AgentQuitReqConfig req{agentToken()};
  auto body = kvo::NewBodyFromBytes(EncodeJson(req));
  if (!body) return log::AgentLogger().Error("init quit task info body err: %s", body.error().text());
  if (Status st = agentClient_->agentQuitTask(std::move(*body)); !st.ok()) {
    return log::AgentLogger().Error("agent query server quit err: %s", st.error().text);
  }
  // A pass still downloading or reading a slice could put its file back after the removal
  // below: wait for the loops (they see the stop flag between steps and cancel a download).
  joinLoops();
  {
    // Taken after the join: a loop blocked on mu_ while this thread held it could not finish.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, t] : dispatchMap_) {
      std::lock_guard<std::mutex> buf(t->TaskBuffer.Mu);
      removeSliceFile(*t, "[task:%s] try delete local data file %s err: %s",
                      "[task:%s] try delete local data file %s success", true);
    }
  }
  log::AgentLogger().Info("agent query server quit success");
  return Ok();
}

// Builds a record from one item without touching the table; storing it is up to the caller.
MigrationTaskPtr AgentGenerator::taskItem2TaskInfo(const TaskInfoItem& item) {
  auto t = std::make_shared<MigrationTaskInfo>(settings_.LocalBufferTaskSize);
  t->TaskID = item.TaskID;
  t->Name = item.Name;
  t->RunningStatus = item.RunningStatus;
  t->Strategy = item.Strategy;
  t->SrcDataProvider = item.SrcProvider;
  t->SrcAkEncrypt = item.SrcAkEncrypt;
  t->SrcSkEncrypt = item.SrcSkEncrypt;
  t->SrcBucket = item.SrcBucket;
  t->SrcPrefix = item.SrcPrefix;
  t->SrcEndpoint = item.SrcEndpoint;
  t->SrcRegion = item.SrcRegion;
  t->SrcObjectURL = item.SrcObjectURL;
  t->DstAkEncrypt = item.DstAkEncrypt;
  t->DstSkEncrypt = item.DstSkEncrypt;
  t->DstBucket = item.DstBucket;
  t->DstPrefix = item.DstPrefix;
  t->DstEndpoint = item.DstEndpoint;
  t->DstRegion = item.DstRegion;
  t->DstACL = item.DstACL;
  t->DstStorageClass = item.DstStorageClass;
  t->DstBucketStorageClass = item.DstBucketStorageClass;
  t->ListFileSliceURL = item.ListFileSliceURL;
  t->DailyStartTime = item.DailyStartTime;
  t->DailyEndTime = item.DailyEndTime;
  t->KeepPath = item.KeepPath;
  t->MigrationDone = item.MigrationDone;
  t->FileSystemListDone = item.FileSystemListDone;
  t->SrcObjectStartTime = item.SrcObjectStartTime;
  t->SrcObjectEndTime = item.SrcObjectEndTime;
  t->NotIncludeConfig = item.NotIncludeConfig;

  // The dispatch position and the snapshot start out equal, at the offset and done flag the
  // control plane holds. The counters likewise go on from its totals and not from zero.
  t->DispcheckPoint.Offset = item.Offset;
  t->SnapShotCheckPoint.DispatchOffset = item.Offset;
  t->DispcheckPoint.DispatchDone = item.DispatchDone;
  t->SnapShotCheckPoint.DispatchDone = item.DispatchDone;
  t->DispcheckPoint.ListFileSliceNum = item.ListFileSliceIndex;
  t->DispcheckPoint.DispatchProcessedCount.TotalObjectCount = item.TotalCount;
  t->DispcheckPoint.DispatchProcessedCount.TotalObjectBytes = item.TotalBytes;
  t->DispcheckPoint.DispatchProcessedCount.TotalFinishedCount = item.FinishedCount;
  t->DispcheckPoint.DispatchProcessedCount.TotalFailCount = item.FailedCount;

  t->BandWidth = settings_.BandWidth;
  // A new record takes the URL it just received as valid and has a file size of 0, as nothing is
  // downloaded here.
  t->IsListFileURLValid = true;
  t->LocalTaskFileSize = 0;

  // A name from the control plane that is not one plain file name is treated as absent: the
  // task is then passed over, and nothing outside the data directory is ever touched.
  const bool listingPending = Upper(item.SrcProvider) == "FILESYSTEM" && item.FileSystemListDone == 0;
  // Just one case stays unnamed here: a FILESYSTEM task with its listing still to be done and no
  // slice name given. With FileSystemListDone at 1 and no name, the same task gets a derived one.
  if (!item.ListFileSliceName.empty() || !listingPending) {
    t->LocalTaskFileName = sliceFileName(item.ListFileSliceName, item.ListFileSliceURL,
                                         {item.SrcProvider, item.TaskID, item.SrcBucket, item.SrcPrefix, item.DstBucket});
  }
  // Must follow the copies above, which would otherwise overwrite a configured endpoint.
  if (!settings_.SrcInternalEndpoint.empty()) t->SrcEndpoint = settings_.SrcInternalEndpoint;
  if (!settings_.DstInternalEndpoint.empty()) t->DstEndpoint = settings_.DstInternalEndpoint;
  log::AgentLogger().Trace(
      "[task:%s] get new task from server [TotalCount: %d, FinishedCount: %d, FailedCount: %d, Offset: %d, "
      "ListFileSliceIndex: %d, DispatchDone: %t]",
      item.TaskID, item.TotalCount, item.FinishedCount, item.FailedCount, item.Offset, item.ListFileSliceIndex,
      item.DispatchDone);
  return t;
}

std::string AgentGenerator::sliceFileName(const std::string& name, const std::string& url,
                                          const TaskFileNameParts& parts) {
  // A given name is used as it stands or refused with an empty string; there is no falling back to
  // the URL.
  if (!name.empty()) return IsSingleElementName(name) ? name : "";
  auto fromUrl = GenFileNameFromURL(url);
  // If the URL yields slice-7, the result is slice-7_ and ten random characters, so two records
  // made from one URL do not share a local file.
  const std::string base = fromUrl.ok() && IsSingleElementName(*fromUrl) ? *fromUrl : GenMigrationTaskFileName(parts);
  std::string derived = base + "_" + GenRandomString(10);
  // Checked once more because the generated name, built from parts such as the bucket and prefix,
  // has not been checked yet.
  return IsSingleElementName(derived) ? derived : "";
}

// Draws random bytes in blocks of 64 and maps them to characters. A length below 1 gives one
// character.
std::string AgentGenerator::GenRandomString(int n) {
  static constexpr char kAlphabet[] = "1234567890abcdefghijklmnopqistuvwxyzABCDEFGHIJKLMNOPQISTUVWXYZ";
  constexpr unsigned kChoices = 61;  // indexes 0 to 60
  const int count = n < 1 ? 1 : n;
  std::string out;
  out.reserve(static_cast<size_t>(count));
  unsigned char pool[64];
  size_t avail = 0, pos = 0;
  while (static_cast<int>(out.size()) < count) {
    // Both start at 0, so the first turn fills the pool; later it is refilled once used up.
    if (pos == avail) {
      // The process's cryptographic generator, seeded once by OpenSSL: two calls in the same
      // second draw independent suffixes.
      if (!util::RandomBytes(pool, sizeof(pool)).ok()) {
        // No random source at all: fall back to a clock-and-counter mix rather than fail.
        static std::atomic<uint64_t> counter{0};
        // The counter gives two calls with the same clock reading different starting values.
        uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                     (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
        for (auto& b : pool) {
          x ^= x >> 12, x ^= x << 25, x ^= x >> 27;
          b = static_cast<unsigned char>((x * 0x2545F4914F6CDD1DULL) >> 56);
        }
      }
      avail = sizeof(pool);
      pos = 0;
    }
    unsigned char b = pool[pos++];
    // Rejection keeps the draw uniform over the 61 choices (244 = 4 * 61).
    if (b >= 244) continue;
    // Accepted bytes hit each index four times: 0, 61, 122 and 183 all give 0. Bytes 244 to 255
    // would hit 0 to 11 a fifth time.
    out.push_back(kAlphabet[b % kChoices]);
  }
  return out;
}

// The pointer must not be null, since its TaskID is the key. A record already held under that ID
// is replaced.
void AgentGenerator::holdTask(MigrationTaskPtr t) {
  std::lock_guard<std::mutex> lock(mu_);
  dispatchMap_[t->TaskID] = std::move(t);
}

// Null when the ID is unknown. The shared pointer keeps the record usable even if a
// re-registration drops it from the table.
MigrationTaskPtr AgentGenerator::findTask(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = dispatchMap_.find(id);
  return it == dispatchMap_.end() ? nullptr : it->second;
}

size_t AgentGenerator::taskCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return dispatchMap_.size();
}

// Returned by value, as a re-registration may replace the string once the lock is released. mu_ is
// not recursive, so a caller must not hold it.
std::string AgentGenerator::agentToken() {
  std::lock_guard<std::mutex> lock(mu_);
  return agentToken_;
}

}  // namespace tidemark::agent
