// Feeds arbitrary bytes as the JSON reply bodies the agent and the worker read: the control
// plane's replies (registration, task list, progress, file-system fetch status, upload
// credentials), the store's object API replies (the listings of multipart uploads and of parts
// included) and its error replies. A body is parsed the way the clients parse it (a parse
// failure is an error value), and every decoder returns a record or an error: none may throw or
// crash. A decoded ACL encodes and decodes again to the same document; a decoded listing holds
// every entry of its list, and each number as the reply gave it.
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

// The integer member `key` of `j`, when the reply gives one, is the number decoded: a store
// answer must not turn into another part number or size on the way in.
void SameNumber(const nlohmann::json& j, std::string_view key, int64_t decoded) {
  const nlohmann::json* v = kvo::FindKeyFold(j, key);
  if (!v || !v->is_number_integer()) return;
  if (v->is_number_unsigned()) {
    Check(decoded >= 0 && v->get<uint64_t>() == static_cast<uint64_t>(decoded));
  } else {
    Check(v->get<int64_t>() == decoded);
  }
}

const nlohmann::json& Entries(const nlohmann::json& j, std::string_view key) {
  static const nlohmann::json kNone = nlohmann::json::array();
  const nlohmann::json* v = kvo::FindKeyFold(j, key);
  return v && v->is_array() ? *v : kNone;
}

void ListUploads(const nlohmann::json& j) {
  kvo::vex::ListMultipartUploadsResult r;
  Status st = kvo::vex::FromJson(j, &r);
  if (!st.ok()) {
    Check(!st.error().text.empty());
    return;
  }
  SameNumber(j, "maxUploads", r.MaxUploads);
  const nlohmann::json& list = Entries(j, "uploads");
  Check(r.Uploads.size() == list.size());
  (void)util::Format("%v %d %v", r.NextKeyMarker, r.MaxUploads, r.IsTruncated);
}

void ListParts(const nlohmann::json& j) {
  kvo::vex::ListPartsResult r;
  Status st = kvo::vex::FromJson(j, &r);
  if (!st.ok()) {
    Check(!st.error().text.empty());
    return;
  }
  SameNumber(j, "partNumberMarker", r.PartNumberMarker);
  SameNumber(j, "nextPartNumberMarker", r.NextPartNumberMarker);
  SameNumber(j, "maxParts", r.MaxParts);
  const nlohmann::json& list = Entries(j, "parts");
  Check(r.Parts.size() == list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    SameNumber(list[i], "partNumber", r.Parts[i].PartNumber);
    SameNumber(list[i], "size", r.Parts[i].Size);
  }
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
  ListUploads(*j);
  ListParts(*j);
  kvo::vex::GetObjectAclResult acl;
  if (kvo::vex::FromJson(*j, &acl).ok()) {
    const nlohmann::json encoded = kvo::vex::ToJson(acl);
    kvo::vex::GetObjectAclResult again;
    Check(kvo::vex::FromJson(encoded, &again).ok());
    Check(kvo::vex::ToJson(again) == encoded);
  }
  return 0;
}
