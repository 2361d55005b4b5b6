#pragma once
// The control-plane wire records: what the agent sends (registration, reports, quit, listing
// notices, upload-credential requests) and what it receives, with their JSON forms. Decoding
// matches member names without regard to case, ignores unknown members and reads byte fields
// as standard base64; absent members decode to zero, empty or false.
// Thread safety: plain values.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/format.h"
#include "util/result.h"

namespace tidemark::agent {

struct AgentInitializationConfig {
  std::vector<std::string> TaskIDList;
};

struct FailedTaskItem {
  std::string ObjectName;
  int64_t Size = 0;
  std::string StorageClass;
  std::string ErrInfo;
};

struct UpdateTaskReqItem {
  std::string Name;
  std::string TaskID;
  int64_t FinishedCount = 0;
  int64_t FailedCount = 0;
  int64_t TotalBytes = 0;
  int64_t Offset = 0;
  bool SliceDispatchDone = false;
  bool DispatchDone = false;
  bool NeedUpdateListURL = false;
  std::vector<FailedTaskItem> FailedTasks;
};

struct AgentUpdateReqConfig {
  std::vector<UpdateTaskReqItem> TaskUpdateInfo;
  std::string AgentToken;
};

struct AgentFileSystemNotify {
  int64_t SliceIndexNum = 0;
  int64_t TotalCount = 0;
  int64_t TotalBytes = 0;
  int64_t FsListDone = 0;
  std::string TaskID;
  std::string DstBucket;
};

struct AgentQuitReqConfig {
  std::string AgentToken;
};

struct AgentGetUploadSTSReq {
  int64_t ExpirationTime = 3600;
  std::string TaskID;
  std::string Region;
};

// One migration task as the control plane describes it.
struct TaskInfoItem {
  std::string Name;
  std::string TaskID;
  int64_t RunningStatus = 0;
  int64_t MigrationDone = 0;
  int32_t Strategy = 0;
  std::string SrcAkEncrypt;  // bytes
  std::string SrcSkEncrypt;  // bytes
  std::string SrcProvider;
  std::string SrcBucket;
  std::string SrcPrefix;
  std::string SrcEndpoint;
  std::string SrcRegion;
  std::string SrcObjectURL;
  std::string DstAkEncrypt;  // bytes
  std::string DstSkEncrypt;  // bytes
  std::string DstBucket;
  std::string DstPrefix;
  std::string DstEndpoint;
  std::string DstRegion;
  std::string DstACL;
  std::string DstStorageClass;
  std::string DstBucketStorageClass;
  int64_t TotalCount = 0;
  int64_t TotalBytes = 0;
  int64_t FinishedCount = 0;
  int64_t FailedCount = 0;
  std::string ListFileSliceURL;
  std::string ListFileSliceName;
  int64_t ListFileSliceIndex = 0;
  int64_t Offset = 0;
  bool DispatchDone = false;
  int64_t DailyStartTime = 0;
  int64_t DailyEndTime = 0;
  int64_t KeepPath = 0;
  int64_t FileSystemListDone = 0;
  int64_t SrcObjectStartTime = 0;
  int64_t SrcObjectEndTime = 0;
  std::string NotIncludeConfig;
};

struct UpdateResItem {
  std::string Name;
  std::string TaskID;
  bool DispatchDone = false;
  std::string NextSliceFileName;
  std::string NextSliceFileURL;
  bool NextURLValid = false;
  int64_t StatusCode = 0;
};

struct FileSystemFetchStatus {
  std::string FileName;
  std::string FileURL;
  int64_t FetchDone = 0;
};

struct AgentInitResBody {
  std::string Message;
  int32_t StatusCode = 0;
  std::vector<TaskInfoItem> Result;
  int64_t TotalCount = 0;
  std::string AgentToken;
};

struct AgentListTaskResBody {
  std::string Message;
  int32_t StatusCode = 0;
  std::vector<TaskInfoItem> Result;
  int64_t TotalCount = 0;
};

struct AgentUpdateResBody {
  std::string Message;
  int32_t StatusCode = 0;
  std::vector<UpdateResItem> Result;
  int64_t TotalCount = 0;
};

struct AgentFileSystemNotifyResBody {
  std::string Message;
  int32_t StatusCode = 0;
  int64_t AllFetchDone = 0;
  std::vector<FileSystemFetchStatus> FetchStatus;
};

struct AgentGetUploadSTSRes {
  std::string Message;
  int32_t StatusCode = 0;
  std::string EncryptedAk;
  std::string EncryptedSk;
  std::string SessionToken;
  std::string BucketName;
  std::string Endpoint;
};

// Encoders: members in the documented order. Text that is not valid UTF-8 (object names
// are arbitrary bytes) is written with U+FFFD in place of each bad byte, so one odd name
// can never make a whole report unsendable.
std::string EncodeJson(const AgentInitializationConfig& v);
std::string EncodeJson(const AgentUpdateReqConfig& v);
std::string EncodeJson(const AgentFileSystemNotify& v);
std::string EncodeJson(const AgentQuitReqConfig& v);
std::string EncodeJson(const AgentGetUploadSTSReq& v);

// Decoders of reply documents; a member of the wrong type is an error.
Status DecodeJson(const nlohmann::json& j, AgentInitResBody* out);
Status DecodeJson(const nlohmann::json& j, AgentListTaskResBody* out);
Status DecodeJson(const nlohmann::json& j, AgentUpdateResBody* out);
Status DecodeJson(const nlohmann::json& j, AgentFileSystemNotifyResBody* out);
Status DecodeJson(const nlohmann::json& j, AgentGetUploadSTSRes* out);
Status DecodeJson(const nlohmann::json& j, TaskInfoItem* out);

// The name of a control-plane status code (AgentStatusMap), or an empty text for an unknown one.
std::string AgentStatusName(int32_t statusCode);

// %#v and friends print the record with the encrypted keys and the token left out.
std::string FormatValue(const TaskInfoItem& v, const util::FormatSpec& verbSpec);
std::string FormatValue(const AgentFileSystemNotify& v, const util::FormatSpec& verbSpec);

}  // namespace tidemark::agent
