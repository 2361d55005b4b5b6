#pragma once
// The HTTP side of the local control plane: the six signed operations at one path (each named
// by a bare query key), the slice files by URL, GET /status, the fault rules and the test-only
// admin endpoints under /_devstack/.
// Thread safety: thread-safe; Handle is called from many server threads at once.
#include <cstdint>
#include <string>

#include "common/fault_plan.h"
#include "common/http_message.h"
#include "control_plane/control_plane.h"
#include "common/kvo_auth.h"

namespace tidemark::devstack::controlplane {

struct ServiceOptions {
  std::string apiPath = "/v1/agent";
  CredentialSet credentials;
  // Empty: the /_devstack/ endpoints are off. Else requests to them must carry the header
  // "X-Devstack-Admin-Token" with this value.
  std::string adminToken;
  int64_t maxClockSkew = 900;
  uint64_t maxJsonBytes = 16 << 20;  // larger operation bodies are refused
};

class PlaneService {
 public:
  PlaneService(ServiceOptions options, ControlPlane& plane, FaultPlan& faults);

  HttpResponse Handle(HttpRequest& req);
  // The JSON error reply for requests the HTTP server refuses itself.
  HttpResponse ServerRefusal(int status, const std::string& message);

 private:
  HttpResponse HandleFaulted(HttpRequest& req, const std::string& requestId);
  HttpResponse HandleOperation(HttpRequest& req, const std::string& uri, const kvo::ParamMap& params,
                               const std::string& requestId);
  HttpResponse HandleSlice(const HttpRequest& req, const kvo::ParamMap& params, const std::string& requestId);
  HttpResponse HandleAdmin(HttpRequest& req, const std::string& requestId);

  const ServiceOptions opts_;
  ControlPlane& plane_;
  FaultPlan& faults_;
};

}  // namespace tidemark::devstack::controlplane
