// The agent's dispatch path: a slice file read from disk into a migration task's buffer of
// transfer tasks, handed to the task manager through real dispatch passes, leased by workers
// that finish every task at once, and walked by the progress report, beside a baseline that
// only reads and decodes the same file. The loops' pauses are set to zero here; the rate that
// the default pauses allow is printed separately (case=pace_limit).
//
//   bench-dispatch [--lines 1000000] [--small-lines 10000] [--buffer 10000] [--online 10000] [--rounds 3]
//
// Baseline and dispatch take turns `--rounds` times, so that a spell of other load on a shared
// machine falls on both sides of a round; the figures are those of the round with the median ratio.
//
// Output:
//   case=dispatch lines=N lines_per_sec=X baseline_lines_per_sec=Y ratio=R peak_rss_mb=M
//                 cpu_us_per_line=C baseline_cpu_us_per_line=B   (CPU of all threads)
//                 rounds=K round_ratios=R1,R2,...   (each round's dispatch rate over its baseline's)
//   case=cpus baseline_lines_per_sec_by_cpu=CPU:RATE,...   (the baseline pinned to each CPU in turn)
//   case=memory small_lines=N small_peak_rss_mb=A large_lines=M large_peak_rss_mb=B growth_mb=G
//   case=pace_limit local_buffer_task_size=N pass_interval_s=10 max_lines_per_sec=X
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/round_ratios.h"
#include "agent/list_file.h"
#include "agent/task_generator.h"
#include "dispatch/task_manager.h"
#include "util/allocator_tuning.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tidemark;

struct Params {
  int64_t lines = 1000000;
  int64_t smallLines = 10000;
  int64_t buffer = 10000;
  int64_t online = 10000;
  int64_t rounds = 3;
};

// CPU seconds of the whole process (every thread) so far: on a shared machine the wall-clock
// rates swing with other load, the CPU spent per line much less.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double PeakRssMb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024.0;
}

void WriteList(const std::string& path, int64_t lines) {
  std::ofstream f(path, std::ios::binary);
  std::string line;
  for (int64_t i = 0; i < lines; ++i) {
    line = "dir%2Fsub%2Fobject-" + std::to_string(i) + ".bin STANDARD " + std::to_string(1024 + i % 4096) + "\n";
    f << line;
  }
}

double Baseline(const std::string& path, int64_t* count) {
  auto start = Clock::now();
  std::ifstream f(path, std::ios::binary);
  std::string line;
  int64_t n = 0, bytes = 0;
  while (std::getline(f, line)) {
    agent::ListLine l = agent::DecodeListLine(agent::SplitListLine(line));
    if (l.ok) {
      ++n;
      bytes += l.size + static_cast<int64_t>(l.srcName.size());
    }
  }
  *count = n;
  if (bytes == 42) std::puts("");  // keep the decode from being optimised away
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long MinorFaults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs the whole dispatch path over a file of `lines` lines; returns the seconds taken.
double Dispatch(const Params& p, const std::string& dir, const std::string& file, int64_t lines) {
  auto tm = std::make_shared<dispatch::TaskManager>(p.online, dispatch::QuotaCfg{int64_t{1} << 40, int64_t{1} << 60, 1},
                                                    dispatch::SystemUnixSeconds, nullptr);
  (void)tm->Init();
  tm->UpdateMigrationMap({"bench"});
  net::HttpClient http;
  agent::GeneratorSettings s;
  s.DataPath = dir;
  s.LocalBufferTaskSize = p.buffer;
  s.DispatchConcurrency = 1;
  s.TaskExpireTime = 600;
  s.DispatchMaxRetryTimes = 3;
  s.Pace = agent::GeneratorPace::None();
  agent::AgentGenerator gen(s, tm, http);

  agent::TaskInfoItem item;
  item.TaskID = "bench";
  item.Name = "bench";
  item.RunningStatus = 2;
  item.SrcProvider = "VEX";
  item.SrcBucket = "src";
  item.DstBucket = "dst";
  item.DailyStartTime = 0;
  item.DailyEndTime = 1440;
  item.TotalCount = lines;
  item.ListFileSliceName = file;
  agent::MigrationTaskPtr task = gen.taskItem2TaskInfo(item);
  task->LocalTaskFileSize = *agent::LocalFileSize(dir + "/" + file);
  gen.holdTask(task);

  std::atomic<bool> done{false};
  double workerCpu = 0, reporterCpu = 0;
  const double cpuStart = CpuSeconds();
  const long faultsStart = MinorFaults();
  auto start = Clock::now();
  std::thread worker([&] {
    while (!done.load()) {
      auto got = tm->GetTask(1000);
      if (got.empty()) {
        // Finished tasks leave the online table at the check pass, whose pause is zero here.
        tm->DoCheck();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      for (const auto& t : got) {
        dispatch::CompleteTaskRequest c;
        c.TaskType = dispatch::OBJECT_TRANSFER;
        c.TaskID = t->TaskID;
        c.RetCode = dispatch::RETCODE_SUCCESS;
        (void)tm->CompleteTask(c);
      }
      tm->DoCheck();
    }
    workerCpu = ThreadCpuSeconds();
  });
  std::thread reporter([&] {
    while (!done.load()) {
      auto list = gen.updateDispatchCheckPoint();
      if (!list.empty() && list[0].FinishedCount >= lines) done.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reporterCpu = ThreadCpuSeconds();
  });
  while (!done.load()) {
    auto ready = gen.readyTasks();
    if (ready.empty()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    gen.dispatchPass(ready);
  }
  worker.join();
  reporter.join();
  tm->Stop();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  // Where the CPU went: the passes (reading, filling and handing over) against the stand-in
  // workers and the progress walk, per line.
  const double perLine = 1e6 / static_cast<double>(std::max<int64_t>(lines, 1));
  std::fprintf(stderr,
               "bench-dispatch: cpu_us_per_line passes=%.3f workers=%.3f report=%.3f wall_us_per_line=%.3f "
               "page_faults=%ld\n",
               (CpuSeconds() - cpuStart - workerCpu - reporterCpu) * perLine, workerCpu * perLine,
               reporterCpu * perLine, took * perLine, MinorFaults() - faultsStart);
  return took;
}

// The baseline pinned to each CPU the process may use, in turn: on a machine whose CPUs are not
// alike (a shared host), where the baseline and the dispatch threads land decides the ratio of a
// run, and this line shows how far apart the CPUs are. Empty when pinning fails.
std::string BaselineByCpu(const std::string& path) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return "";
  std::string out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof(one), &one) != 0) continue;
    int64_t decoded = 0;
    const double seconds = Baseline(path, &decoded);
    char item[64];
    std::snprintf(item, sizeof item, "%s%d:%.0f", out.empty() ? "" : ",", cpu, decoded / seconds);
    out += item;
  }
  sched_setaffinity(0, sizeof(allowed), &allowed);
  return out;
}

