#pragma once
// The process frame every provider stand-in shares: flags (--listen, --objects, --credentials,
// --fault, --seed plus the tool's own), loading the catalogue and the key pairs, serving until
// SIGTERM/SIGINT, "listening on HOST:PORT" first on standard output and "faults fired N" last,
// status 2 on bad flags.
// Thread safety: called once from main.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/fault_plan.h"
#include "common/http_message.h"
#include "common/object_catalog.h"

namespace tidemark::devstack {

struct StandInContext {
  ObjectCatalog catalog;
  std::map<std::string, std::string> keys;  // access key -> secret key
  FaultPlan* faults = nullptr;
  std::map<std::string, std::string> flags;  // the tool's own flags as given
};

struct StandInSetup {
  std::string name;   // e.g. "s3-store"
  std::string usage;  // the whole usage text
  std::vector<std::string> ownFlags;
  // Builds the request handler; an empty error text on success.
  std::function<std::function<HttpResponse(HttpRequest&)>(StandInContext& ctx, std::string* error)> makeHandler;
};

int RunStandIn(const StandInSetup& setup, int argc, char** argv);

}  // namespace tidemark::devstack
