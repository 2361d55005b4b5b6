#pragma once
// The stand-in's own check of a KS3 "KSS" signature, built from the request as received: the
// resource is "/BUCKET" + the path as sent (virtual-host style) or the path as sent (path
// style), followed by the KS3 sub-resources of the query.
// Thread safety: pure function.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/http_message.h"
#include "common/s3_layout.h"

namespace tidemark::devstack::ks3store {

struct KssCheckInput {
  const HttpRequest* request = nullptr;
  const std::map<std::string, std::string>* keys = nullptr;
  std::string bucket;       // the addressed bucket
  bool virtualHost = false;
  int64_t now = 0;
  int64_t maxSkew = 900;
};

std::optional<AuthRefusal> CheckKss(const KssCheckInput& in);

}  // namespace tidemark::devstack::ks3store
