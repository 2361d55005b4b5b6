#pragma once
// The stand-in's own check of a TOS "TOS4-HMAC-SHA256" request, built from the request as
// received (path decoded and encoded again byte-wise, every query parameter with "="),
// independent of the client's signer.
// Thread safety: pure function.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/http_message.h"
#include "common/s3_layout.h"

namespace tidemark::devstack::tosstore {

struct TosCheckInput {
  const HttpRequest* request = nullptr;
  const std::map<std::string, std::string>* keys = nullptr;  // access key -> secret key
  std::string region;
  int64_t now = 0;
  int64_t maxSkew = 900;
};

// nullopt when the request is signed by a known key for this region and the signature holds.
std::optional<AuthRefusal> CheckTos4(const TosCheckInput& in);

}  // namespace tidemark::devstack::tosstore
