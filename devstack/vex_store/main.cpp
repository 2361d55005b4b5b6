// vex-store: a local stand-in of the VEX object store for tests, benchmarks and demos.
// See docs/devstack.md for the command line, the fault rules and the admin endpoints.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/fault_plan.h"
#include "common/http_server.h"
#include "common/kvo_auth.h"
#include "vex_store/object_store.h"
#include "vex_store/store_service.h"

using namespace tidemark::devstack;
using namespace tidemark::devstack::vexstore;

namespace {

const char* kUsage =
    "usage: vex-store --data DIR --credentials FILE [options]\n"
    "  --listen HOST:PORT      address to listen on (default 127.0.0.1:0, an ephemeral port)\n"
    "  --data DIR              where objects and their metadata live (created if missing)\n"
    "  --credentials FILE      lines of ACCESS_KEY SECRET_KEY [SESSION_TOKEN]; '#' starts a comment\n"
    "  --domain DOMAIN         service domain for virtual-host addressing (default vexstore.com)\n"
    "  --fault RULE            a fault rule, e.g. mode=503,count=4 (repeatable; see docs/devstack.md)\n"
    "  --seed N                seed of the fault probabilities (default 1)\n"
    "  --admin-token TOKEN     enables the /_devstack/ admin endpoints for requests carrying\n"
    "                          X-Devstack-Admin-Token: TOKEN\n"
    "  --threads N             server threads (default: a pool sized for blocking disk I/O)\n"
    "  --max-body BYTES        largest request body (default 8 GiB)\n"
    "  --min-part-size BYTES   smallest part before the last one at completion (default 0)\n"
    "  --clock-skew SECONDS    how far a signing date may lie in the future (default 900)\n"
    "  --idle-timeout SECONDS  an idle connection is closed after this long (default 300)\n"
    "The first line on standard output is \"listening on HOST:PORT\".\n";

// Takes decimal digits up to the range of uint64_t and leaves *out alone on failure. errno is
// cleared first because strtoull sets it on overflow but does not reset it. A leading '-' needs
// its own test: strtoull turns "-1" into 18446744073709551615 without an error.
bool ParseU64(const std::string& s, uint64_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || s[0] == '-') return false;
  *out = v;
  return true;
}

// Returns the exit status, so that main can write return Fail(...).
int Fail(const std::string& msg) {
  std::fprintf(stderr, "vex-store: %s\n", msg.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0", data, credFile, domain = "vexstore.com", adminToken;
  std::vector<std::string> faultRules;
  uint64_t seed = 1, threads = 0, maxBody = 8ULL << 30, minPart = 0, skew = 900, idle = 300;
  // Both "--flag value" and "--flag=value" work. The split is at the first '=', so
  // --fault=mode=503,count=4 gives the flag --fault and the value mode=503,count=4. Except for
  // help, each flag takes a value.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::string value;
    size_t eq = a.find('=');
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return Fail("flag " + a + " needs a value\n" + kUsage);
    }
    // Cleared by a number that does not parse or is out of range. The limits on --threads and
    // --idle-timeout also keep the later casts to int from losing anything.
    bool ok = true;
    if (a == "--listen") listen = value;
    else if (a == "--data") data = value;
    else if (a == "--credentials") credFile = value;
    else if (a == "--domain") domain = value;
    else if (a == "--fault") faultRules.push_back(value);
    else if (a == "--admin-token") adminToken = value;
    else if (a == "--seed") ok = ParseU64(value, &seed);
    else if (a == "--threads") ok = ParseU64(value, &threads) && threads <= 1024;
    else if (a == "--max-body") ok = ParseU64(value, &maxBody);
    else if (a == "--min-part-size") ok = ParseU64(value, &minPart);
    else if (a == "--clock-skew") ok = ParseU64(value, &skew);
    else if (a == "--idle-timeout") ok = ParseU64(value, &idle) && idle > 0 && idle <= 86400;
    else return Fail("unknown flag " + a + "\n" + kUsage);
    if (!ok) return Fail("bad value for " + a + ": " + value);
  }
  if (data.empty() || credFile.empty()) return Fail(std::string("--data and --credentials are required\n") + kUsage);

  auto creds = LoadCredentials(credFile);
  if (!creds) return Fail(creds.error().text);

  FaultPlan faults(seed);
  // Rules are added in command-line order, and a bad one stops the start instead of being dropped.
  for (const auto& r : faultRules) {
    auto rule = ParseFaultRule(r);
    if (!rule) return Fail("--fault " + r + ": " + rule.error().text);
    faults.Add(rule.value());
  }

  ObjectStore store(data);
  // Must come before the server starts: it creates the spool directory that request bodies go to,
  // and empties it.
  if (auto st = store.Init(); !st) return Fail(st.error().text);

  StoreOptions opts;
  opts.credentials = std::move(creds.value());
  opts.domain = domain;
  opts.adminToken = adminToken;
  opts.minPartSize = minPart;
  opts.maxClockSkew = static_cast<int64_t>(skew);
  StoreService service(opts, store, faults);

  HttpServerOptions so;
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and 8080; the brackets
  // are then taken off the host.
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return Fail("--listen wants HOST:PORT");
  so.host = listen.substr(0, colon);
  if (so.host.size() >= 2 && so.host.front() == '[' && so.host.back() == ']') so.host = so.host.substr(1, so.host.size() - 2);
  uint64_t port = 0;
  // Port 0 is allowed and asks the system for a free one; the address printed below tells which.
  if (!ParseU64(listen.substr(colon + 1), &port) || port > 65535) return Fail("--listen: bad port");
  so.port = static_cast<uint16_t>(port);
  so.threads = static_cast<int>(threads);
  so.maxBodyBytes = maxBody;
  // Lies under the data directory, so StoreBody can move a spooled body into place by rename
  // instead of copying it.
  so.spoolDir = store.SpoolDir();
  so.digestMd5 = true;
  so.idleTimeoutSeconds = static_cast<int>(idle);

  // Termination signals are taken by sigwait below, never by a server thread.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGQUIT);
  // Must happen before server.Start: new threads inherit the signal mask, and a thread with these
  // signals unblocked could be ended by them before sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Writing to a connection the client has closed then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  // The handlers hold service by reference. The server is declared last and so destroyed first,
  // before the service, store and faults it uses.
  HttpServer server(so, [&service](HttpRequest& req) { return service.Handle(req); });
  server.SetErrorResponder([&service](int status, const std::string& msg) { return service.ServerRefusal(status, msg); });
  if (auto st = server.Start(); !st) return Fail(st.error().text);
  std::printf("listening on %s\n", server.Address().c_str());
  // Standard output to a pipe is buffered, so without the flush a program waiting for this line
  // would hang.
  std::fflush(stdout);

  int sig = 0;
  // Blocks the main thread until one of the three signals arrives; requests are served by other
  // threads meanwhile.
  sigwait(&sigs, &sig);
  server.Stop();
  return 0;
}
