#pragma once
// The stand-in's own check of an OSS "OSS AK:SIG" header signature (version 1), built from the
// request as received: the resource is "/BUCKET/" + the decoded key (raw, as OSS signs it),
// followed by the OSS sub-resources of the query; the Date line is the Date header, or
// x-oss-date when no Date is sent.
// Thread safety: pure function.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/http_message.h"
#include "common/s3_layout.h"

namespace tidemark::devstack::ossstore {

struct OssCheckInput {
  const HttpRequest* request = nullptr;
  const std::map<std::string, std::string>* keys = nullptr;
  std::string bucket;
  std::string key;  // decoded
  int64_t now = 0;
  int64_t maxSkew = 900;
};

std::optional<AuthRefusal> CheckOss(const OssCheckInput& in);

}  // namespace tidemark::devstack::ossstore
