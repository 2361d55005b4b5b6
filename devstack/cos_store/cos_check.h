#pragma once
// The stand-in's own check of a COS q-sign-algorithm=sha1 signature, built from the request as
// received: the decoded path, the parameters and headers the signature lists (each must be
// present; host must be among them), the validity window against the clock.
// Thread safety: pure function.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/http_message.h"
#include "common/s3_layout.h"

namespace tidemark::devstack::cosstore {

struct CosCheckInput {
  const HttpRequest* request = nullptr;
  const std::map<std::string, std::string>* keys = nullptr;
  int64_t now = 0;
  int64_t maxSkew = 900;  // how far the window's start may lie in the future
};

std::optional<AuthRefusal> CheckCos(const CosCheckInput& in);

}  // namespace tidemark::devstack::cosstore
