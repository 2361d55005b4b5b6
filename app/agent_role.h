#pragma once
// The agent role of the process: its logger, its process-wide objects (the list-file HTTP
// client, the task manager with its quotas), the task manager's check loop and the task
// service. Thread safety: Start and Stop run on the entry thread; the reload step runs on
// the reload thread.
#include <functional>
#include <iosfwd>

#include "config/configure.h"

namespace tidemark::app {

// Runs the agent role's start-up. On a failure prints its line to `out` and returns false;
// the caller ends the process.
bool StartAgentRole(config::Configure& cfg, std::ostream& out);

// First-signal stop of the agent parts: the task manager's stop flag, then
// "agent shutdown success" in the agent log.
void StopAgentRole();

// The agent half of a configuration reload (pushes fresh quotas into the task manager).
bool AgentReloadStep(config::Configure& cfg, const config::Configure& fresh);

}  // namespace tidemark::app
