#pragma once
// The stand-in's own check of an S3 Signature Version 4 request, built from the request as
// received (path and query decoded and encoded again the way S3 does), independent of the
// client's signer.
// Thread safety: pure function.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/http_message.h"
#include "common/s3_layout.h"

namespace tidemark::devstack::s3store {

struct SigV4CheckInput {
  const HttpRequest* request = nullptr;
  const std::map<std::string, std::string>* keys = nullptr;  // access key -> secret key
  std::string region;
  int64_t now = 0;
  int64_t maxSkew = 900;
};

// nullopt when the request is signed by a known key for this region and the signature holds.
std::optional<AuthRefusal> CheckSigV4(const SigV4CheckInput& in);

}  // namespace tidemark::devstack::s3store
