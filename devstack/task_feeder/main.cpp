// task-feeder: the real task manager and task service fed from a task-list file, for
// driving workers without a control plane. Prints "listening on HOST:PORT" first and,
// once every task has finished, one JSON result line per task in file order.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "dispatch/task_manager.h"
#include "dispatch/task_service.h"
#include "task_feeder/task_list.h"
#include "util/format.h"

namespace {

// The handler does no more than store the number, since little else is allowed inside a signal
// handler. The main loop polls the variable and does the actual shutdown.
volatile std::sig_atomic_t g_signal = 0;
void OnSignal(int sig) { g_signal = sig; }

const char kUsage[] =
    "usage: task-feeder --listen HOST:PORT --token TOKEN --tasks FILE [--expire SECONDS] [--max-retry N]\n"
    "                   [--check-interval SECONDS]\n"
    "  --listen          address of the task service (port 0 picks a free port)\n"
    "  --token           the security token workers must send with GetTask\n"
    "  --tasks           one JSON object per line, TaskInfo field names as keys, byte fields in base64\n"
    "  --expire          lease length of a handed-out task in seconds (default 30)\n"
    "  --max-retry       retry budget of each task (default 3)\n"
    "  --check-interval  seconds between lease checks (default 1)\n";

// Exit status 2 stands for a bad command line or an unreadable task list; failures after that
// point return 1.
int Usage(const std::string& why) {
  std::fprintf(stderr, "task-feeder: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// Accepts s only if the whole of it is a number, so "12x" fails, and leaves out untouched on
// failure. An empty string needs its own test because strtoll would stop at the terminator and
// look successful. errno is cleared first since strtoll sets it on overflow but never resets it.
bool ParseInt(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tidemark;
  std::string listen, token, tasks_path;
  // Tells a missing --token from one given as an empty string, which is accepted.
  bool have_token = false;
  int64_t expire = 30, max_retry = 3, check_interval = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Apart from help, each flag takes a value. This test runs before the name is looked at, so an
    // unknown flag in last place is reported as lacking a value.
    if (i + 1 >= argc) return Usage("missing value for " + a);
    std::string v = argv[++i];
    if (a == "--listen") {
      listen = v;
    } else if (a == "--token") {
      token = v;
      have_token = true;
    } else if (a == "--tasks") {
      tasks_path = v;
    } else if (a == "--expire") {
      if (!ParseInt(v, expire) || expire < 0) return Usage("--expire wants a number of seconds, got " + v);
    } else if (a == "--max-retry") {
      // The upper bound makes the cast to int32_t lossless when MaxRetryTime is set below.
      if (!ParseInt(v, max_retry) || max_retry < 0 || max_retry > std::numeric_limits<int32_t>::max()) {
        return Usage("--max-retry wants a non-negative number, got " + v);
      }
    } else if (a == "--check-interval") {
      if (!ParseInt(v, check_interval) || check_interval < 1) return Usage("--check-interval wants a positive number, got " + v);
    } else {
      return Usage("unknown flag " + a);
    }
  }
  if (listen.empty() || !have_token || tasks_path.empty()) return Usage("--listen, --token and --tasks are required");
  // The last colon separates the port, so "[::1]:8080" gives port 8080 and, once the brackets are
  // removed, host "::1".
  size_t colon = listen.rfind(':');
  int64_t port = -1;
  if (colon == std::string::npos || !ParseInt(listen.substr(colon + 1), port) || port < 0 || port > 65535) {
    return Usage("--listen wants HOST:PORT, got " + listen);
  }
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  auto tasks = devstack::ReadTaskList(tasks_path);
  if (!tasks) {
    std::fprintf(stderr, "task-feeder: %s\n", tasks.error().text.c_str());
    return 2;
  }
  auto& list = *tasks;
  int64_t now = dispatch::SystemUnixSeconds();
  std::set<std::string> migrations;
  // The tasks share one creation time, which replaces the one set while reading the file, and take
  // the lease and retry limits from the command line. The set keeps each MigTaskInfoID once,
  // however many tasks carry it.
  for (auto& t : list) {
    t->TaskCreatetime = now;
    t->TaskExpiretime = expire;
    t->MaxRetryTime = static_cast<int32_t>(max_retry);
    migrations.insert(t->Settings->MigTaskInfoID);
  }

  // Unlimited quotas, and room in the queue for the whole list.
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // The extra one keeps the limit above zero even when the list is empty.
  int64_t online_max = static_cast<int64_t>(list.size()) + 1;
  auto tm = std::make_shared<dispatch::TaskManager>(online_max, dispatch::QuotaCfg{kMax, kMax, kMax},
                                                   dispatch::SystemUnixSeconds, stderr);
  tm->UpdateMigrationMap(std::vector<std::string>(migrations.begin(), migrations.end()));
  // list keeps its own pointers to the queued tasks; the loop further down watches their Status
  // through these, and the results are read from them too.
  for (auto& t : list) {
    auto r = tm->AddTask(t);
    if (!r.ok()) {
      std::fprintf(stderr, "task-feeder: cannot queue %s: %s\n", t->TaskID.c_str(), r.message.c_str());
      return 1;
    }
  }

  dispatch::TaskServiceOptions opts;
  opts.host = host;
  opts.port = static_cast<uint16_t>(port);
  opts.securityToken = token;
  opts.rpc.on_conn_error = [](const std::string& peer, const std::string& why) {
    std::fprintf(stderr, "task-feeder: closed connection of %s: %s\n", peer.c_str(), why.c_str());
  };
  // The server starts only after the whole list is queued, so a worker that connects at once finds
  // every task there.
  auto svc = dispatch::StartTaskServer(tm, opts);
  if (!svc) {
    std::fprintf(stderr, "task-feeder: %s\n", svc.error().text.c_str());
    return 1;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // With SIGPIPE ignored, writing to a connection the peer has closed gives an error instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // The port is asked from the server because port 0 on the command line lets the system pick one.
  // IPv6 hosts get their brackets back.
  std::printf("listening on %s:%u\n", shown_host.c_str(), static_cast<unsigned>((*svc)->port()));
  // Standard output is fully buffered when it is a pipe, so without this flush a script waiting
  // for the address would not see it in time.
  std::fflush(stdout);

  // Index of the first task not yet seen as finished; it only moves forward, so finished tasks are
  // not scanned again. If tasks 0 and 2 are done, it waits at 1 and then jumps to 3. This relies
  // on TASK_FINISHED being a final state.
  size_t cursor = 0;
  auto last_check = std::chrono::steady_clock::now();
  while (true) {
    while (cursor < list.size() && list[cursor]->Status.load() == dispatch::TASK_FINISHED) ++cursor;
    if (cursor == list.size()) break;
    // Tested after the completion check, so a signal that arrives when the last task is done does
    // not suppress the results.
    if (g_signal) {
      std::fprintf(stderr, "task-feeder: stopped by signal %d with %zu of %zu tasks unfinished\n", int(g_signal),
                   list.size() - cursor, list.size());
      (*svc)->Stop();
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The steady clock keeps the interval right when the system time is changed.
    if (std::chrono::steady_clock::now() - last_check >= std::chrono::seconds(check_interval)) {
      tm->DoCheck();
      last_check = std::chrono::steady_clock::now();
    }
  }
  (*svc)->Stop();
  std::string out;
  for (const auto& t : list) {
    nlohmann::ordered_json j;
    j["TaskID"] = t->TaskID;
    // A failed task shows up only here: the process returns 0 once all tasks have finished, so a
    // caller has to read these lines.
    j["succeeded"] = t->Succeeded();
    j["retries"] = t->CurRetryTime.load();
    j["error"] = t->Succeeded() ? std::string() : t->ErrorInfo;
    // The replace handler turns invalid UTF-8, for instance in an error text, into the replacement
    // character; by default dump would throw on it.
    out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}
