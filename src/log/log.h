#pragma once
// Leveled loggers of the agent and the worker: a logger is a set of named filters, each a minimum
// level and a writer; writers own a bounded queue drained by their own thread (log_writer.h).
// Process-wide objects: one package per role (agent, worker), each with its main Logger, the
// worker's AccessLogger and a console logger Global used only by AgentError/WorkerError.
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "util/format.h"
#include "util/result.h"

namespace tidemark::log {

enum class LevelType : int { FINEST = 0, FINE, DEBUG, TRACE, INFO, WARNING, ERROR, CRITICAL };

// Short name used in lines ("DEBG", "WARN", ...); "UNKNOWN" outside 0..7.
std::string_view LevelShortName(LevelType l);
// Full name ("DEBUG", "WARN", ...); "UNKNOWN" outside 0..7.
std::string_view LevelFullName(LevelType l);
// Configuration keyword to level: DEBUG, TRACE, INFO, WARNING, ERROR, CRITICAL (any case);
// everything else, "WARN" included, gives INFO.
LevelType stringToLevel(std::string_view text);
std::string FormatValue(LevelType l, const util::FormatSpec& verbSpec);

// The two loggers share one design and differ in source/message rules, time texts and rotation.
enum class Flavor { Agent, Worker };

struct LogRecord {
  LevelType Level = LevelType::INFO;
  std::chrono::system_clock::time_point Created;
  std::string Source;
  std::string Message;
};

// Settings of one package; read when a writer is created or a record is queued.
// Thread-safe (atomics, and a lock around the format text).
class Settings {
 public:
  std::atomic<int> LogBufferLength{1024};
  std::atomic<bool> LogWithBlocking{true};
  void SetLogFormat(std::string f);
  std::string LogFormat() const;  // agent only; default "[%D %T] [%L] (%S) %M"

 private:
  mutable std::mutex mu_;
  std::string format_ = "[%D %T] [%L] (%S) %M";
};

class LogWriter;

struct Filter {
  LevelType Level = LevelType::INFO;
  std::shared_ptr<LogWriter> Writer;
};

// The format text of a level operation, with the caller's location captured implicitly.
struct FormatWithLocation {
  std::string_view fmt;
  std::source_location loc;
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  FormatWithLocation(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
};

namespace detail {
// Builds the message text by the flavor's rule; `alwaysFill` is set for Warn/Error.
std::string buildMessage(Flavor fl, std::string_view fmt, bool alwaysFill, const util::FormatArg* args, size_t n);

template <class... A>
std::string BuildMessage(Flavor fl, std::string_view fmt, bool alwaysFill, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return buildMessage(fl, fmt, alwaysFill, nullptr, 0);
  } else {
    const util::FormatArg list[] = {util::FormatArg(a)...};
    return buildMessage(fl, fmt, alwaysFill, list, sizeof...(A));
  }
}
}  // namespace detail

// Thread-safe: any thread may log; filters are replaced only by the package's Init.
class Logger {
 public:
  explicit Logger(Flavor flavor) : flavor_(flavor) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <class... A>
  void Debug(FormatWithLocation f, const A&... a) { logf(LevelType::DEBUG, f, a...); }
  template <class... A>
  void Trace(FormatWithLocation f, const A&... a) { logf(LevelType::TRACE, f, a...); }
  template <class... A>
  void Info(FormatWithLocation f, const A&... a) { logf(LevelType::INFO, f, a...); }
  template <class... A>
  tidemark::Error Warn(FormatWithLocation f, const A&... a) { return logErr(LevelType::WARNING, f, a...); }
  template <class... A>
  tidemark::Error Error(FormatWithLocation f, const A&... a) { return logErr(LevelType::ERROR, f, a...); }

  // True when some filter takes records of this level.
  bool Accepts(LevelType l) const { return static_cast<int>(l) >= minLevel_.load(std::memory_order_acquire); }
  // Hands an already formatted message to every accepting filter.
  void Emit(LevelType l, const std::source_location& loc, std::string message);

