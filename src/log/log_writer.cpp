/*
 * Writes log records to the console or to time-rotated files, each writer with a thread of its
 * own. LogWrite pushes a shared record into a RecordQueue; the thread takes everything queued as
 * one batch, formats it, writes it and calls Done, which is what Flush waits for. Close queues an
 * end marker behind the records, joins the thread and only then closes the queue, so accepted
 * records are handled first. A file writer opens and rotates its file once in the factory, before
 * the thread starts; after that the descriptor belongs to the thread until it is joined.
 */
#include "log/log_writer.h"
#include "util/thread_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tidemark::log {

namespace {

struct tm localTm(std::time_t t) {
  struct tm out {};
  // localtime_r fills the caller's struct; localtime would share one static buffer between the
  // writer threads.
  localtime_r(&t, &out);
  return out;
}

std::string strftimeText(const char* pattern, const struct tm& tm) {
  char buf[128];
  // strftime returns 0 when the text does not fit, which gives an empty string here.
  size_t n = std::strftime(buf, sizeof(buf), pattern, &tm);
  return std::string(buf, n);
}

// The four date/time texts of one package, recomputed only when a record's time changes
// (to the millisecond for the worker, to the second for the agent).
struct TimeTexts {
  // Guards the key and the four texts together, as several writers of one package share them.
  std::mutex mu;
  // A start value that no real time produces, so the first record fills the texts.
  int64_t key = INT64_MIN;
  std::string D, T, d, t;
};

TimeTexts& timeCache(Flavor fl) {
  // Process-wide per package, guarded by their own locks; never destroyed, because writer
  // threads of the never-closed process loggers may still format while the process exits.
  static TimeTexts* agent = new TimeTexts;
  static TimeTexts* worker = new TimeTexts;
  return fl == Flavor::Agent ? *agent : *worker;
}

void timeTextsFor(Flavor fl, std::chrono::system_clock::time_point created, std::string& D, std::string& T,
                  std::string& d, std::string& t) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(created.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t milli = ms % 1000;
  // Division truncates toward zero, so times before the epoch need a borrow: ms = -1 gives 0 and
  // -1, corrected to second -1 and millisecond 999.
  if (milli < 0) {
    milli += 1000;
    secs -= 1;
  }
  // The worker's T contains milliseconds, so its texts expire with each one; the agent's show
  // nothing finer than a second.
  const int64_t key = fl == Flavor::Worker ? ms : secs;
  TimeTexts& c = timeCache(fl);
  std::lock_guard<std::mutex> lk(c.mu);
  if (c.key != key) {
    const struct tm tm = localTm(static_cast<std::time_t>(secs));
    char buf[64];
    if (fl == Flavor::Worker) {
      std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
      c.D = buf;
      std::snprintf(buf, sizeof(buf), "%02d:%02d:%02d.%d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(milli));
      c.T = buf;
      std::snprintf(buf, sizeof(buf), "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
      c.t = buf;
    } else {
      std::snprintf(buf, sizeof(buf), "%04d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
      c.D = buf;
      std::snprintf(buf, sizeof(buf), "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
      c.T = std::string(buf) + strftimeText("%Z", tm);
      std::snprintf(buf, sizeof(buf), "%02d:%02d", tm.tm_hour, tm.tm_min);
      c.t = buf;
    }
    std::snprintf(buf, sizeof(buf), "%02d/%02d/%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100);
    c.d = buf;
    // Set last, once all four texts match the new time.
    c.key = key;
  }
  // Copied under the lock, because another writer may replace the texts right after it is
  // released.
  D = c.D;
  T = c.T;
  d = c.d;
  t = c.t;
}

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// Loops because write may take only part of the data. An interrupted call is repeated; any other
// error drops the rest and is reported through err if that is given.
void writeAll(int fd, std::string_view s, std::string* err) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (err) *err = std::strerror(errno);
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void defaultStderr(std::string_view s) { writeAll(2, s, nullptr); }

}  // namespace

std::string FormatLogRecord(Flavor fl, std::string_view format, const LogRecord* rec) {
  std::string out;
  appendLogRecord(out, fl, format, rec);
  return out;
}

// Splits the format at each '%': the first character of a piece is the code, the rest is literal
// text. "[%D] %M" gives "[", then "D] " for the date and "] ", then "M" for the message. The text
// is appended to out, so a batch can collect many lines in one buffer. A null record adds "<nil>"
// without a line break and an empty format adds nothing.
void appendLogRecord(std::string& out, Flavor fl, std::string_view format, const LogRecord* rec) {
  if (rec == nullptr) {
    out += "<nil>";
    return;
  }
  if (format.empty()) return;
  std::string D, T, d, t;
  bool haveTimes = false;
  // Fetches the time texts at most once a record, and not at all for a format without them, which
  // spares the shared lock.
  auto times = [&] {
    if (!haveTimes) timeTextsFor(fl, rec->Created, D, T, d, t);
    haveTimes = true;
  };
  size_t pos = format.find('%');
  // Without any '%' pos is npos, so the whole format is copied and the loop is skipped.
  out.append(format.substr(0, pos));
  while (pos != std::string_view::npos) {
    const size_t next = format.find('%', pos + 1);
    std::string_view piece = format.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    pos = next;
    // "%%" and a '%' at the end leave an empty piece and print nothing.
    if (piece.empty()) continue;
    switch (piece[0]) {
      case 'D': times(); out += D; break;
      case 'T': times(); out += T; break;
      case 'd': times(); out += d; break;
      case 't': times(); out += t; break;
      case 'L': out += LevelShortName(rec->Level); break;
      case 'S': out += rec->Source; break;
      case 'M': out += rec->Message; break;
      case 'P':
        if (fl == Flavor::Agent) out += std::to_string(static_cast<long long>(::getpid()));
        break;
      // An unknown code disappears, but the literal text after it is still printed.
      default: break;
    }
    out.append(piece.substr(1));
  }
  out += '\n';
}

// ---- RecordQueue ----

bool RecordQueue::Push(std::shared_ptr<const LogRecord> rec, bool blocking, size_t dropAt) {
  std::unique_lock<std::mutex> lk(mu_);
  if (closed_) return false;
  if (!blocking && q_.size() >= dropAt) return false;
  if (q_.size() >= capacity_) {
    // Counted so that PopBatch can skip the notification when no producer waits.
    ++waitingProducers_;
    notFull_.wait(lk, [&] { return closed_ || q_.size() < capacity_; });
    --waitingProducers_;
    // The wait also ends on closing, and a record queued then would never be written.
    if (closed_) return false;
  }
  q_.push_back(Item{std::move(rec), false});
  // Later records ride along with the writer's next batch: it is woken by the first record it
  // waits for, and while it lingers only by a queue that is filling up.
  if (sleeping_ || (lingering_ && q_.size() >= lingerWakeAt())) {
    // Cleared here and not only by the woken thread, so that further pushes before it runs do not
    // notify again.
    sleeping_ = false;
    notEmpty_.notify_one();
  }
  return true;
}

void RecordQueue::PushEnd() {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return;
  // Ignores the capacity: closing must not wait for room. The marker stands behind the records
  // already queued, so they are written first.
  q_.push_back(Item{nullptr, true});
  // Cuts a linger short, so that Close does not wait it out.
  urgent_ = true;
  notEmpty_.notify_one();
}

// Sleeps until there is a record, then may linger so that more can join the batch. Returns false
// only once the queue is closed. After true the caller owns the batch and must call Done when it
// is finished with it.
bool RecordQueue::PopBatch(std::deque<Item>& out) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!closed_ && q_.empty()) {
    sleeping_ = true;
    notEmpty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    sleeping_ = false;
  }
  if (!closed_ && !urgent_ && linger_.count() > 0 && q_.size() < lingerWakeAt()) {
    lingering_ = true;
    notEmpty_.wait_for(lk, linger_, [&] { return closed_ || urgent_ || q_.size() >= lingerWakeAt(); });
    lingering_ = false;
  }
  if (q_.empty()) return false;
  // Swapping takes the whole queue in constant time, so producers are not held up by formatting or
  // disk writes.
  out.swap(q_);
  q_.clear();
  // Marks records that have left the queue but are not yet written; without it WaitIdle could
  // return too early.
  busy_ = true;
  // Wakes all of them, since the queue is now empty and has room for more than one.
  if (waitingProducers_ > 0) notFull_.notify_all();
  return true;
}

void RecordQueue::Done() {
  std::lock_guard<std::mutex> lk(mu_);
  busy_ = false;
  // If more records arrived meanwhile the queue is not idle, and the Done of a later batch gives
  // the signal.
  if (q_.empty()) idle_.notify_all();
}

void RecordQueue::WaitIdle() {
  std::unique_lock<std::mutex> lk(mu_);
  if (closed_ || (q_.empty() && !busy_)) return;
  // Stops the writer from lingering while a caller waits.
  urgent_ = true;
  notEmpty_.notify_one();
  idle_.wait(lk, [&] { return closed_ || (q_.empty() && !busy_); });
  urgent_ = false;
}

// Discards what is still queued, so a normal shutdown calls it after the thread has ended. Writer,
// blocked producers and flushing callers are all woken and see closed_.
void RecordQueue::CloseQueue() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  q_.clear();
  notEmpty_.notify_all();
  notFull_.notify_all();
  idle_.notify_all();
}

size_t RecordQueue::size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return q_.size();
}

// ---- ConsoleLogWriter ----

ConsoleLogWriter::ConsoleLogWriter(const Settings& settings, TextSink sink)
    : settings_(settings),
      sink_(sink ? std::move(sink) : TextSink([](std::string_view s) { writeAll(1, s, nullptr); })),
      queue_(static_cast<size_t>(std::max(1, settings.LogBufferLength.load()))) {
  // Started in the constructor body, when the sink and the queue that run() uses are already
  // built.
  thread_ = std::thread([this] {
    util::NameThisThread("log-writer");
    run();
  });
}

ConsoleLogWriter::~ConsoleLogWriter() { Close(); }

void ConsoleLogWriter::LogWrite(std::shared_ptr<const LogRecord> rec) {
  // Settings are read for each record, so a changed blocking mode or length takes effect at once,
  // though the queue's capacity stays as built.
  const int len = settings_.LogBufferLength.load();
  queue_.Push(std::move(rec), settings_.LogWithBlocking.load(), static_cast<size_t>(std::max(0, len)));
}

void ConsoleLogWriter::Close() {
  // The order matters: closing the queue first would clear the waiting records. A second call
  // finds the queue closed and no thread to join, and does nothing.
  queue_.PushEnd();
  if (thread_.joinable()) thread_.join();
  queue_.CloseQueue();
}

void ConsoleLogWriter::Flush() { queue_.WaitIdle(); }

void ConsoleLogWriter::run() {
  int64_t lastSecond = INT64_MIN;
  std::string stamp;
  std::deque<RecordQueue::Item> batch;
  while (queue_.PopBatch(batch)) {
    for (const auto& item : batch) {
      if (item.end) {
        // Releases a Flush that waits on this last batch.
        queue_.Done();
        return;
      }
      const LogRecord& rec = *item.rec;
      const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(rec.Created.time_since_epoch()).count();
      // Records of the same second reuse the stamp, which saves the local time conversion.
      if (secs != lastSecond) {
        const struct tm tm = localTm(static_cast<std::time_t>(secs));
        char buf[32];
        std::snprintf(buf, sizeof(buf), "%02d/%02d/%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
        stamp = buf;
        lastSecond = secs;
      }
      std::string line = "[" + stamp + "] [" + std::string(LevelShortName(rec.Level)) + "] " + rec.Message + "\n";
      sink_(line);
    }
    batch.clear();
    queue_.Done();
  }
}

std::shared_ptr<ConsoleLogWriter> NewConsoleLogWriter(const Settings& settings, TextSink sink) {
  return std::make_shared<ConsoleLogWriter>(settings, std::move(sink));
}

// ---- TimeFileLogWriter ----

TimeFileLogWriter::TimeFileLogWriter(const std::string& filename, FileWriterOptions opts)
    : opts_(std::move(opts)),
      filename_(filename),
      queue_(static_cast<size_t>(std::max(1, opts_.settings->LogBufferLength.load()))) {
  // Filled in before any use, because calling an empty std::function throws.
  if (!opts_.clock) opts_.clock = [] { return std::chrono::system_clock::now(); };
  if (!opts_.errorSink) opts_.errorSink = defaultStderr;
}

TimeFileLogWriter::~TimeFileLogWriter() {
  Close();
  // The thread is joined by now, so the descriptor can be touched here. This also covers a writer
  // whose thread was never started.
  closeFile();
}

int64_t TimeFileLogWriter::nowUnix() const {
  // Rotation takes its time from the configured clock, so a replaced clock also moves the
  // rollovers.
  return std::chrono::duration_cast<std::chrono::seconds>(opts_.clock().time_since_epoch()).count();
}

int64_t TimeFileLogWriter::rolloverAt() const { return rolloverAt_.load(); }

void TimeFileLogWriter::SetFormat(std::string format) {
  std::lock_guard<std::mutex> lk(fmtMu_);
  format_ = std::move(format);
}

// Gives the first multiple of interval_ strictly after t, counted from the epoch and so in UTC.
// With 3600, both 7200 and 10799 give 10800.
int64_t TimeFileLogWriter::alignedAfter(int64_t t) const {
  int64_t q = t / interval_;
  // Turns truncation into rounding down for negative times: t = -1 has quotient 0, lowered to -1,
  // and the result is 0.
  if (t < 0 && t % interval_ != 0) --q;
  return (q + 1) * interval_;
}

namespace {
int64_t nextLocal(int64_t t, bool midnight) {
  struct tm tm = localTm(static_cast<std::time_t>(t));
  tm.tm_sec = 0;
  tm.tm_min = 0;
  if (midnight) {
    tm.tm_hour = 0;
    tm.tm_mday += 1;
  } else {
    tm.tm_hour += 1;
  }
  // Lets mktime find out whether daylight saving applies at the new time, so days of 23 or 25
  // hours still end at local midnight. mktime also carries overflow: day 32 of January becomes 1
  // February, hour 24 the next day.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}
}  // namespace

// The worker aligns to whole intervals, except that MIDNIGHT uses local midnight from its second
// call on; the first call uses up firstRollover_. The agent's plain intervals count from t: with
// "H", 10:20 leads to 11:20.
int64_t TimeFileLogWriter::computeRollover(int64_t t) {
  if (opts_.flavor == Flavor::Worker) {
    int64_t r = (when_ == "MIDNIGHT" && !firstRollover_) ? nextLocal(t, true) : alignedAfter(t);
    firstRollover_ = false;
    return r;
  }
  if (when_ == "MIDNIGHT") return nextLocal(t, true);
  if (when_ == "NEXTHOUR") return nextLocal(t, false);
  return t + interval_;
}

void TimeFileLogWriter::closeFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Closes the file, renames it if its period is over, prunes backups, reopens it and sets the next
// rollover. The factory calls it to open the file, later only the writer's thread does. On an
// error no file is open and the caller must stop the writer.
Status TimeFileLogWriter::intRotate() {
  closeFile();
  const int64_t now = nowUnix();
  namespace fs = std::filesystem;
  std::error_code ec;
  if (now >= rolloverAt_.load() && fs::exists(baseFilename_, ec)) {
    // The backup is named after the start of the period that ended: an hourly rollover at 11:00
    // gives a name with hour 10.
    const struct tm tm = localTm(static_cast<std::time_t>(rolloverAt_.load() - interval_));
    const std::string backup = baseFilename_ + "." + strftimeText(suffix_.c_str(), tm);
    const bool exists = fs::exists(backup, ec);
    if (opts_.flavor == Flavor::Worker) {
      // Never overwrite a backup: keep appending to the current file until the next period.
      if (!exists) {
        fs::rename(baseFilename_, backup, ec);
        if (ec) return util::Errorf("Rotate: %s\n", ec.message());
      }
    } else {
      // The agent replaces an existing backup of the same name.
      if (exists) {
        fs::remove(backup, ec);
        if (ec) return util::Errorf("Rotate: %s\n", ec.message());
      }
      fs::rename(baseFilename_, backup, ec);
      if (ec) return util::Errorf("Rotate: %s\n", ec.message());
    }
  }
  // A count of zero or less keeps all backups.
  if (backupCount_ > 0) deleteOldBackups();
  // O_APPEND continues a file that was not renamed, and O_CLOEXEC keeps the descriptor out of
  // programs started by this process.
  fd_ = ::open(baseFilename_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return util::Errorf("open %s: %s", baseFilename_, std::strerror(errno));
  // The loop below ensures that the next rollover lies after now; otherwise each record would
  // start another rotation.
  int64_t r = computeRollover(now);
  while (r <= now) r = opts_.flavor == Flavor::Worker ? alignedAfter(r) : r + interval_;
  rolloverAt_.store(r);
  return Ok();
}

void TimeFileLogWriter::deleteOldBackups() {
  namespace fs = std::filesystem;
  const fs::path base(baseFilename_);
  const std::string prefix = base.filename().string() + ".";
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(base.parent_path(), ec);
  if (ec) {
    opts_.errorSink(util::Format("FileLogWriter(%q): %s\n", filename_, ec.message()));
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    // The prefix alone is not enough: for "worker.log" it also matches "worker.log.wf", and only
    // the date pattern rejects the rest "wf".
    if (!std::regex_match(name.substr(prefix.size()), fileFilter_)) continue;
    std::error_code dec;
    if (it->is_directory(dec)) continue;
    names.push_back(name);
  }
  // The dates run from year to minute with leading zeros, so name order is time order. With 5
  // backups and a count of 3, the first 2 are removed.
  std::sort(names.begin(), names.end());
  if (names.size() <= static_cast<size_t>(backupCount_)) return;
  const size_t drop = names.size() - static_cast<size_t>(backupCount_);
  for (size_t i = 0; i < drop; ++i) {
    // A failed removal is ignored; the file is counted again at the next rotation.
    std::error_code rec;
    fs::remove(base.parent_path() / names[i], rec);
  }
}

void TimeFileLogWriter::report(std::string_view err) {
  const char* fmt = opts_.flavor == Flavor::Worker ? "FileLogWriter(%q): %s\n" : "NewTimeFileLogWriter(%q): %s\n";
  opts_.errorSink(util::Format(fmt, filename_, err));
}

void TimeFileLogWriter::LogWrite(std::shared_ptr<const LogRecord> rec) {
  // Set after a failed rotation; from then on records are dropped without a wait.
  if (stopped_.load()) return;
  const int len = opts_.settings->LogBufferLength.load();
  queue_.Push(std::move(rec), opts_.settings->LogWithBlocking.load(), static_cast<size_t>(std::max(0, len)));
}

void TimeFileLogWriter::Close() {
  // Only the first caller joins the thread, since joining it twice is an error.
  if (closed_.exchange(true)) return;
  queue_.PushEnd();
  if (thread_.joinable()) thread_.join();
  queue_.CloseQueue();
}

void TimeFileLogWriter::Flush() { queue_.WaitIdle(); }

// Collects the lines of a batch in pending and writes them with few system calls. The format is
// read once per batch, so SetFormat takes effect with the next one.
void TimeFileLogWriter::run() {
  std::deque<RecordQueue::Item> batch;
  std::string pending;  // lines of the current batch not yet written
  auto writePending = [&] {
    if (pending.empty()) return;
    std::string err;
    writeAll(fd_, pending, &err);
    if (!err.empty()) report(err);
    pending.clear();
  };
  while (queue_.PopBatch(batch)) {
    std::string format;
    {
      std::lock_guard<std::mutex> lk(fmtMu_);
      format = format_;
    }
    for (const auto& item : batch) {
      if (item.end) {
        writePending();
        closeFile();
        queue_.Done();
        return;
      }
      // Checked before each record and against the clock, not the record's own time, so a queued
      // record goes to the file that is current when it is handled.
      if (nowUnix() >= rolloverAt_.load()) {
        writePending();  // earlier lines belong to the period that just ended
        Status st = intRotate();
        if (!st.ok()) {
          report(st.error().text);
          closeFile();
          stopped_.store(true);
          queue_.CloseQueue();  // releases any thread waiting for room
          return;
        }
      }
      appendLogRecord(pending, opts_.flavor, format, item.rec.get());
      // Limits the buffer to about 64 KiB when a batch is large.
      if (pending.size() >= (64u << 10)) writePending();
    }
    writePending();
    batch.clear();
    // Follows the write, so that a returning Flush means the lines were handed to the system.
    queue_.Done();
  }
  closeFile();
}

bool AgentAcceptsWhen(std::string_view when) {
  const std::string w = upperAscii(when);
  return w == "D" || w == "H" || w == "M" || w == "MIDNIGHT" || w == "NEXTHOUR";
}

// Returns a running writer with its file open, or null after reporting to errorSink. The steps
// depend on each other: interval_ is needed for the first rollover, and that for the first
// intRotate.
std::shared_ptr<TimeFileLogWriter> NewTimeFileLogWriter(const std::string& filename, std::string_view when,
                                                        int64_t backupCount, FileWriterOptions opts) {
  if (!opts.errorSink) opts.errorSink = defaultStderr;
  const std::string w = upperAscii(when);
  if (opts.flavor == Flavor::Agent && !AgentAcceptsWhen(w)) {
    opts.errorSink(util::Format("NewTimeFileLogWriter(%q): invalid value of when:%s \n", filename, when));
    return nullptr;
  }
  std::shared_ptr<TimeFileLogWriter> wr(new TimeFileLogWriter(filename, std::move(opts)));
  wr->when_ = w;
  wr->backupCount_ = backupCount;
  std::error_code ec;
  // An absolute path keeps rotation on the same file if the process changes its working directory.
  const std::filesystem::path abs = std::filesystem::absolute(filename, ec);
  if (ec) {
    wr->report(ec.message());
    return nullptr;
  }
  wr->baseFilename_ = abs.lexically_normal().string();
  const bool agent = wr->opts_.flavor == Flavor::Agent;
  if (w == "H" || (agent && w == "NEXTHOUR")) {
    wr->interval_ = 3600;
    // suffix_ and fileFilter_ must describe the same text, or backups would be written that
    // pruning never finds.
    wr->suffix_ = agent ? "%Y-%m-%d_%H" : "%Y%m%d%H";
    wr->fileFilter_ = std::regex(agent ? R"(^\d{4}-\d{2}-\d{2}_\d{2}$)" : R"(^\d{10}$)");
  } else if (w == "M") {
    wr->interval_ = 60;
    wr->suffix_ = "%Y-%m-%d_%H-%M";
    wr->fileFilter_ = std::regex(R"(^\d{4}-\d{2}-\d{2}_\d{2}-\d{2}$)");
  } else {
    wr->interval_ = 86400;
    wr->suffix_ = "%Y-%m-%d";
    wr->fileFilter_ = std::regex(R"(^\d{4}-\d{2}-\d{2}$)");
  }
  struct stat st {};
  // Starts from the last write to an existing file. If that was in an earlier period, the rollover
  // is already past and intRotate below renames the file at once.
  const int64_t from = ::stat(wr->baseFilename_.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : wr->nowUnix();
  if (agent) {
    wr->rolloverAt_.store(wr->computeRollover(from));
  } else {
    wr->rolloverAt_.store(wr->alignedAfter(from));
    // Set after the aligned start value, so that the computeRollover inside intRotate counts as
    // the first.
    wr->firstRollover_ = true;
  }
  Status rot = wr->intRotate();
  if (!rot.ok()) {
    wr->report(rot.error().text);
    // No thread exists, so Close in the destructor has nothing to do.
    wr->closed_.store(true);
    return nullptr;
  }
  // Captures a plain pointer: a shared_ptr held by the thread would keep the writer alive, and its
  // destructor, which ends the thread, would not run.
  wr->thread_ = std::thread([p = wr.get()] {
    util::NameThisThread("log-writer");
    p->run();
  });
  return wr;
}

}  // namespace tidemark::log
