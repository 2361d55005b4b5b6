#pragma once
// Worker status codes of one transfer task and the names the access log prints for them.
// Thread safety: constants and pure functions only.
#include <cstdint>
#include <string>

namespace tidemark::worker {

// WorkerErrorCodeType: the outcome of one object migration. Code 19 travels only between the
// worker loop and the task service ("send again later") and has no name.
enum WorkerErrorCodeType : int32_t {
  VEX_OK = 1,
  VEX_PUT_OBJECT_ERROR = 2,
  VEX_NEW_BODY_STREAM_ERROR = 3,
  VEX_INIT_MULTIPART_UPLOAD_ERROR = 4,
  VEX_MULTIPART_UPLOAD_ERROR = 5,
  VEX_COMPLETE_MULTIPART_UPLOAD_ERROR = 6,
  MAXIMUM_PART_LIMIT_EXCEEDED = 7,
  GET_OBJECT_META_ERROR = 8,
  GET_OBJECT_LASTMODIFIED_ERROR = 9,
  GET_OBJECT_ERROR = 10,
  INIT_TASK_INSTANCE_ERROR = 11,
  DESTINATION_STORAGE_CLASS_ERROR = 12,
  CONTENT_LENGTH_NOT_EQUAL = 13,
  GET_DST_OBJECT_LASTMODIFIED_ERROR = 14,
  NOT_SUPPORT_UPLOAD_TYPE_ERROR = 15,
  OBJECT_SIZE_OUT_OF_RANGE = 16,
  VEX_CHECK_OBJECT_ERROR = 17,
  VEX_PUT_ACL_ERROR = 18,
  // The bytes read or stored differ from a checksum of the same bytes (content proof).
  CONTENT_CHECKSUM_MISMATCH = 20,
};

// Status reported for a task whose source is being restored: the task service hands it out
// again later without spending a retry.
inline constexpr int32_t WORKER_STATUS_RESEND = 19;

// StatusCodeName: the access-log name of a status code; empty for a code without a name (0, 19, ...).
inline std::string StatusCodeName(int32_t code) {
  switch (code) {
    case VEX_OK: return "VEX_OK";
    case VEX_PUT_OBJECT_ERROR: return "VEX_PUT_OBJECT_ERROR";
    case VEX_NEW_BODY_STREAM_ERROR: return "VEX_NEW_BODY_STREAM_ERROR";
    case VEX_INIT_MULTIPART_UPLOAD_ERROR: return "VEX_INIT_MULTIPART_UPLOAD_ERROR";
    case VEX_MULTIPART_UPLOAD_ERROR: return "VEX_MULTIPART_UPLOAD_ERROR";
    case VEX_COMPLETE_MULTIPART_UPLOAD_ERROR: return "VEX_COMPLETE_MULTIPART_UPLOAD_ERROR";
    case MAXIMUM_PART_LIMIT_EXCEEDED: return "MAXIMUM_PART_LIMIT_EXCEEDED";
    case GET_OBJECT_META_ERROR: return "GET_OBJECT_META_ERROR";
    case GET_OBJECT_LASTMODIFIED_ERROR: return "GET_OBJECT_LASTMODIFIED_ERROR";
    case GET_OBJECT_ERROR: return "GET_OBJECT_ERROR";
    case INIT_TASK_INSTANCE_ERROR: return "INIT_TASK_INSTANCE_ERROR";
    case DESTINATION_STORAGE_CLASS_ERROR: return "DESTINATION_STORAGE_CLASS_ERROR";
    case CONTENT_LENGTH_NOT_EQUAL: return "CONTENT_LENGTH_NOT_EQUAL";
    case GET_DST_OBJECT_LASTMODIFIED_ERROR: return "GET_DST_OBJECT_LASTMODIFIED_ERROR";
    case NOT_SUPPORT_UPLOAD_TYPE_ERROR: return "NOT_SUPPORT_UPLOAD_TYPE_ERROR";
    case OBJECT_SIZE_OUT_OF_RANGE: return "OBJECT_SIZE_OUT_OF_RANGE";
    case VEX_CHECK_OBJECT_ERROR: return "VEX_CHECK_OBJECT_ERROR";
    case VEX_PUT_ACL_ERROR: return "VEX_PUT_ACL_ERROR";
    case CONTENT_CHECKSUM_MISMATCH: return "CONTENT_CHECKSUM_MISMATCH";
    default: return "";
  }
}

// Outcome texts shared by the migration, the multipart upload and the file-system destinations.
inline constexpr const char* kTextSuccess = "success";
inline constexpr const char* kTextMigrationTimeout = "migration task timeout";
inline constexpr const char* kTextSourceChanged = "the source object information does not match, it may has changed";
inline constexpr const char* kTextDecryptFailed = "ak/sk decrypt failed";
inline constexpr const char* kTextFsDirConflict = "file system directory conflict";
inline constexpr const char* kTextDownloadVexToFs = "download vex object to filesystem error";
inline constexpr const char* kTextOpenFsSource = "open local FS source file error";
inline constexpr const char* kTextOpenFsDestination = "open local FS destination file error";
inline constexpr const char* kTextCopyExecution = "copy execution error";
inline constexpr const char* kTextNoAttempt = "no migration attempt was made: MigrateMaxRetryTimes is 0";

}  // namespace tidemark::worker
