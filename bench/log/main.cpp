// Logging cost: records below every filter, and lines written to a rotated file by several
// threads, each beside a baseline measured in the same run. Prints key=value lines.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/log_writer.h"

namespace {
using Clock = std::chrono::steady_clock;
using tidemark::log::Flavor;
using tidemark::log::Package;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

__attribute__((noinline)) void Opaque(const char* fmt, int a, const std::string& b) {
  asm volatile("" : : "r"(fmt), "r"(a), "r"(&b) : "memory");
}

std::string TempDir() {
  char tmpl[] = "/tmp/bench-log-XXXXXX";
  return ::mkdtemp(tmpl) ? std::string(tmpl) : std::string("/tmp");
}

}  // namespace

int main(int argc, char** argv) {
  long filteredCalls = 20'000'000;
  long lines = 400'000;
  int threads = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--filtered") filteredCalls = std::atol(argv[i + 1]);
    if (k == "--lines") lines = std::atol(argv[i + 1]);
    if (k == "--threads") threads = std::atoi(argv[i + 1]);
  }
  const std::string dir = TempDir();
  const std::string arg = "some/object/name.bin";

  Package pkg(Flavor::Worker);
  pkg.settings().LogBufferLength = 10240;
  if (!pkg.Init("worker", "INFO", dir, false, "H", 0).ok()) {
    std::fprintf(stderr, "init failed\n");
    return 1;
  }

  // Records below every filter against a call of an opaque function with the same arguments.
  auto t0 = Clock::now();
  for (long i = 0; i < filteredCalls; ++i) pkg.logger().Debug("[logid:%d] part %s", static_cast<int>(i), arg);
  auto t1 = Clock::now();
  for (long i = 0; i < filteredCalls; ++i) Opaque("[logid:%d] part %s", static_cast<int>(i), arg);
  auto t2 = Clock::now();
  const double ns = Seconds(t0, t1) * 1e9 / static_cast<double>(filteredCalls);
  const double baseNs = Seconds(t1, t2) * 1e9 / static_cast<double>(filteredCalls);
  std::printf("case=filtered ns_per_call=%.2f baseline_ns_per_call=%.2f ratio=%.2f\n", ns, baseNs,
              baseNs > 0 ? ns / baseNs : 0.0);

  // Lines through the logger (threads producing, one writer thread) against the same lines
  // formatted and written by one thread straight to a file.
  const long perThread = lines / threads;
  auto t3 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      for (long i = 0; i < perThread; ++i) pkg.logger().Warn("[logid:%d] part %s done %d", t, arg, static_cast<int>(i));
    });
  for (auto& t : ts) t.join();
  pkg.Close();  // waits until every queued line is in the file
  auto t4 = Clock::now();

  const int fd = ::open((dir + "/baseline.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  tidemark::log::LogRecord rec;
  rec.Level = tidemark::log::LevelType::WARNING;
  rec.Source = "main.cpp:80";
  auto t5 = Clock::now();
  for (long i = 0; i < perThread * threads; ++i) {
    rec.Created = std::chrono::system_clock::now();
    rec.Message = tidemark::util::Format("[logid:%d] part %s done %d", 0, arg, static_cast<int>(i));
    const std::string line = tidemark::log::FormatLogRecord(Flavor::Worker, "[%D %T] [%L] (%S) %M", &rec);
    if (::write(fd, line.data(), line.size()) < 0) break;
  }
  auto t6 = Clock::now();
  ::close(fd);
  const double lps = static_cast<double>(perThread * threads) / Seconds(t3, t4);
  const double basel = static_cast<double>(perThread * threads) / Seconds(t5, t6);
  std::printf("case=file_lines threads=%d lines=%ld lines_per_sec=%.0f baseline_lines_per_sec=%.0f ratio=%.2f\n",
              threads, perThread * threads, lps, basel, basel > 0 ? lps / basel : 0.0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
