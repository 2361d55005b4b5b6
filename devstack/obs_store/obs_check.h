#pragma once
// The stand-in's own check of an OBS header signature, built from the request as received:
// "OBS AK:SIG" over x-obs-* headers, or the S3-compatible "AWS AK:SIG" over x-amz-* headers.
// The resource is "/BUCKET" + the path as sent (virtual host) or the path as sent (path style),
// followed by the OBS sub-resources of the query.
// Thread safety: pure function.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/http_message.h"
#include "common/s3_layout.h"

namespace tidemark::devstack::obsstore {

struct ObsCheckInput {
  const HttpRequest* request = nullptr;
  const std::map<std::string, std::string>* keys = nullptr;
  std::string bucket;
  bool virtualHost = false;
  int64_t now = 0;
  int64_t maxSkew = 900;
};

std::optional<AuthRefusal> CheckObs(const ObsCheckInput& in);

}  // namespace tidemark::devstack::obsstore
