#pragma once
// The stand-in's own check of a Galaxy FDS "Galaxy-V2" signature, built from the request as
// received: the decoded path followed by the FDS sub-resources of the query.
// Thread safety: pure function.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/http_message.h"
#include "common/s3_layout.h"

namespace tidemark::devstack::fdsstore {

struct GalaxyCheckInput {
  const HttpRequest* request = nullptr;
  const std::map<std::string, std::string>* keys = nullptr;  // app key -> app secret
  int64_t now = 0;
  int64_t maxSkew = 900;
};

std::optional<AuthRefusal> CheckGalaxyV2(const GalaxyCheckInput& in);

}  // namespace tidemark::devstack::fdsstore
