#pragma once
// The control plane's side of the agent's wire records: the request bodies of the six operations
// decoded the way the agent decodes replies (member names in any letter case, unknown members
// ignored, a member of the wrong type refused), behind a size and nesting bound so that a hostile
// body is refused before a parser sees it.
// Thread safety: pure functions and plain values.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace tidemark::devstack::controlplane {

inline constexpr size_t kMaxJsonDepth = 64;

struct FailedObject {
  std::string objectName;
  int64_t size = 0;
  std::string storageClass;
  std::string errInfo;
};

struct ReportItem {
  std::string name;
  std::string taskId;
  int64_t finishedCount = 0;
  int64_t failedCount = 0;
  int64_t totalBytes = 0;
  int64_t offset = 0;
  bool sliceDispatchDone = false;
  bool dispatchDone = false;
  bool needUpdateListUrl = false;
  std::vector<FailedObject> failedTasks;
};

struct InitRequest {
  std::vector<std::string> taskIdList;
};

struct UpdateRequest {
  std::vector<ReportItem> items;
  std::string agentToken;
};

struct FsNotifyRequest {
  int64_t sliceIndexNum = 0;
  int64_t totalCount = 0;
  int64_t totalBytes = 0;
  int64_t fsListDone = 0;
  std::string taskId;
  std::string dstBucket;
};

struct QuitRequest {
  std::string agentToken;
};

struct StsRequest {
  int64_t expirationTime = 0;
  std::string taskId;
  std::string region;
};

// One JSON object. Invalid JSON (or UTF-8), nesting deeper than kMaxJsonDepth and any other
// top-level value are errors.
Result<nlohmann::json> ParseObject(std::string_view text);

// Case-insensitive boolean reader beside kvo::JsonField's text and integer readers: an absent
// or null member leaves *out unchanged, any other non-boolean is an error.
Status ReadBool(const nlohmann::json& object, std::string_view key, bool* out);
// The first failed status of a list of reads, or success.
Status FirstError(std::initializer_list<Status> reads);

Result<InitRequest> DecodeInit(const nlohmann::json& body);
Result<UpdateRequest> DecodeUpdate(const nlohmann::json& body);
Result<FsNotifyRequest> DecodeFsNotify(const nlohmann::json& body);
Result<QuitRequest> DecodeQuit(const nlohmann::json& body);
Result<StsRequest> DecodeSts(const nlohmann::json& body);

}  // namespace tidemark::devstack::controlplane
