/*
 * Turns a level call into a text record, fans it out to a logger's filters, and sets up those
 * filters for each role. The message is built by flavor, then Emit stamps it and shares one record
 * among the writers that take its level. Init opens its file writers before it installs the main
 * and access filters, so a failed attempt leaves both loggers as they were and can be repeated.
 * Init holds mu_ throughout and takes hookMu_ inside it, so code that holds hookMu_ must not ask
 * for mu_.
 */
#include "log/log.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "log/log_writer.h"
#include "util/utf8.h"

namespace tidemark::log {

namespace {
// Both tables are indexed by the number of a LevelType, so their order must follow the enum:
// WARNING is 5 and finds "WARN".
constexpr std::string_view kShort[] = {"FNST", "FINE", "DEBG", "TRAC", "INFO", "WARN", "EROR", "CRIT"};
constexpr std::string_view kFull[] = {"FINEST", "FINE", "DEBUG", "TRACE", "INFO", "WARN", "ERROR", "CRITICAL"};

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

std::string_view LevelShortName(LevelType l) {
  int i = static_cast<int>(l);
  return (i >= 0 && i <= 7) ? kShort[i] : std::string_view("UNKNOWN");
}

std::string_view LevelFullName(LevelType l) {
  int i = static_cast<int>(l);
  return (i >= 0 && i <= 7) ? kFull[i] : std::string_view("UNKNOWN");
}

LevelType stringToLevel(std::string_view text) {
  const std::string u = upper(text);
  if (u == "DEBUG") return LevelType::DEBUG;
  if (u == "TRACE") return LevelType::TRACE;
  if (u == "INFO") return LevelType::INFO;
  if (u == "WARNING") return LevelType::WARNING;
  if (u == "ERROR") return LevelType::ERROR;
  if (u == "CRITICAL") return LevelType::CRITICAL;
  return LevelType::INFO;
}

// The verb 'd' prints the number and every other verb the short name, so ERROR gives "6" or
// "EROR".
std::string FormatValue(LevelType l, const util::FormatSpec& verbSpec) {
  if (verbSpec.verb == 'd') return std::to_string(static_cast<int>(l));
  return std::string(LevelShortName(l));
}

void Settings::SetLogFormat(std::string f) {
  std::lock_guard<std::mutex> lk(mu_);
  format_ = std::move(f);
}

std::string Settings::LogFormat() const {
  std::lock_guard<std::mutex> lk(mu_);
  return format_;
}

namespace detail {
std::string buildMessage(Flavor fl, std::string_view fmt, bool alwaysFill, const util::FormatArg* args, size_t n) {
  if (fl == Flavor::Worker) {
    // Without arguments the text is taken literally, so a '%' in it survives. Warn and Error set
    // alwaysFill and go through the formatter even then.
    if (n == 0 && !alwaysFill) return std::string(fmt);
    return util::FormatArgs(fmt, args, n);
  }
  if (n == 0) return std::string(fmt);
  // The last argument is passed on only if the count of '%' equals n. "open %s" with a name and a
  // context has one '%' and n = 2, so just the name reaches the formatter; "%s: %s" with two
  // arguments keeps both.
  const size_t percents = static_cast<size_t>(std::count(fmt.begin(), fmt.end(), '%'));
  // The agent's callers append a trailing context argument that the format does not consume.
  return util::FormatArgs(fmt, args, percents == n ? n : n - 1);
}
}  // namespace detail

std::string SourceText(Flavor fl, const std::source_location& loc) {
  if (fl == Flavor::Worker) {
    std::string_view file = loc.file_name();
    auto slash = file.find_last_of('/');
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    return util::Format("%s:%d", file, static_cast<long long>(loc.line()));
  }
  // The qualified function name without return type and parameters.
  std::string_view fn = loc.function_name();
  auto paren = fn.find('(');
  // Parameters are cut off first, so that the spaces between their types cannot move start below.
  if (paren != std::string_view::npos) fn = fn.substr(0, paren);
  int depth = 0;
  size_t start = 0;
  // Keeps what follows the last space outside angle brackets. "void ns::Map<int, long>::Put" sets
  // start to 5 after "void"; the space inside the brackets is met at depth 1 and ignored, leaving
  // "ns::Map<int, long>::Put".
  for (size_t i = 0; i < fn.size(); ++i) {
    if (fn[i] == '<') ++depth;
    else if (fn[i] == '>') --depth;
    else if (fn[i] == ' ' && depth == 0) start = i + 1;
  }
  fn = fn.substr(start);
  return util::Format("%s:%d", fn, static_cast<long long>(loc.line()));
}

// The level is checked again for each filter, because Accepts only compares it with the lowest
// level of them all. The shared lock is held across LogWrite, so a writer that waits for room in
// its queue also delays SetFilters.
void Logger::Emit(LevelType l, const std::source_location& loc, std::string message) {
  auto rec = std::make_shared<LogRecord>();
  rec->Level = l;
  rec->Created = std::chrono::system_clock::now();
  rec->Source = SourceText(flavor_, loc);
  // Values in messages (object names, peer texts) may hold line breaks: escaped, they cannot
  // start a forged line of their own.
  const bool clean = std::none_of(message.begin(), message.end(), [](char c) {
    // The cast keeps UTF-8 bytes from 0x80 up out of the control range; as signed chars they would
    // be negative and count as below 0x20.
    return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
  });
  rec->Message = clean ? std::move(message) : util::EscapeControl(message);
  std::shared_ptr<const LogRecord> shared = std::move(rec);
  std::shared_lock<std::shared_mutex> lk(mu_);
  for (const auto& [name, f] : filters_) {
    if (l >= f.Level && f.Writer) f.Writer->LogWrite(shared);
  }
}

void Logger::SetFilters(std::map<std::string, Filter> filters) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  filters_ = std::move(filters);
  // 100 lies above CRITICAL (7), so with no filters Accepts refuses every defined level. Filters
  // at DEBUG and WARNING give 2, the lower of the two.
  int min = 100;
  for (const auto& [name, f] : filters_) min = std::min(min, static_cast<int>(f.Level));
  minLevel_.store(min, std::memory_order_release);
}

std::map<std::string, Filter> Logger::Filters() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return filters_;
}

