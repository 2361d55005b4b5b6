// control-plane: a local stand-in of the migration control plane for tests, benchmarks and demos.
// See docs/devstack.md for the command line, the tasks file, the fault switches and /status.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/fault_plan.h"
#include "common/http_server.h"
#include "control_plane/control_plane.h"
#include "control_plane/plane_service.h"
#include "common/kvo_auth.h"

using namespace tidemark;
using namespace tidemark::devstack;
using namespace tidemark::devstack::controlplane;

namespace {

// Goes to standard output for --help, and after the complaint on standard error when ParseFlags
// refuses the command line. The defaults named here are repeated by hand in Flags, so change both
// together.
const char* kUsage =
    "usage: control-plane --credentials FILE --tasks FILE --data DIR [options]\n"
    "  --listen HOST:PORT        address to listen on (default 127.0.0.1:0, an ephemeral port)\n"
    "  --credentials FILE        lines of ACCESS_KEY SECRET_KEY; '#' starts a comment\n"
    "  --tasks FILE              the migration tasks (JSON, see docs/devstack.md)\n"
    "  --data DIR                where the slice files are cut (created if missing)\n"
    "  --path PATH               path of the six operations (default /v1/agent)\n"
    "  --token-ttl SECONDS       lifetime of an agent token (default 2592000, 30 days)\n"
    "  --advertise HOST:PORT     address written into slice URLs (default: the bound address)\n"
    "  --admin-token TOKEN       enables the /_devstack/ admin endpoints for requests carrying\n"
    "                            X-Devstack-Admin-Token: TOKEN\n"
    "  --fault RULE              a fault rule, e.g. mode=500,count=2,param=update (repeatable)\n"
    "  --seed N                  seed of the fault probabilities (default 1)\n"
    "  --expire-at-report WHEN   'any': the first report expires every token and gets status 4;\n"
    "                            'sliceDone': the first report that finishes a slice does\n"
    "  --fail-reports N          the next N reports get statusCode 2 and are not applied\n"
    "  --fail-reports-status S   the statusCode of those refusals instead of 2\n"
    "  --fail-reports-http N     N report requests get HTTP 500 (rule mode=500,count=N,param=update)\n"
    "  --slice-404 N             N slice downloads get 404 (rule mode=status,status=404,...,path=/slice-)\n"
    "  --slice-short N           N slice downloads announce the full length, send half and close\n"
    "  --upload-endpoint HOST:PORT  the store agents upload directory listings to (getUploadSTS)\n"
    "  --upload-bucket NAME      the bucket of those uploads (default objectlist-temp)\n"
    "  --upload-credentials FILE one line ACCESS_KEY SECRET_KEY SESSION_TOKEN: the store's session\n"
    "                            key, handed out by getUploadSTS and used to read listings back\n"
    "  --threads N               server threads (default: the server's pool)\n"
    "  --clock-skew SECONDS      how far a signing date may lie in the future (default 900)\n"
    "The first line on standard output is \"listening on HOST:PORT\"; then one progress line per\n"
    "task and report.\n";

// Returns the exit status, so main can complain and leave in one statement. Standard error is used
// because callers read the listening line and the progress lines from standard output.
int Fail(const std::string& msg) {
  std::fprintf(stderr, "control-plane: %s\n", msg.c_str());
  return 2;
}

// Accepts a decimal integer that fills the whole text and lies within min and max; *out is written
// only on success. from_chars skips no spaces and takes no plus sign, and it reports overflow
// through ec.
bool ParseNumber(const std::string& s, int64_t* out, int64_t min, int64_t max) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text: for "12x" from_chars stops at the x with value 12, short
  // of the end.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < min || v > max) return false;
  *out = v;
  return true;
}

// Splits at the last colon, so that the colons of an IPv6 host stay in the host: "[::1]:80" gives
// host "::1" and port 80. Port 0 is accepted, while a missing port or an empty host is refused.
bool SplitHostPort(const std::string& text, std::string* host, uint16_t* port) {
  size_t colon = text.rfind(':');
  int64_t p = 0;
  if (colon == std::string::npos || !ParseNumber(text.substr(colon + 1), &p, 0, 65535)) return false;
  *host = text.substr(0, colon);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  *port = static_cast<uint16_t>(p);
  return !host->empty();
}

