#pragma once
// Writers behind the logger filters: each owns a bounded record queue and one thread draining it,
// so logging threads never touch the console or files themselves.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include "log/log.h"

namespace tidemark::log {

using Clock = std::function<std::chrono::system_clock::time_point()>;
using TextSink = std::function<void(std::string_view)>;

// One formatted line ending in "\n"; a missing record gives "<nil>", an empty format "".
// Verbs: %D %T %d %t %L %S %M and (agent) %P, rendered per flavor.
std::string FormatLogRecord(Flavor fl, std::string_view format, const LogRecord* rec);
// The same, appended to `out` (writers batch lines into one buffer).
void appendLogRecord(std::string& out, Flavor fl, std::string_view format, const LogRecord* rec);

// Thread-safe.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual void LogWrite(std::shared_ptr<const LogRecord> rec) = 0;
  virtual void Close() = 0;
  // Waits until every record queued so far has been handled (tests, orderly shutdown).
  virtual void Flush() = 0;
};

// Bounded queue of records shared by a writer and its thread. Thread-safe.
class RecordQueue {
 public:
  struct Item {
    std::shared_ptr<const LogRecord> rec;
    bool end = false;  // the end marker queued by Close
  };

  // A writer woken by a record waits up to `linger` for more before it takes the batch, so a
  // busy process wakes its writer once per linger instead of once per line; Flush, Close and a
  // queue filling up end the wait early.
  explicit RecordQueue(size_t capacity, std::chrono::milliseconds linger = kDefaultLinger)
      : capacity_(capacity == 0 ? 1 : capacity), linger_(linger) {}
  static constexpr std::chrono::milliseconds kDefaultLinger{3};
  // Queues the record; blocking waits for room, otherwise the record is dropped when the queue
  // holds `dropAt` records. Returns false when dropped or the queue is closed.
  bool Push(std::shared_ptr<const LogRecord> rec, bool blocking, size_t dropAt);
  // Pushes an end marker, ignoring the capacity.
  void PushEnd();
  // Takes every queued item, in order, waiting for at least one; false when closed and empty.
  bool PopBatch(std::deque<Item>& out);
  void Done();  // the items taken by the last PopBatch have been handled
  // Waits until every queued item has been handled (the writer does not linger meanwhile).
  void WaitIdle();
  void CloseQueue();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_, idle_;
  std::deque<Item> q_;
  size_t lingerWakeAt() const { return std::min<size_t>(512, std::max<size_t>(1, capacity_ / 2)); }

  size_t capacity_;
  std::chrono::milliseconds linger_;
  size_t waitingProducers_ = 0;
  bool closed_ = false;
  bool busy_ = false;
  bool sleeping_ = false;   // the writer waits for a first record
  bool lingering_ = false;  // the writer waits for more records
  bool urgent_ = false;     // someone waits for the queue to drain: no lingering
};

// Writes each record to a text sink (standard output by default) as
// "[mm/dd/yy hh:mm:ss] [LEVL] message\n". Thread-safe.
class ConsoleLogWriter : public LogWriter {
 public:
  ConsoleLogWriter(const Settings& settings, TextSink sink = nullptr);
  ~ConsoleLogWriter() override;
  void LogWrite(std::shared_ptr<const LogRecord> rec) override;
  void Close() override;
  void Flush() override;

 private:
  void run();
  const Settings& settings_;
  TextSink sink_;
  RecordQueue queue_;
  std::thread thread_;
};

std::shared_ptr<ConsoleLogWriter> NewConsoleLogWriter(const Settings& settings, TextSink sink = nullptr);

struct FileWriterOptions {
  Flavor flavor = Flavor::Worker;
  const Settings* settings = nullptr;  // required
  Clock clock;                         // default: system clock
  TextSink errorSink;                  // default: standard error
};

// A log file rotated by time, keeping `backupCount` old files. Thread-safe.
class TimeFileLogWriter : public LogWriter {
 public:
  ~TimeFileLogWriter() override;
  void LogWrite(std::shared_ptr<const LogRecord> rec) override;
  void Close() override;
  void Flush() override;
  void SetFormat(std::string format);

  const std::string& filename() const { return filename_; }
  const std::string& baseFilename() const { return baseFilename_; }
  int64_t rolloverAt() const;
  bool stopped() const { return stopped_.load(); }

 private:
  friend std::shared_ptr<TimeFileLogWriter> NewTimeFileLogWriter(const std::string&, std::string_view, int64_t,
                                                                  FileWriterOptions);
  TimeFileLogWriter(const std::string& filename, FileWriterOptions opts);
  int64_t nowUnix() const;
  int64_t computeRollover(int64_t t);
  int64_t alignedAfter(int64_t t) const;
  Status intRotate();
  void deleteOldBackups();
  void report(std::string_view err);
  void run();
  void closeFile();

  FileWriterOptions opts_;
  std::string filename_;
  std::string baseFilename_;
  int fd_ = -1;
  mutable std::mutex fmtMu_;
  std::string format_ = "[%D %T] [%L] (%S) %M";
  std::string when_;
  int64_t backupCount_ = 0;
  int64_t interval_ = 86400;
  std::string suffix_;
  std::regex fileFilter_;
  std::atomic<int64_t> rolloverAt_{0};
  bool firstRollover_ = false;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> closed_{false};
  RecordQueue queue_;
  std::thread thread_;
};

// The rotation units the agent flavor accepts, in any letter case.
bool AgentAcceptsWhen(std::string_view when);

// Upper-cases `when`; the agent flavor refuses units other than D, H, M, MIDNIGHT, NEXTHOUR.
// Failures go to the error sink and give nullptr.
std::shared_ptr<TimeFileLogWriter> NewTimeFileLogWriter(const std::string& filename, std::string_view when,
                                                        int64_t backupCount, FileWriterOptions opts);

}  // namespace tidemark::log