void Logger::Close() {
  // Works on a copy so that mu_ is free while the writers drain and their threads are joined. The
  // filters stay installed afterwards.
  std::map<std::string, Filter> filters = Filters();
  for (auto& [name, f] : filters)
    if (f.Writer) f.Writer->Close();
}

Package::Package(Flavor flavor)
    : flavor_(flavor), logger_(flavor), accessLogger_(flavor), global_(flavor),
      progName_(flavor == Flavor::Agent ? "agent" : "worker") {}

Logger& Package::global() {
  // The console writer and its thread are made on first use. The sink is copied at that moment, so
  // a sink set later does not reach this logger.
  std::call_once(globalOnce_, [this] {
    TextSink sink;
    {
      // Takes hookMu_ and not mu_, since Init calls global() while it holds mu_ and would
      // otherwise lock itself out.
      std::lock_guard<std::mutex> lk(hookMu_);
      sink = consoleSink_;
    }
    std::map<std::string, Filter> f;
    f["stdout"] = Filter{LevelType::DEBUG, NewConsoleLogWriter(settings_, sink)};
    global_.SetFilters(std::move(f));
  });
  return global_;
}

bool Package::initialized() const {
  std::lock_guard<std::mutex> lk(mu_);
  return initialized_;
}

std::string Package::progName() const {
  std::lock_guard<std::mutex> lk(mu_);
  return progName_;
}

void Package::SetConsoleSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lk(hookMu_);
  consoleSink_ = std::move(sink);
}

void Package::SetErrorSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lk(hookMu_);
  errorSink_ = std::move(sink);
}

void Package::SetClock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard<std::mutex> lk(hookMu_);
  clock_ = std::move(clock);
}

void Package::Close() {
  logger_.Close();
  accessLogger_.Close();
  // Uses the member directly: global() would start a console writer just to close it. If it was
  // never used, there are no filters to close.
  global_.Close();
}

namespace {
std::string filenameGen(std::string_view dir, std::string_view name) {
  std::filesystem::path p = std::filesystem::path(std::string(dir)) / std::string(name);
  // Normalizing is purely textual: "logs/./" and "agent.log" give "logs/agent.log" without a look
  // at the disk.
  std::string s = p.lexically_normal().string();
  return s.empty() ? std::string(".") : s;
}
}  // namespace