// The values in force when a flag is absent. For texts without a default, empty means "not given",
// which the checks in ParseFlags and main rely on.
struct Flags {
  std::string listen = "127.0.0.1:0", credentials, tasks, data, path = "/v1/agent", advertise, adminToken;
  std::string expireAtReport;
  std::string uploadEndpoint, uploadBucket = "objectlist-temp", uploadCredentials;
  std::vector<std::string> faults;
  int64_t tokenTtl = 30LL * 24 * 3600, seed = 1, failReports = 0, failReportsStatus = 2, threads = 0, clockSkew = 900;
};

// Returns an empty text on success, else the complaint.
std::string ParseFlags(int argc, char** argv, Flags& f) {
  // Half the range, so that the sum of two accepted values still fits an int64_t.
  constexpr int64_t kMax = INT64_MAX / 2;
  // Builds a handler that stores through a pointer into f and refuses an empty value.
  auto text = [](std::string* out) { return [out](const std::string& v) { *out = v; return !v.empty(); }; };
  auto number = [](int64_t* out, int64_t min, int64_t max) {
    return [=](const std::string& v) { return ParseNumber(v, out, min, max); };
  };
  // Builds a handler for the short forms of --fault: "--slice-short 3" appends
  // "mode=truncate,path=/slice-,count=3". The result joins the same list as the --fault rules, so
  // the rules keep their command line order.
  auto rule = [&f](const char* pattern) {
    return [&f, pattern](const std::string& v) {
      int64_t n = 0;
      if (!ParseNumber(v, &n, 1, kMax)) return false;
      f.faults.push_back(std::string(pattern) + ",count=" + v);
      return true;
    };
  };
  // Some handlers store the value before judging it, so the contents of Flags count only when
  // ParseFlags returns an empty text. A flag given twice keeps the last value, except those that
  // add fault rules.
  const std::map<std::string, std::function<bool(const std::string&)>> handlers = {
      {"--listen", text(&f.listen)},
      {"--credentials", text(&f.credentials)},
      {"--tasks", text(&f.tasks)},
      {"--data", text(&f.data)},
      {"--path", [&f](const std::string& v) { f.path = v; return !v.empty() && v[0] == '/'; }},
      {"--advertise", text(&f.advertise)},
      {"--admin-token", text(&f.adminToken)},
      {"--fault", [&f](const std::string& v) { f.faults.push_back(v); return true; }},
      {"--expire-at-report", [&f](const std::string& v) { f.expireAtReport = v; return v == "any" || v == "sliceDone"; }},
      {"--token-ttl", number(&f.tokenTtl, 1, kMax)},
      {"--seed", number(&f.seed, 0, kMax)},
      {"--fail-reports", number(&f.failReports, 0, kMax)},
      {"--fail-reports-status", number(&f.failReportsStatus, INT32_MIN, INT32_MAX)},
      {"--fail-reports-http", rule("mode=500,param=update")},
      {"--slice-404", rule("mode=status,status=404,code=NoSuchKey,path=/slice-")},
      {"--slice-short", rule("mode=truncate,path=/slice-")},
      {"--upload-endpoint", text(&f.uploadEndpoint)},
      {"--upload-bucket", text(&f.uploadBucket)},
      {"--upload-credentials", text(&f.uploadCredentials)},
      {"--threads", number(&f.threads, 0, 1024)},
      {"--clock-skew", number(&f.clockSkew, 0, kMax)},
  };
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i], value;
    // Cuts at the first '=', because values may hold more of them: "--fault=mode=500,count=2"
    // gives the value "mode=500,count=2".
    if (size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < argc) {
      // The next argument is taken as the value whatever it looks like, even if it starts with
      // "--".
      value = argv[++i];
    } else {
      return "flag " + name + " needs a value";
    }
    auto h = handlers.find(name);
    if (h == handlers.end()) return "unknown flag " + name;
    if (!h->second(value)) return "bad value for " + name + ": " + value;
  }
  if (f.credentials.empty() || f.tasks.empty() || f.data.empty()) return "--credentials, --tasks and --data are required";
  // True when exactly one of the two is given. Neither is fine and leaves the plane without an
  // upload store.
  if (f.uploadEndpoint.empty() != f.uploadCredentials.empty()) {
    return "--upload-endpoint and --upload-credentials go together";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  // Help is looked for before parsing, since ParseFlags would demand a value for it and insist on
  // the required flags.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "-h" || std::string(argv[i]) == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  Flags flags;
  if (std::string bad = ParseFlags(argc, argv, flags); !bad.empty()) return Fail(bad + "\n" + kUsage);

  HttpServerOptions so;
  if (!SplitHostPort(flags.listen, &so.host, &so.port)) return Fail("--listen wants HOST:PORT");
  std::string advertisedHost;
  uint16_t advertisedPort = 0;
  // Parsed for the check alone; the slice URLs later get the text as it was given.
  if (!flags.advertise.empty() && !SplitHostPort(flags.advertise, &advertisedHost, &advertisedPort)) {
    return Fail("--advertise wants HOST:PORT");
  }

  auto creds = LoadCredentials(flags.credentials);
  if (!creds) return Fail(creds.error().text);
  auto catalog = LoadCatalog(flags.tasks);
  if (!catalog) return Fail(catalog.error().text);
  FaultPlan faults(static_cast<uint64_t>(flags.seed));
  // ParseFlags collects rules unread, so a malformed one stops the start here, with its text in
  // the complaint.
  for (const auto& text : flags.faults) {
    auto r = ParseFaultRule(text);
    if (!r) return Fail("fault rule " + text + ": " + r.error().text);
    faults.Add(*r);
  }
  std::error_code ec;
  // A directory that already exists is no error. This comes before Create, which cuts the slice
  // files below it, and the server is given the same directory for spooling.
  std::filesystem::create_directories(flags.data, ec);
  if (ec) return Fail("cannot create " + flags.data + ": " + ec.message());

  PlaneSettings settings;
  settings.dataDir = flags.data;
  settings.tokenTtlSeconds = flags.tokenTtl;
  if (!flags.uploadEndpoint.empty()) {
    auto up = LoadCredentials(flags.uploadCredentials);
    if (!up) return Fail(up.error().text);
    // Requiring exactly one entry makes begin() below valid and leaves no doubt which key is
    // handed out.
    if (up->size() != 1 || up->begin()->second.sessionToken.empty()) {
      return Fail(flags.uploadCredentials + ": want one line ACCESS_KEY SECRET_KEY SESSION_TOKEN");
    }
    const StoreCredential& c = up->begin()->second;
    settings.upload = UploadStore{flags.uploadEndpoint, flags.uploadBucket, c.accessKey, c.secretKey, c.sessionToken};
  }
  auto plane = ControlPlane::Create(*catalog, settings, [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Flushed line by line, because standard output is block-buffered when it goes to a pipe or
    // file and a waiting test would see nothing.
    std::fflush(stdout);
  });
  if (!plane) return Fail(plane.error().text);
  // Both switches are armed before the server starts, so that the very first report can already
  // meet them.
  if (flags.failReports > 0) (*plane)->FailReports(flags.failReports, static_cast<int>(flags.failReportsStatus));
  if (!flags.expireAtReport.empty()) (*plane)->ExpireTokensAtReport(flags.expireAtReport == "sliceDone");

  ServiceOptions opts;
  opts.apiPath = flags.path;
  opts.credentials = std::move(*creds);
  opts.adminToken = flags.adminToken;
  opts.maxClockSkew = flags.clockSkew;
  // The service works on plane and faults, and the server's callbacks capture the service by
  // reference. The order of declaration matters: locals are destroyed in reverse, so the server
  // goes first.
  PlaneService service(opts, **plane, faults);

  so.threads = static_cast<int>(flags.threads);
  // One byte above the service's own limit, so that a body just over that limit can still reach
  // HandleOperation and get its JSON refusal.
  so.maxBodyBytes = opts.maxJsonBytes + 1;
  so.memoryBodyLimit = static_cast<size_t>(opts.maxJsonBytes + 1);
  so.spoolDir = flags.data;
  // HandleOperation compares this digest of the received body with the Content-Md5 header.
  so.digestMd5 = true;

  // Termination signals are taken by sigwait below, never by a server thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int s : {SIGTERM, SIGINT, SIGQUIT}) sigaddset(&stopSignals, s);
  // Must precede the server's start: new threads inherit the signal mask of their creator, and
  // sigwait needs the signals blocked.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection the peer has closed then fails with EPIPE instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  HttpServer server(so, [&service](HttpRequest& req) { return service.Handle(req); });
  server.SetErrorResponder([&service](int status, const std::string& msg) { return service.ServerRefusal(status, msg); });
  if (auto st = server.Start(); !st) return Fail(st.error().text);
  // Taken after Start, because with port 0 the system picks the port while binding. The base URL
  // is set before the listening line is printed, so a client that waits for that line finds it in
  // place.
  std::string base = flags.advertise.empty() ? server.Address() : flags.advertise;
  (*plane)->SetBaseUrl("http://" + base);
  // Names the bound address even with --advertise; a parent process learns an ephemeral port from
  // it.
  std::printf("listening on %s\n", server.Address().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  // Stops the server while the service and the plane it calls still exist.
  server.Stop();
  return 0;
}