  void SetFilters(std::map<std::string, Filter> filters);
  std::map<std::string, Filter> Filters() const;
  Flavor flavor() const { return flavor_; }
  // Closes every writer (tests; no part of the process closes the loggers).
  void Close();

 private:
  template <class... A>
  void logf(LevelType l, const FormatWithLocation& f, const A&... a) {
    if (!Accepts(l)) return;
    Emit(l, f.loc, detail::BuildMessage(flavor_, f.fmt, false, a...));
  }
  template <class... A>
  tidemark::Error logErr(LevelType l, const FormatWithLocation& f, const A&... a) {
    std::string msg = detail::BuildMessage(flavor_, f.fmt, true, a...);
    if (Accepts(l)) Emit(l, f.loc, msg);
    return tidemark::Error(std::move(msg));
  }

  const Flavor flavor_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Filter> filters_;
  std::atomic<int> minLevel_{100};
};

// Source text of a call: worker "file.cpp:12", agent "ns::Class::Function:12".
std::string SourceText(Flavor fl, const std::source_location& loc);

// One role's loggers and settings. Thread-safe; Init runs at most once successfully.
class Package {
 public:
  explicit Package(Flavor flavor);
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  Status Init(std::string_view progName, std::string_view levelStr, std::string_view logDir, bool hasStdOut,
              std::string_view when, int64_t backupCount);

  Flavor flavor() const { return flavor_; }
  Settings& settings() { return settings_; }
  Logger& logger() { return logger_; }
  Logger& accessLogger() { return accessLogger_; }  // worker only
  Logger& global();                                  // console logger, level DEBUG
  bool initialized() const;
  std::string progName() const;
  // Test hooks: where the console writer of this package writes (default standard output)
  // and where writer failures go (default standard error). Set before Init/first use.
  void SetConsoleSink(std::function<void(std::string_view)> sink);
  void SetErrorSink(std::function<void(std::string_view)> sink);
  // Test hook: the clock of the file writers made by Init (default system clock).
  void SetClock(std::function<std::chrono::system_clock::time_point()> clock);
  void Close();  // closes all writers (tests)

 private:
  const Flavor flavor_;
  Settings settings_;
  Logger logger_;
  Logger accessLogger_;
  Logger global_;
  mutable std::mutex mu_;      // Init and its state
  mutable std::mutex hookMu_;  // sinks and clock
  std::once_flag globalOnce_;
  bool initialized_ = false;
  std::string progName_;
  std::function<void(std::string_view)> consoleSink_;
  std::function<void(std::string_view)> errorSink_;
  std::function<std::chrono::system_clock::time_point()> clock_;
};

Package& AgentPackage();
Package& WorkerPackage();

Logger& AgentLogger();         // agent package's Logger
Logger& WorkerLogger();        // worker package's Logger
Logger& WorkerAccessLogger();  // worker package's AccessLogger
Settings& AgentSettings();
Settings& WorkerSettings();

// Usable before Init: until then the loggers have no filters and drop records unformatted.
Status InitAgentLogger(std::string_view progName, std::string_view levelStr, std::string_view logDir, bool hasStdOut,
                       std::string_view when, int64_t backupCount);
Status InitWorkerLogger(std::string_view progName, std::string_view levelStr, std::string_view logDir, bool hasStdOut,
                        std::string_view when, int64_t backupCount);

// Logs at ERROR on the package's console logger Global and returns the message as an error.
template <class... A>
tidemark::Error AgentError(FormatWithLocation f, const A&... a) {
  return AgentPackage().global().Error(f, a...);
}
template <class... A>
tidemark::Error WorkerError(FormatWithLocation f, const A&... a) {
  return WorkerPackage().global().Error(f, a...);
}

}  // namespace tidemark::log