Status Package::Init(std::string_view progName, std::string_view levelStr, std::string_view logDir, bool hasStdOut,
                     std::string_view when, int64_t backupCount) {
  std::lock_guard<std::mutex> lk(mu_);
  if (initialized_) return util::Errorf("Initialized Already");
  if (flavor_ == Flavor::Agent) {
    // Checked before anything is created on disk. The worker has no such check; a keyword its file
    // writer does not know selects daily files.
    if (!AgentAcceptsWhen(when)) return util::Errorf("invalid value of when: %s", when);
  }
  {
    std::error_code ec;
    const std::filesystem::path dir{std::string(logDir)};
    if (!std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) {
        // The package's own logger has no filters yet, so the failure goes to the console logger.
        global().Error("Init(), in logDirCreate(%s)", logDir);
        return tidemark::Error(ec.message());
      }
    }
  }
  const LevelType level = stringToLevel(levelStr);
  std::string prog = progName_;
  // The worker ignores the name it is given and keeps "worker" in its file names.
  if (flavor_ == Flavor::Agent && !progName.empty()) prog = std::string(progName);

  FileWriterOptions opts;
  opts.flavor = flavor_;
  opts.settings = &settings_;
  TextSink consoleSink;
  {
    std::lock_guard<std::mutex> hk(hookMu_);
    opts.clock = clock_;
    opts.errorSink = errorSink_;
    consoleSink = consoleSink_;
  }

  std::map<std::string, Filter> main;
  std::map<std::string, Filter> access;
  // Closes the writers opened so far, which joins their threads. No logger refers to them yet, so
  // no record can be lost.
  auto abandon = [&]() {
    for (auto* m : {&main, &access})
      for (auto& [n, f] : *m)
        if (f.Writer) f.Writer->Close();
  };
  if (hasStdOut) main["stdout"] = Filter{level, NewConsoleLogWriter(settings_, consoleSink)};

  // Adds one file writer with its line format; after a failure nothing more is opened.
  std::string failedFile;
  auto addFile = [&](std::map<std::string, Filter>& to, const char* key, LevelType fileLevel, const std::string& name,
                     std::string format) {
    // Makes the first failure stick, so that failedFile names the file that caused it.
    if (!failedFile.empty()) return;
    const std::string file = filenameGen(logDir, name);
    auto w = NewTimeFileLogWriter(file, when, backupCount, opts);
    if (!w) {
      failedFile = file;
      return;
    }
    // The writer's thread already runs, but no record can arrive before the filters are installed
    // below.
    w->SetFormat(std::move(format));
    to[key] = Filter{fileLevel, w};
  };
  if (flavor_ == Flavor::Agent) {
    const std::string format = settings_.LogFormat();
    addFile(main, "log", level, prog + ".log", format);
    // Warnings and above go to this file as well as to the main one if level lets them through;
    // with level CRITICAL a warning lands only here.
    addFile(main, "log_wf", LevelType::WARNING, prog + ".wf.log", format);
  } else {
    // Access records go to a logger of their own with a fixed level, so levelStr affects just the
    // console and the .wf file.
    addFile(access, "log", LevelType::INFO, prog + ".log", "[NOTICE] %D %t %M");
    addFile(main, "log_wf", level, prog + ".log.wf", "[%D %T] [%L] (%S) %M");
  }
  if (!failedFile.empty()) {
    abandon();
    return util::Errorf("error in log4go.NewTimeFileLogWriter(%s)", failedFile);
  }
  if (flavor_ == Flavor::Worker) accessLogger_.SetFilters(std::move(access));
  logger_.SetFilters(std::move(main));
  progName_ = prog;
  initialized_ = true;
  return Ok();
}

Package& AgentPackage() {
  // Initialization of a function-local static is thread-safe, so concurrent first callers get the
  // same package.
  static Package* p = new Package(Flavor::Agent);  // process-wide, never destroyed
  return *p;
}

Package& WorkerPackage() {
  static Package* p = new Package(Flavor::Worker);  // process-wide, never destroyed
  return *p;
}

Logger& AgentLogger() { return AgentPackage().logger(); }
Logger& WorkerLogger() { return WorkerPackage().logger(); }
Logger& WorkerAccessLogger() { return WorkerPackage().accessLogger(); }
Settings& AgentSettings() { return AgentPackage().settings(); }
Settings& WorkerSettings() { return WorkerPackage().settings(); }

Status InitAgentLogger(std::string_view progName, std::string_view levelStr, std::string_view logDir, bool hasStdOut,
                       std::string_view when, int64_t backupCount) {
  return AgentPackage().Init(progName, levelStr, logDir, hasStdOut, when, backupCount);
}

Status InitWorkerLogger(std::string_view progName, std::string_view levelStr, std::string_view logDir, bool hasStdOut,
                        std::string_view when, int64_t backupCount) {
  return WorkerPackage().Init(progName, levelStr, logDir, hasStdOut, when, backupCount);
}

}  // namespace tidemark::log