bool ParseArgs(int argc, char** argv, Params* p) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int64_t v = std::atoll(argv[i + 1]);
    if (k == "--lines") p->lines = v;
    else if (k == "--small-lines") p->smallLines = v;
    else if (k == "--buffer") p->buffer = v;
    else if (k == "--online") p->online = v;
    else if (k == "--rounds") p->rounds = v;
    else return false;
  }
  return p->lines > 0 && p->smallLines > 0 && p->buffer > 0 && p->online > 0 && p->rounds > 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The same allocator settings as the agent process.
  (void)tidemark::util::TuneAllocator();
  Params p;
  if (argc % 2 == 0 || !ParseArgs(argc, argv, &p)) {
    std::fprintf(stderr, "usage: bench-dispatch [--lines N] [--small-lines N] [--buffer N] [--online N] [--rounds N]\n");
    return 2;
  }
  const std::string dir = (std::filesystem::temp_directory_path() / ("bench-dispatch-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);

  // Small list first: the peak RSS of a process only grows, so the difference after the large
  // list is what the large list added.
  WriteList(dir + "/small", p.smallLines);
  Dispatch(p, dir, "small", p.smallLines);
  const double smallRss = PeakRssMb();

  WriteList(dir + "/large.master", p.lines);
  std::filesystem::copy_file(dir + "/large.master", dir + "/large.copy");
  struct Round {
    double rate, cpuPerLine;
  };
  std::vector<Round> dispatched, baseline;
  tidemark::bench::RoundRatios ratios(3);
  // The memory figure is taken after the first run, as for the small list: the later rounds
  // build new task managers and generators whose memory the allocator may place anew.
  double largeRss = 0;
  for (int64_t round = 0; round < p.rounds; ++round) {
    int64_t decoded = 0;
    const double cpu0 = CpuSeconds();
    const double base = Baseline(dir + "/large.copy", &decoded);
    const double cpu1 = CpuSeconds();
    // The dispatch run deletes its slice file at the end.
    std::filesystem::copy_file(dir + "/large.master", dir + "/large", std::filesystem::copy_options::overwrite_existing);
    const double cpu2 = CpuSeconds();
    const double took = Dispatch(p, dir, "large", p.lines);
    const double cpu3 = CpuSeconds();
    if (round == 0) largeRss = PeakRssMb();
    baseline.push_back({decoded / base, (cpu1 - cpu0) * 1e6 / std::max<int64_t>(decoded, 1)});
    dispatched.push_back({p.lines / took, (cpu3 - cpu2) * 1e6 / p.lines});
    ratios.Add(dispatched.back().rate / baseline.back().rate);
    std::fprintf(stderr, "bench-dispatch: round %lld lines_per_sec=%.0f baseline_lines_per_sec=%.0f cpu_us_per_line=%.2f\n",
                 static_cast<long long>(round + 1), dispatched.back().rate, baseline.back().rate,
                 dispatched.back().cpuPerLine);
  }
  const size_t mid = ratios.MedianRound();
  const Round d = dispatched[mid], b = baseline[mid];
  std::printf("case=dispatch lines=%lld lines_per_sec=%.0f baseline_lines_per_sec=%.0f ratio=%.3f peak_rss_mb=%.1f "
              "cpu_us_per_line=%.2f baseline_cpu_us_per_line=%.2f rounds=%lld round_ratios=%s\n",
              static_cast<long long>(p.lines), d.rate, b.rate, d.rate / b.rate, largeRss, d.cpuPerLine, b.cpuPerLine,
              static_cast<long long>(p.rounds), ratios.Text().c_str());
  std::printf("case=cpus baseline_lines_per_sec_by_cpu=%s\n", BaselineByCpu(dir + "/large.copy").c_str());
  std::printf("case=memory small_lines=%lld small_peak_rss_mb=%.1f large_lines=%lld large_peak_rss_mb=%.1f "
              "growth_mb=%.1f\n",
              static_cast<long long>(p.smallLines), smallRss, static_cast<long long>(p.lines), largeRss,
              largeRss - smallRss);
  // With the default pauses a pass hands over at most one buffer's worth (plus one) every 10 s,
  // and finished tasks leave the online table only at the task manager's 10-second check pass.
  std::printf("case=pace_limit local_buffer_task_size=%lld online_task_max_num=%lld pass_interval_s=10 "
              "check_interval_s=10 max_lines_per_sec=%.1f\n",
              static_cast<long long>(p.buffer), static_cast<long long>(p.online),
              std::min(p.buffer + 1, p.online + 1) / 10.0);
  std::filesystem::remove_all(dir);
  return 0;
}
