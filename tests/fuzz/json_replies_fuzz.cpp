// Feeds arbitrary bytes as the JSON reply bodies the agent and the worker read: the control
// plane's replies (registration, task list, progress, file-system fetch status, upload
// credentials), the store's object API replies and its error replies. A body is parsed the
// way the clients parse it (a parse failure is an error value), and every decoder returns a
// record or an error: none may throw or crash. A decoded ACL encodes and decodes again to the
// same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/agent_records.h"
#include "kvo/kvo_request.h"
#include "kvo/vex_model.h"
#include "util/format.h"

namespace {

using namespace tidemark;

void Check(bool cond) {
  if (!cond) std::abort();
}

// As KvoResponse::ParseJsonBody: a body that does not parse is an error, not an exception.
std::optional<nlohmann::json> Parse(std::string_view body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

template <typename T>
void DecodeAgent(const nlohmann::json& j) {
  T out;
  Status st = agent::DecodeJson(j, &out);
  if (!st.ok()) Check(!st.error().text.empty());
}

template <typename T>
void DecodeVex(const nlohmann::json& j) {
  T out;
  Status st = kvo::vex::FromJson(j, &out);
  if (!st.ok()) Check(!st.error().text.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);

  // An error reply of the store reads to an error whatever the body holds.
  (void)kvo::ParseServiceError(400, "Bad Request", "req-1", body);

  std::optional<nlohmann::json> j = Parse(body);
  if (!j) return 0;

  DecodeAgent<agent::AgentInitResBody>(*j);
  DecodeAgent<agent::AgentListTaskResBody>(*j);
  DecodeAgent<agent::AgentUpdateResBody>(*j);
  DecodeAgent<agent::AgentFileSystemNotifyResBody>(*j);
  DecodeAgent<agent::AgentGetUploadSTSRes>(*j);

  // A task record is logged as it came; printing it must hold for any content.
  agent::TaskInfoItem item;
  if (agent::DecodeJson(*j, &item).ok()) {
    (void)util::Format("%v %+v", item, item);
  }

  DecodeVex<kvo::vex::InitiateMultipartUploadResult>(*j);
  DecodeVex<kvo::vex::CompleteMultipartUploadResult>(*j);
  kvo::vex::GetObjectAclResult acl;
  if (kvo::vex::FromJson(*j, &acl).ok()) {
    const nlohmann::json encoded = kvo::vex::ToJson(acl);
    kvo::vex::GetObjectAclResult again;
    Check(kvo::vex::FromJson(encoded, &again).ok());
    Check(kvo::vex::ToJson(again) == encoded);
  }
  return 0;
}
