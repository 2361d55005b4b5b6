#include "entry.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "agent_role.h"
#include "config/configure.h"
#include "cpu_limit.h"
#include "flags.h"
#include "log/log.h"
#include "util/allocator_tuning.h"
#include "util/format.h"
#include "util/paths.h"
#include "util/rsa.h"
#include "version.h"
#include "worker/flow_control.h"
#include "worker/worker_role.h"

namespace tidemark::app {
namespace {

// Blocks the termination signals on the entry thread before any other thread exists, so
// every thread inherits the block and the signals are only ever taken by sigwait; after the
// first one they stay blocked, so later ones are absorbed.
sigset_t BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int WaitForSignal(const sigset_t& set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) return sig;
  }
}

}  // namespace

void abnormalExit() {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::cout.flush();
  std::fflush(nullptr);
  log::AgentPackage().Close();
  log::WorkerPackage().Close();
  std::_Exit(1);
}

int Main(int argc, char** argv) {
  const sigset_t termSignals = BlockTerminationSignals();
  // A peer closing a socket must fail that write, not end the process.
  signal(SIGPIPE, SIG_IGN);
  // Freed buffers are kept for the next object instead of being faulted in again.
  (void)util::TuneAllocator();

  const std::string prog = argc > 0 && argv[0] ? argv[0] : "tidemark";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Flags flags;
  switch (ParseFlags(args, prog, flags, std::cerr)) {
    case FlagOutcome::kOk:
      break;
    case FlagOutcome::kHelp:
      return 0;
    case FlagOutcome::kInvalid:
      return 2;
  }
  if (flags.help) {
    std::cerr << FlagDefaults() << std::flush;
    return 0;
  }
  if (flags.version) {
    std::cout << "tidemark agent " << kAgentVersion << " from " << kHomeAddress << "\n" << std::flush;
    return 0;
  }

  // Lexical join: an empty directory means the current one.
  const std::string cfgPath =
      util::CleanPath(flags.confDir.empty() ? std::string("agent.conf") : flags.confDir + "/agent.conf");
  config::Configure& cfg = config::AgentCfg();
  if (Status st = config::LoadConfigure(cfg, cfgPath); !st.ok()) {
    std::cout << util::Format("main():err in loadConfigure:%s\n", st.error()) << std::flush;
    abnormalExit();
  }
  if (Status st = cfg.CheckValid(std::cout); !st.ok()) {
    std::cout << util::Format("main():err in check configure:%s\n", st.error()) << std::flush;
    abnormalExit();
  }
  LimitCpus(cfg.Agent.MaxCpus);
  util::SetRsaPrivateKeyFile(cfg.Agent.RsaPrivateKeyFile);

  const bool agentRole = cfg.RunsAgentRole();
  const bool workerRole = cfg.RunsWorkerRole();
  if (agentRole && !StartAgentRole(cfg, std::cout)) abnormalExit();
  if (workerRole && !worker::StartWorkerRole(cfg).ok()) abnormalExit();

  config::AutoLoadHooks hooks;
  hooks.loadFlowControl = AgentReloadStep;
  hooks.loadClientFlowControl = [](config::Configure& c, const config::Configure& fresh) {
    return worker::loadClientFlowControl(c, fresh);
  };
  std::thread([&cfg, cfgPath, hooks] { config::AutoLoad(cfg, cfgPath, hooks); }).detach();

  WaitForSignal(termSignals);
  if (workerRole) {
    worker::StopWorkerRole();
  } else if (agentRole) {
    StopAgentRole();
  }
  worker::DrainWorkerRole(workerRole);
  if (workerRole && agentRole) StopAgentRole();
  abnormalExit();
}

}  // namespace tidemark::app
