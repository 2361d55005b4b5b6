// Package set-up: files, filters, levels, console output and the error function.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "log/log.h"
#include "log/log_writer.h"
#include "log_test_util.h"

namespace tidemark::log {
namespace {
using namespace tidemark::log::testing;
namespace fs = std::filesystem;

// Counts how often it is formatted, to prove filtered records are never formatted.
struct Counted {
  // Points at the test's own counter, so a const Counted can still count, and copies add to the
  // same total. The counter must outlive each call that formats the value.
  int* calls;
};
std::string FormatValue(const Counted& c, const util::FormatSpec&) {
  ++*c.calls;
  return "counted";
}

// The main file takes everything from the configured level up, and the wf file repeats WARN and
// above, so the warning and the error appear in both. The debug line appears in neither.
TEST(InitTest, AgentFilesAndLevels) {
  TempDir dir;
  Package p(Flavor::Agent);
  // Leaving out time and source makes the file contents fixed, so they can be compared exactly.
  p.settings().SetLogFormat("%L %M");
  const std::string logDir = dir.str("logs/nested");  // created with its parents
  ASSERT_TRUE(p.Init("myagent", "info", logDir + "/", false, "h", 2).ok());
  EXPECT_TRUE(p.initialized());
  p.logger().Debug("hidden %d", 1);
  p.logger().Info("[task:%s] started", "t1");
  tidemark::Error e = p.logger().Warn("[task:%s] slow %d", "t1", 5);
  EXPECT_EQ(e.text, "[task:t1] slow 5");
  p.logger().Error("boom");
  // Closing before reading keeps the comparison from depending on when records reach the disk.
  p.Close();
  EXPECT_EQ(ReadFile(fs::path(logDir) / "myagent.log"), "INFO [task:t1] started\nWARN [task:t1] slow 5\nEROR boom\n");
  EXPECT_EQ(ReadFile(fs::path(logDir) / "myagent.wf.log"), "WARN [task:t1] slow 5\nEROR boom\n");
  EXPECT_EQ(Names(logDir), (std::vector<std::string>{"myagent.log", "myagent.wf.log"}));
}

// The worker does not use the given program name for its files. Access lines go to worker.log and
// main lines to worker.log.wf. The WARNING level holds back the main logger's Info but not the
// access logger's, while an access Debug line is still dropped.
TEST(InitTest, WorkerAccessAndMainFiles) {
  TempDir dir;
  Package p(Flavor::Worker);
  ASSERT_TRUE(p.Init("ignored", "WARNING", dir.str(), false, "H", 0).ok());
  p.accessLogger().Debug("not an access line");
  p.accessLogger().Info("%s\t%d", "access", 200);
  p.logger().Info("below the level");
  // The Warn call must stay on the line directly below, because the expected source text is built
  // from this number. Even a comment put between the two breaks the match.
  const int line = __LINE__ + 1;
  tidemark::Error e = p.logger().Warn("[logid:%d] warn", 42);
  EXPECT_EQ(e.text, "[logid:42] warn");
  p.Close();
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"worker.log", "worker.log.wf"}));
  const std::string access = ReadFile(dir.path() / "worker.log");
  // The match covers the whole file, so a stray Debug line would fail it too.
  EXPECT_TRUE(std::regex_match(access, std::regex(R"(\[NOTICE\] \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} access\t200\n)")))
      << access;
  const std::string wf = ReadFile(dir.path() / "worker.log.wf");
  // The milliseconds take one to three digits because they are written without padding.
  const std::regex want(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{1,3}\] \[WARN\] \(log_init_test\.cpp:)" +
                        std::to_string(line) + R"(\) \[logid:42\] warn\n)");
  EXPECT_TRUE(std::regex_match(wf, want)) << wf;
}

// The second call differs in name, level, directory, console and unit, so anything it changed
// would show: directory b would exist, the name would be "other", or the warning would pass level
// ERROR.
TEST(InitTest, SecondInitChangesNothing) {
  TempDir dir;
  Package p(Flavor::Agent);
  p.settings().SetLogFormat("%M");
  ASSERT_TRUE(p.Init("agent", "ERROR", dir.str("a"), false, "H", 0).ok());
  Status again = p.Init("other", "DEBUG", dir.str("b"), true, "M", 1);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text, "Initialized Already");
  EXPECT_FALSE(fs::exists(dir.path() / "b"));
  EXPECT_EQ(p.progName(), "agent");
  p.logger().Warn("dropped by level ERROR");
  p.logger().Error("kept");
  p.Close();
  EXPECT_EQ(ReadFile(dir.path() / "a" / "agent.log"), "kept\n");
}

// The unit is checked before the directory is created, so a refusal leaves nothing on disk.
TEST(InitTest, AgentRefusesUnknownUnitAndStaysUninitialised) {
  TempDir dir;
  Package p(Flavor::Agent);
  Status st = p.Init("agent", "INFO", dir.str("x"), false, "weekly", 0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "invalid value of when: weekly");
  EXPECT_FALSE(p.initialized());
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
  // The worker takes any unit and rotates daily.
  Package w(Flavor::Worker);
  EXPECT_TRUE(w.Init("worker", "INFO", dir.str("y"), false, "weekly", 0).ok());
  w.Close();
  // A refused Init does not use up the package: the same object accepts a valid unit afterwards.
  EXPECT_TRUE(p.Init("agent", "INFO", dir.str("x"), false, "midnight", 0).ok());
  p.Close();
}

