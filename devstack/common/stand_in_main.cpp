/*
 * Reads the flags, loads the catalogue and the key pairs, and passes them with the fault plan to
 * setup.makeHandler, whose handler then serves until a stop signal. A step that fails ends in
 * fail, which prints the usage and gives status 2. The fault plan and the context are locals that
 * a handler may point into, so they are declared before the server and outlive it.
 */
#include "common/stand_in_main.h"

#include <signal.h>

#include <cstdio>

#include "common/http_server.h"

namespace tidemark::devstack {

int RunStandIn(const StandInSetup& setup, int argc, char** argv) {
  auto fail = [&](const std::string& msg) {
    std::fprintf(stderr, "%s: %s\n%s", setup.name.c_str(), msg.c_str(), setup.usage.c_str());
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    // Looked for before the flags are parsed, so help works with the required flags missing.
    if (std::string(argv[i]) == "-h" || std::string(argv[i]) == "--help") {
      std::fputs(setup.usage.c_str(), stdout);
      return 0;
    }
  }
  std::vector<std::string> known = {"--listen", "--objects", "--credentials", "--seed"};
  known.insert(known.end(), setup.ownFlags.begin(), setup.ownFlags.end());
  ToolFlags flags = ParseToolFlags(argc, argv, known, {"--fault"});
  if (!flags.error.empty()) return fail(flags.error);
  auto& v = flags.values;
  if (!v.count("--objects") || !v.count("--credentials")) return fail("--objects and --credentials are required");
  StandInContext ctx;
  auto catalog = ObjectCatalog::Load(v["--objects"]);
  if (!catalog.ok()) return fail(catalog.error().text);
  ctx.catalog = std::move(*catalog);
  auto keys = LoadKeyPairs(v["--credentials"]);
  if (!keys.ok()) return fail(keys.error().text);
  ctx.keys = std::move(*keys);
  uint64_t seed = 1;
  try {
    if (v.count("--seed")) seed = std::stoull(v["--seed"]);
  } catch (...) {
    return fail("bad --seed");
  }
  FaultPlan faults(seed);
  for (const auto& text : flags.lists["--fault"]) {
    auto rule = ParseFaultRule(text);
    if (!rule.ok()) return fail("--fault " + text + ": " + rule.error().text);
    faults.Add(*rule);
  }
  ctx.faults = &faults;
  for (const auto& f : setup.ownFlags) {
    if (v.count(f)) ctx.flags[f] = v[f];
  }
  std::string err;
  auto handler = setup.makeHandler(ctx, &err);
  if (!err.empty()) return fail(err);

  HttpServerOptions so;
  const std::string listen = v.count("--listen") ? v["--listen"] : "127.0.0.1:0";
  // The last colon splits, so [::1]:8080 gives host [::1] and port 8080.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return fail("--listen wants HOST:PORT");
  so.host = listen.substr(0, colon);
  try {
    so.port = static_cast<uint16_t>(std::stoul(listen.substr(colon + 1)));
  } catch (...) {
    return fail("--listen: bad port");
  }
  // Blocked before Start, so that threads created there inherit the mask and the signals wait for
  // sigwait instead of ending the process.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);
  HttpServer server(so, handler);
  if (auto st = server.Start(); !st) return fail(st.error().text);
  std::printf("listening on %s\n", server.Address().c_str());
  // A piped stdout is fully buffered; without the flush a waiting parent would not see the
  // address.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&sigs, &sig);
  server.Stop();
  // The last line on standard output, for soaks and tests that count what was injected.
  std::printf("faults fired %lld\n", static_cast<long long>(faults.Fired()));
  std::fflush(stdout);
  return 0;
}

}  // namespace tidemark::devstack
