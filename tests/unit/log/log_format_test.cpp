// Level words, message rules, sources and line formats of both loggers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "log/log.h"
#include "log/log_writer.h"
#include "log_test_util.h"

namespace tidemark::log {
namespace {
using namespace tidemark::log::testing;

// Case is ignored, and words that are not keywords fall back to INFO, the empty text included.
// "WARN" is such a word: the keyword is "WARNING", so a configuration saying "WARN" gets INFO.
TEST(LevelTest, ConfigurationKeywords) {
  struct Case {
    const char* text;
    LevelType want;
  } cases[] = {
      {"DEBUG", LevelType::DEBUG},     {"debug", LevelType::DEBUG}, {"Trace", LevelType::TRACE},
      {"INFO", LevelType::INFO},       {"warning", LevelType::WARNING}, {"WARNING", LevelType::WARNING},
      {"WARN", LevelType::INFO},       {"error", LevelType::ERROR}, {"CRITICAL", LevelType::CRITICAL},
      {"FINE", LevelType::INFO},       {"FINEST", LevelType::INFO}, {"", LevelType::INFO},
      {"verbose", LevelType::INFO},
  };
  for (const auto& c : cases) EXPECT_EQ(stringToLevel(c.text), c.want) << c.text;
}

TEST(LevelTest, NamesAndUnknown) {
  // The array index is the numeric value of the level, so reordering the enum or inserting a value
  // breaks this table. Filters also depend on that order when they compare levels.
  const char* shortNames[] = {"FNST", "FINE", "DEBG", "TRAC", "INFO", "WARN", "EROR", "CRIT"};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(LevelShortName(static_cast<LevelType>(i)), shortNames[i]);
    EXPECT_EQ(util::Format("%v", static_cast<LevelType>(i)), shortNames[i]);
  }
  // The printed name does not read back: stringToLevel turns this "WARN" into INFO.
  EXPECT_EQ(LevelFullName(LevelType::WARNING), "WARN");
  EXPECT_EQ(LevelFullName(LevelType::CRITICAL), "CRITICAL");
  // 8 is one past the last level and -1 one before the first; both ends must be caught before a
  // name table is indexed.
  EXPECT_EQ(LevelShortName(static_cast<LevelType>(8)), "UNKNOWN");
  EXPECT_EQ(LevelShortName(static_cast<LevelType>(-1)), "UNKNOWN");
}

// The agent compares the number of "%" signs with the number of arguments and drops the last
// argument when they differ. "100%% of %s" has three signs, so with {"a", "b"} only "a" is left to
// fill %s, and with {"a"} nothing is left, hence MISSING. With no arguments and fill false the
// text is returned as it stands, verbs included.
TEST(MessageTest, AgentCountsPercentSigns) {
  struct Case {
    const char* fmt;
    std::vector<std::string> args;
    bool fill;
    std::string want;
  } cases[] = {
      {"plain %d text", {}, false, "plain %d text"},
      {"a=%s b=%s", {"x", "y"}, false, "a=x b=y"},
      // one "%" per argument: all of them are used
      {"[task:%s] done", {"t1"}, false, "[task:t1] done"},
      // counts differ: the last argument is left out
      {"[task:%s] extra", {"t1", "ignored"}, false, "[task:t1] extra"},
      // "%%" counts two signs but consumes none: the last argument is lost
      {"100%% of %s", {"a", "b"}, false, "100% of a"},
      {"100%% of %s", {"a"}, false, "100% of %!s(MISSING)"},
      {"no verbs", {}, true, "no verbs"},
  };
  for (const auto& c : cases) {
    std::vector<util::FormatArg> args;
    for (const auto& a : c.args) args.emplace_back(a);
    EXPECT_EQ(detail::buildMessage(Flavor::Agent, c.fmt, c.fill, args.data(), args.size()), c.want) << c.fmt;
  }
}

// The worker formats when there are arguments or when the flag is true. With neither, "100%% raw"
// keeps both signs; with the flag it becomes "100% raw".
TEST(MessageTest, WorkerFillsWhenArgumentsOrWarn) {
  EXPECT_EQ(detail::BuildMessage(Flavor::Worker, "100%% raw", false), "100%% raw");
  EXPECT_EQ(detail::BuildMessage(Flavor::Worker, "100%% raw", true), "100% raw");
  EXPECT_EQ(detail::BuildMessage(Flavor::Worker, "[logid:%d] %s", false, 7, std::string("x")), "[logid:7] x");
  // The worker never drops an argument; an extra one is reported as Go does.
  EXPECT_EQ(detail::BuildMessage(Flavor::Worker, "%s", false, "a", "b"), "a%!(EXTRA string=b)");
  // The same call through the agent: one sign against two arguments, so "b" is dropped and no
  // EXTRA note appears.
  EXPECT_EQ(detail::BuildMessage(Flavor::Agent, "%s", false, "a", "b"), "a");
}

TEST(SourceTest, WorkerFileAndAgentFunction) {
  // The expected line number comes from the captured location, so the test survives lines being
  // added above it.
  const auto loc = std::source_location::current();
  const std::string line = std::to_string(loc.line());
  EXPECT_EQ(SourceText(Flavor::Worker, loc), "log_format_test.cpp:" + line);
  const std::string agent = SourceText(Flavor::Agent, loc);
  // A search, not an equality, because the function name may carry a namespace prefix in front.
  // The next two checks make sure that the return type and the parameter list have been cut off.
  EXPECT_NE(agent.find("SourceTest_WorkerFileAndAgentFunction_Test::TestBody:" + line), std::string::npos) << agent;
  EXPECT_EQ(agent.find('('), std::string::npos) << agent;
  EXPECT_EQ(agent.find(' '), std::string::npos) << agent;
}

// Builds a record with fixed source and message, so that the expected lines vary only with level
// and time. The milliseconds are added to whole seconds.
LogRecord Rec(int64_t secs, int ms, LevelType l = LevelType::INFO) {
  LogRecord r;
  r.Level = l;
  r.Created = std::chrono::system_clock::time_point(std::chrono::seconds(secs) + std::chrono::milliseconds(ms));
  r.Source = "file.cpp:12";
  r.Message = "text";
  return r;
}

// The same verb differs by flavor: %t is hours, minutes and seconds for the worker but hours and
// minutes for the agent, and %T carries milliseconds for the worker but "UTC" for the agent.
// Milliseconds are not padded, so 7 gives ".7" and 250 gives ".250". %P writes the process id for
// the agent and nothing for the worker. A line ends in a newline unless the format is empty.
TEST(FormatTest, LineFormatsOfBothLoggers) {
  const int64_t t = At(10, 0, 0);
  const std::string pid = std::to_string(::getpid());
  struct Case {
    Flavor fl;
    const char* format;
    int ms;
    std::string want;
  } cases[] = {
      {Flavor::Worker, "[%D %T] [%L] (%S) %M", 7, "[2024-05-01 10:00:00.7] [INFO] (file.cpp:12) text\n"},
      {Flavor::Worker, "[%D %T] [%L] (%S) %M", 5, "[2024-05-01 10:00:00.5] [INFO] (file.cpp:12) text\n"},
      {Flavor::Worker, "%T", 250, "10:00:00.250\n"},
      {Flavor::Worker, "%T", 0, "10:00:00.0\n"},
      {Flavor::Worker, "[NOTICE] %D %t %M", 0, "[NOTICE] 2024-05-01 10:00:00 text\n"},
      {Flavor::Agent, "[%t %d] [%L] %M", 0, "[10:00 05/01/24] [INFO] text\n"},
      {Flavor::Agent, "[%D %T] [%L] (%S) %M", 900, "[2024/05/01 10:00:00 UTC] [INFO] (file.cpp:12) text\n"},
      {Flavor::Agent, "pid=%P", 0, "pid=" + pid + "\n"},
      {Flavor::Worker, "pid=%P.", 0, "pid=.\n"},
      // unknown verb letters are dropped with the rest of the piece kept; "%%" writes nothing
      {Flavor::Worker, "a%Qbc", 0, "abc\n"},
      {Flavor::Worker, "100%%M", 0, "100text\n"},
      {Flavor::Agent, "%", 0, "\n"},
      {Flavor::Agent, "", 0, ""},
  };
  for (const auto& c : cases) {
    LogRecord r = Rec(t, c.ms);
    EXPECT_EQ(FormatLogRecord(c.fl, c.format, &r), c.want) << c.format << " ms=" << c.ms;
  }
  // A null record is answered with a marker text, without the newline that ends a normal line.
  EXPECT_EQ(FormatLogRecord(Flavor::Worker, "%M", nullptr), "<nil>");
}

TEST(FormatTest, CachedTimeTextsFollowEachRecord) {
  // Alternate between times so the cache must be recomputed on every change.
  LogRecord a = Rec(At(10, 0, 0), 5), b = Rec(At(23, 59, 59), 999), c = Rec(At(10, 0, 0), 6);
  // Records a and c share a second and differ by one millisecond, so a cache that looked at
  // seconds alone would print c with the ".5" of a. From the second round on, a also follows c,
  // which tests the step back from ".6" to ".5". The agent calls mix in the other flavor's texts
  // for the same times.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(FormatLogRecord(Flavor::Worker, "%D %T", &a), "2024-05-01 10:00:00.5\n");
    EXPECT_EQ(FormatLogRecord(Flavor::Worker, "%D %T", &b), "2024-05-01 23:59:59.999\n");
    EXPECT_EQ(FormatLogRecord(Flavor::Worker, "%D %T", &c), "2024-05-01 10:00:00.6\n");
    EXPECT_EQ(FormatLogRecord(Flavor::Agent, "%d %t", &b), "05/01/24 23:59\n");
    EXPECT_EQ(FormatLogRecord(Flavor::Agent, "%d %t", &a), "05/01/24 10:00\n");
  }
}

}  // namespace
}  // namespace tidemark::log