TEST(InitTest, DirectoryCreationFailureGoesToConsole) {
  TempDir dir;
  // A regular file stands where a parent directory is needed, so creating "file/logs" must fail.
  WriteFile(dir.path() / "file", "x");
  Capture console;
  Package p(Flavor::Worker);
  // Set before Init, because the failure is reported during that call. The line arrives here
  // although Init's console argument is false.
  p.SetConsoleSink(console.Sink());
  const std::string bad = dir.str("file/logs");
  Status st = p.Init("worker", "INFO", bad, false, "H", 0);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().text.empty());
  EXPECT_FALSE(p.initialized());
  p.Close();
  const std::string out = console.Text();
  // The path is put into the pattern with its special characters escaped, so a "." in the
  // temporary directory's name becomes "\." and matches just a dot.
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\] \[EROR\] Init\(\), in logDirCreate\()" +
                                               std::regex_replace(bad, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                               R"(\)\n)")))
      << out;
}

TEST(InitTest, FileWriterFailureNamesTheFile) {
  TempDir dir;
  // A directory with the wf file's name makes that writer fail while the main file's path stays
  // usable.
  fs::create_directories(dir.path() / "agent.wf.log");  // cannot be opened as a file
  Capture errors;
  Package p(Flavor::Agent);
  p.SetErrorSink(errors.Sink());
  Status st = p.Init("agent", "INFO", dir.str(), false, "H", 0);
  ASSERT_FALSE(st.ok());
  // The returned error names just the file. The error sink gets the quoted name followed by ": "
  // and the cause.
  EXPECT_EQ(st.error().text, "error in log4go.NewTimeFileLogWriter(" + dir.str("agent.wf.log") + ")");
  EXPECT_FALSE(p.initialized());
  EXPECT_NE(errors.Text().find("NewTimeFileLogWriter(\"" + dir.str("agent.wf.log") + "\"): "), std::string::npos);
  p.logger().Error("nothing installed");  // must not crash or write
  // The main file stays empty too: one failed writer leaves the package without the other.
  EXPECT_EQ(ReadFile(dir.path() / "agent.log"), "");
}

TEST(InitTest, FilteredRecordsAreNotFormatted) {
  TempDir dir;
  int calls = 0;
  Package p(Flavor::Worker);
  // Without Init there is no filter to take the record, so the argument stays unformatted.
  p.logger().Info("before init %v", Counted{&calls});
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(p.Init("worker", "INFO", dir.str(), false, "H", 0).ok());
  p.logger().Debug("below %v", Counted{&calls});
  p.logger().Trace("below %v", Counted{&calls});
  EXPECT_EQ(calls, 0);
  p.logger().Info("taken %v", Counted{&calls});
  EXPECT_EQ(calls, 1);
  // Warn and Error return the message even when no filter takes them.
  Package q(Flavor::Worker);
  // Formatting is needed here for the returned error, so the count goes from 1 to 2 although q was
  // never initialised.
  tidemark::Error e = q.logger().Warn("returned %v", Counted{&calls});
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(e.text, "returned counted");
  p.Close();
}

// The "%M" setting applies to the file, while console lines keep their own layout with a bracketed
// level.
TEST(InitTest, ConsoleFilterAndPackageError) {
  TempDir dir;
  Capture console;
  Package p(Flavor::Agent);
  p.settings().SetLogFormat("%M");
  p.SetConsoleSink(console.Sink());
  ASSERT_TRUE(p.Init("agent", "DEBUG", dir.str(), true, "H", 0).ok());
  p.logger().Debug("to both");
  // The global logger writes to the console but not to agent.log, which is why the file check at
  // the end expects just the first message.
  tidemark::Error e = p.global().Error("[task:%s] failed", "t9");
  EXPECT_EQ(e.text, "[task:t9] failed");
  p.Close();
  const std::string out = console.Text();
  EXPECT_NE(out.find("] [DEBG] to both\n"), std::string::npos) << out;
  EXPECT_NE(out.find("] [EROR] [task:t9] failed\n"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(dir.path() / "agent.log"), "to both\n");
}

TEST(InitTest, ProcessWideAccessorsDropBeforeInit) {
  // The process-wide packages are not initialised by this test binary.
  EXPECT_FALSE(AgentPackage().initialized());
  // CRITICAL is the highest level, so a logger refusing it has no filter that could take a lower
  // one.
  EXPECT_FALSE(AgentLogger().Accepts(LevelType::CRITICAL));
  EXPECT_FALSE(WorkerAccessLogger().Accepts(LevelType::CRITICAL));
  // The message still comes back as an error, so callers can return it before logging is set up.
  EXPECT_EQ(WorkerLogger().Warn("w %d", 1).text, "w 1");
  // Addresses are compared to show that the accessor hands out the package's own settings, not a
  // copy.
  EXPECT_EQ(&AgentSettings(), &AgentPackage().settings());
  EXPECT_NE(&WorkerLogger(), &WorkerAccessLogger());
}

}  // namespace
}  // namespace tidemark::log
