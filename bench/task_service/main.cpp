// bench-task-service: throughput and call latency of the task service.
//
// The agent side runs in a child process (this program with --serve): the real task
// manager and task service, kept filled with tasks. The parent runs C worker clients,
// each on its own connection: fetch a batch, renew and notify every task. The baseline
// is the same client loop against a child serving canned replies of the same size
// without a task manager, so the ratio shows what the hand-out desk costs on top of the
// transport. Service and baseline take turns `--rounds` times; each line reports the round with
// the median ratio, every round's own ratio beside it. A last
// section measures AddTask/GetTask/CompleteTask in one process against
// a bare mutex-and-deque queue.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/round_ratios.h"
#include "dispatch/migration_client.h"
#include "dispatch/task_manager.h"
#include "dispatch/task_service.h"
#include "rpc/server.h"

namespace {

using namespace tidemark;
using namespace tidemark::dispatch;
using Clock = std::chrono::steady_clock;

const char kToken[] = "bench-token";

// The settings every task of the bench's one migration shares, as the dispatch loop shares them.
const TransferSettingsPtr& BenchSettings() {
  static const TransferSettingsPtr s = MakeTransferSettings([](TransferSettings& c) {
    c.SrcType = 13;
    c.SrcEndpoint = "FILESYSTEM";
    c.SrcBucketName = "source-bucket";
    c.SrcAkEncrypt.assign(256, 'a');  // an RSA-2048 ciphertext's size
    c.SrcSkEncrypt.assign(256, 's');
    c.DstAkEncrypt.assign(256, 'A');
    c.DstSkEncrypt.assign(256, 'S');
    c.DstEndpoint = "vex.example.internal";
    c.DstBucketName = "dest-bucket";
    c.DstStorageClass = "STANDARD";
    c.EncryptionType = 1;
    c.MigTaskInfoID = "bench-migration";
  });
  return s;
}

// Fills `t` (new, or a reused record in the state of a new one) as the dispatch loop fills the
// records of its pool: in place, the strings keeping their capacity.
void FillTask(TransferTask& t, int64_t i) {
  const std::string n = std::to_string(i);
  t.Settings = BenchSettings();
  t.SrcObjectName.assign("data/2026/12/15/object-").append(n).append(".bin");
  t.DstObjectName = t.SrcObjectName;
  t.TaskID.assign("_source-bucket_").append(t.SrcObjectName).append("_1765770000_").append(n);
  t.TaskExpiretime = 600;
  t.MaxRetryTime = 3;
  t.ObjectSize = 1 << 20;
}

TransferTaskPtr MakeTask(int64_t i) {
  auto t = std::make_shared<TransferTask>();
  FillTask(*t, i);
  return t;
}

// ---- child: the agent side -------------------------------------------------------

int ServeAgent() {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  auto tm = std::make_shared<TaskManager>(int64_t(1) << 40, QuotaCfg{kMax, kMax, kMax}, SystemUnixSeconds, nullptr);
  tm->UpdateMigrationMap({"bench-migration"});
  tm->Start();
  TaskServiceOptions opts;
  opts.host = "127.0.0.1";
  opts.securityToken = kToken;
  auto svc = StartTaskServer(tm, opts);
  if (!svc) {
    std::fprintf(stderr, "%s\n", svc.error().text.c_str());
    return 1;
  }
  std::atomic<bool> done{false};
  // Keep the queue filled like the dispatch loop would.
  std::thread filler([&] {
    TransferTaskPool pool;  // as the dispatch loop's generator keeps one
    int64_t next = 0;
    while (!done.load()) {
      if (tm->Sizes().first < 30000) {
        // In chunks under one hold of the locks each, as the dispatch loop hands tasks over.
        std::vector<TransferTaskPtr> chunk;
        for (int i = 0; i < 10000; i += 250) {
          chunk.clear();
          for (int k = 0; k < 250; ++k) {
            chunk.push_back(pool.Acquire());
            FillTask(*chunk.back(), next++);
          }
          CodeResult refused;
          (void)tm->AddTasks(chunk.begin(), chunk.end(), refused);
        }
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  });
  while (tm->Sizes().first < 30000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("port=%u\n", (*svc)->port());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  done = true;
  filler.join();
  (*svc)->Stop();
  tm->Join();
  return 0;
}

int ServeEcho(int64_t batch) {
  // Canned replies of the sizes the real service sends.
  GetTaskResponse rsp;
  for (int64_t i = 0; i < batch; ++i) rsp.Tasks.push_back(ToTaskInfo(*MakeTask(i)));
  std::string get_reply = Encode(rsp);
  std::string ok_reply = Encode(CompleteTaskResponse{});
  rpc::Server server;
  server.Register("TaskServer", "GetTask", "GetTaskRequest", "GetTaskResponse",
                  [&](std::string_view body) -> Result<std::string> {
                    GetTaskRequest req;
                    if (auto st = Decode(body, req); !st) return st.error();
                    return get_reply;
                  });
  auto ok = [&](std::string_view) -> Result<std::string> { return ok_reply; };
  server.Register("TaskServer", "NotifyTask", "CompleteTaskRequest", "CompleteTaskResponse", ok);
  server.Register("TaskServer", "RenewTask", "RenewTaskRequest", "RenewTaskResponse", ok);
  auto port = server.Listen("127.0.0.1", 0);
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().text.c_str());
    return 1;
  }
  server.Start();
  std::printf("port=%u\n", *port);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  server.Stop();
  return 0;
}

// ---- parent: the workers ---------------------------------------------------------

struct ChildProc {
  pid_t pid = -1;
  int to_child = -1;
  uint16_t port = 0;
};

ChildProc Spawn(const char* mode, int64_t batch) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
  ChildProc c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    std::string b = std::to_string(batch);
    ::execl("/proc/self/exe", "bench-task-service", "--serve", mode, "--batch", b.c_str(), nullptr);
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  c.to_child = in[1];
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  ::close(out[0]);
  if (line.rfind("port=", 0) != 0) {
    std::fprintf(stderr, "server child did not start (%s)\n", line.c_str());
    std::exit(1);
  }
  c.port = static_cast<uint16_t>(std::atoi(line.c_str() + 5));
  return c;
}

void Reap(ChildProc& c) {
  ::close(c.to_child);
  int st;
  ::waitpid(c.pid, &st, 0);
}

struct RunResult {
  double tasks_per_sec = 0;
  int64_t tasks = 0;
  int64_t calls = 0;
  double p50_us = 0, p99_us = 0, p99_get_us = 0;
  int64_t errors = 0;
};

RunResult RunClients(uint16_t port, int clients, int64_t batch, double seconds) {
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::vector<std::unique_ptr<MigrationClient>> conns;
  for (int i = 0; i < clients; ++i) {
    MigrationClientOptions o;
    o.SecurityToken = kToken;
    o.ClientIP = "127.0.0.1";
    auto c = NewMigrationClient(addr, o);
    if (!c) {
      std::fprintf(stderr, "dial: %s\n", c.error().text.c_str());
      std::exit(1);
    }
    conns.push_back(std::move(*c));
  }
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::vector<float>> lat(clients), get_lat(clients);
  // Tasks are counted as they finish and read when the window closes: counting whole batches
  // after it would round 64 clients' few batches each up or down by a whole batch.
  std::vector<std::atomic<int64_t>> done(clients);
  std::vector<int64_t> errs(clients, 0);
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&, i] {
      auto& c = *conns[i];
      while (!go.load()) std::this_thread::yield();
      while (!stop.load()) {
        auto t0 = Clock::now();
        auto [tasks, n] = c.getTask(batch);
        float us = std::chrono::duration<float, std::micro>(Clock::now() - t0).count();
        lat[i].push_back(us);
        get_lat[i].push_back(us);
        for (auto& t : tasks) {
          if (stop.load(std::memory_order_relaxed)) break;
          auto t1 = Clock::now();
          if (!c.renewTask(0, t.TaskID).ok()) ++errs[i];
          auto t2 = Clock::now();
          CompleteTaskRequest d;
          d.TaskID = t.TaskID;
          d.ClientIP = "127.0.0.1";
          d.ErrInfo = "success";
          CompleteTaskResponse r;
          if (!c.notifyTask(d, r).ok()) ++errs[i];
          auto t3 = Clock::now();
          lat[i].push_back(std::chrono::duration<float, std::micro>(t2 - t1).count());
          lat[i].push_back(std::chrono::duration<float, std::micro>(t3 - t2).count());
          done[i].fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  int64_t inWindow = 0;
  for (auto& d : done) inWindow += d.load();
  stop = true;
  for (auto& t : ts) t.join();
  RunResult r;
  std::vector<float> all, gets;
  for (int i = 0; i < clients; ++i) {
    r.errors += errs[i];
    all.insert(all.end(), lat[i].begin(), lat[i].end());
    gets.insert(gets.end(), get_lat[i].begin(), get_lat[i].end());
  }
  r.calls = static_cast<int64_t>(all.size());
  r.tasks = inWindow;
  r.tasks_per_sec = r.tasks / elapsed;
  auto pct = [](std::vector<float>& v, double p) -> double {
    if (v.empty()) return 0;
    size_t k = std::min(v.size() - 1, static_cast<size_t>(p * v.size()));
    std::nth_element(v.begin(), v.begin() + k, v.end());
    return v[k];
  };
  r.p50_us = pct(all, 0.50);
  r.p99_us = pct(all, 0.99);
  r.p99_get_us = pct(gets, 0.99);
  return r;
}

// ---- in-process ------------------------------------------------------------------

double InProcessTaskManager(int threads, int64_t per_thread, int64_t batch) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  TaskManager tm(int64_t(1) << 40, QuotaCfg{kMax, kMax, kMax}, SystemUnixSeconds, nullptr);
  tm.UpdateMigrationMap({"bench-migration"});
  std::vector<std::vector<TransferTaskPtr>> pre(threads);
  for (int t = 0; t < threads; ++t)
    for (int64_t i = 0; i < per_thread; ++i) pre[t].push_back(MakeTask(t * per_thread + i));
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      CompleteTaskRequest d;
      for (int64_t i = 0; i < per_thread; i += batch) {
        for (int64_t k = i; k < std::min(per_thread, i + batch); ++k) (void)tm.AddTask(pre[t][k]);
        auto got = tm.GetTask(batch);
        for (auto& x : got) {
          d.TaskID = x->TaskID;
          (void)tm.CompleteTask(d);
        }
      }
    });
  }
  std::thread checker([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 20; ++i) {
      tm.DoCheck();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto start = Clock::now();
  go = true;
  for (auto& t : ts) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  checker.join();
  return threads * per_thread / elapsed;
}

double InProcessBareQueue(int threads, int64_t per_thread, int64_t batch) {
  std::mutex mu;
  std::deque<TransferTaskPtr> q;
  std::vector<std::vector<TransferTaskPtr>> pre(threads);
  for (int t = 0; t < threads; ++t)
    for (int64_t i = 0; i < per_thread; ++i) pre[t].push_back(MakeTask(t * per_thread + i));
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      std::vector<TransferTaskPtr> got;
      for (int64_t i = 0; i < per_thread; i += batch) {
        for (int64_t k = i; k < std::min(per_thread, i + batch); ++k) {
          std::lock_guard<std::mutex> l(mu);
          q.push_back(pre[t][k]);
        }
        {
          std::lock_guard<std::mutex> l(mu);
          got.clear();
          while (!q.empty() && static_cast<int64_t>(got.size()) < batch) {
            got.push_back(std::move(q.front()));
            q.pop_front();
          }
        }
        for (auto& x : got) {
          std::lock_guard<std::mutex> l(mu);
          x->Status.store(TASK_FINISHED);
        }
      }
    });
  }
  auto start = Clock::now();
  go = true;
  for (auto& t : ts) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return threads * per_thread / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  std::string serve;
  int64_t batch = 100;
  double seconds = 3;
  int rounds = 3;
  std::vector<int> client_counts = {1, 8, 64};
  int64_t inproc_tasks = 200000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--serve") serve = v;
    else if (a == "--batch") batch = std::max<int64_t>(1, std::atoll(v.c_str()));
    else if (a == "--seconds") seconds = std::max(0.2, std::atof(v.c_str()));
    else if (a == "--rounds") rounds = std::max(1, std::atoi(v.c_str()));
    else if (a == "--inproc-tasks") inproc_tasks = std::max<int64_t>(1000, std::atoll(v.c_str()));
    else if (a == "--clients") {
      client_counts.clear();
      size_t s = 0;
      while (s < v.size()) {
        size_t e = v.find(',', s);
        if (e == std::string::npos) e = v.size();
        client_counts.push_back(std::max(1, std::atoi(v.substr(s, e - s).c_str())));
        s = e + 1;
      }
    } else {
      std::fprintf(stderr,
                   "usage: bench-task-service [--seconds S (3)] [--rounds N (3)] [--clients 1,8,64] [--batch 100] "
                   "[--inproc-tasks 200000]\n");
      return 2;
    }
  }
  if (serve == "agent") return ServeAgent();
  if (serve == "echo") return ServeEcho(batch);
  ::signal(SIGPIPE, SIG_IGN);

  std::printf("bench=task_service seconds_per_run=%.1f batch=%lld hw_threads=%u\n", seconds,
              static_cast<long long>(batch), std::thread::hardware_concurrency());
  for (int clients : client_counts) {
    // Service and baseline take turns `rounds` times, so that a spell of other load on a shared
    // machine falls on both sides of a round; the line reports the round with the median ratio.
    std::vector<RunResult> served, bare;
    tidemark::bench::RoundRatios ratios(2);
    for (int round = 0; round < rounds; ++round) {
      ChildProc agent = Spawn("agent", batch);
      served.push_back(RunClients(agent.port, clients, batch, seconds));
      Reap(agent);
      ChildProc echo = Spawn("echo", batch);
      bare.push_back(RunClients(echo.port, clients, batch, seconds));
      Reap(echo);
      const double b = bare.back().tasks_per_sec;
      ratios.Add(b > 0 ? served.back().tasks_per_sec / b : 0.0);
    }
    const size_t mid = ratios.MedianRound();
    const RunResult r = served[mid], b = bare[mid];
    std::printf(
        "tasks_per_sec=%.0f clients=%d p50_call_us=%.0f p99_call_us=%.0f p99_get_us=%.0f calls=%lld errors=%lld "
        "baseline_tasks_per_sec=%.0f baseline_p99_call_us=%.0f baseline_p99_get_us=%.0f ratio=%.2f rounds=%d "
        "round_ratios=%s\n",
        r.tasks_per_sec, clients, r.p50_us, r.p99_us, r.p99_get_us, static_cast<long long>(r.calls),
        static_cast<long long>(r.errors), b.tasks_per_sec, b.p99_us, b.p99_get_us,
        b.tasks_per_sec > 0 ? r.tasks_per_sec / b.tasks_per_sec : 0.0, rounds, ratios.Text().c_str());
    std::fflush(stdout);
  }
  for (int threads : {1, 8}) {
    int64_t per = inproc_tasks / threads;
    double tm = InProcessTaskManager(threads, per, batch);
    double base = InProcessBareQueue(threads, per, batch);
    std::printf("inproc_tasks_per_sec=%.0f threads=%d baseline_tasks_per_sec=%.0f ratio=%.2f\n", tm, threads, base,
                base > 0 ? tm / base : 0.0);
    std::fflush(stdout);
  }
  return 0;
}
