#pragma once
// The task service's request and reply records, and their encoding on the wire
// (field order is the declaration order; see docs/rpc.md).
// Thread safety: plain values.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/task.h"
#include "util/result.h"

namespace tidemark::dispatch {

struct GetTaskRequest {
  int64_t TaskNum = 0;
  std::string SecurityToken;
  std::string ClientIP;
};

struct GetTaskResponse {
  std::vector<TaskInfo> Tasks;
  int64_t Code = 0;
};

struct CompleteTaskRequest {
  int32_t TaskType = 0;
  std::string TaskID;
  int32_t RetCode = 0;
  std::string ErrInfo;
  std::string ClientIP;
  int64_t ObjectSize = 0;
};

struct CompleteTaskResponse {
  int32_t Code = 0;
  std::string ErrMsg;
};

struct RenewTaskRequest {
  int32_t TaskType = 0;
  std::string TaskID;
};

using RenewTaskResponse = CompleteTaskResponse;

// Encoding of each record into a frame body, and decoding with every length checked
// against the bytes present (a short or trailing-garbage body is an error).
std::string Encode(const GetTaskRequest& m);
std::string Encode(const GetTaskResponse& m);
std::string Encode(const CompleteTaskRequest& m);
std::string Encode(const CompleteTaskResponse& m);
std::string Encode(const RenewTaskRequest& m);
std::string Encode(const TaskInfo& m);
// The body of Encode(GetTaskResponse{Tasks: ToTaskInfo of each task, Code: 0}), written
// straight from the records without building the TaskInfo copies.
std::string EncodeGetTaskResponse(const std::vector<TransferTaskPtr>& tasks);
Status Decode(std::string_view body, GetTaskRequest& m);
Status Decode(std::string_view body, GetTaskResponse& m);
Status Decode(std::string_view body, CompleteTaskRequest& m);
Status Decode(std::string_view body, CompleteTaskResponse& m);
Status Decode(std::string_view body, RenewTaskRequest& m);
Status Decode(std::string_view body, TaskInfo& m);

}  // namespace tidemark::dispatch
