#pragma once
// What the task generator takes from the agent configuration, and the pauses of its loops.
// Thread safety: a plain value; the two report limits are read through callbacks that must
// be safe from any thread (the configuration reload replaces them atomically).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tidemark::agent {

// The loops' pauses. The defaults are the agent's rhythm; tests and benchmarks shorten them.
struct GeneratorPace {
  std::chrono::milliseconds DispatchPass{10000};    // after a pass that had work
  std::chrono::milliseconds DispatchIdle{5000};     // after a pass without work or a failed list
  std::chrono::milliseconds GeneratorPaused{10000}; // while reports keep failing
  std::chrono::milliseconds QuotaBackoff{2000};     // after the task manager refuses a task
  std::chrono::milliseconds SliceDoneWait{10000};   // a finished slice waiting for its next one
  std::chrono::milliseconds ConsumerDrain{50};      // a dispatch thread at the end of a pass
  std::chrono::milliseconds ReportInterval{10000};  // between two rounds of reports
  std::chrono::milliseconds ReportRetry{1000};      // after a failed report

  // Every pause scaled from one dispatch interval and one report interval, in the default
  // proportions (the idle pause is half a pass, a quota back-off a fifth, a report retry a tenth
  // of the report interval).
  static GeneratorPace FromIntervals(std::chrono::milliseconds dispatchPass, std::chrono::milliseconds report);
  // No pauses at all (benchmarks).
  static GeneratorPace None();
};

struct GeneratorSettings {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string ServerHost;
  std::string ServerPath;
  std::vector<std::string> MigrationTaskList;
  std::string DataPath;
  int64_t LocalBufferTaskSize = 0;
  int64_t DispatchConcurrency = 1;
  int64_t TaskExpireTime = 0;  // seconds
  int32_t DispatchMaxRetryTimes = 0;
  int64_t BandWidth = 0;  // bytes per second, carried into each task record
  std::string SrcInternalEndpoint;
  std::string DstInternalEndpoint;
  int64_t FileSystemMaxCountPerfile = 0;  // lines per list file of a directory listing; below 1: a default
  std::function<int64_t()> TaskUpdateMaxFailedNum = [] { return int64_t{1000}; };
  std::function<int64_t()> StopGenWhenMaxRetry = [] { return int64_t{20}; };
  GeneratorPace Pace;
};

}  // namespace tidemark::agent
