#pragma once
// Code tables shared by agent and worker: task types, statuses, result codes,
// control-plane status codes, source types and strategies.
// Thread safety: constants and read-only tables; safe from any thread.
#include <cstdint>
#include <string>
#include <unordered_map>

namespace tidemark::dispatch {

using TaskType = int32_t;
inline constexpr TaskType OBJECT_TRANSFER = 0;

using TaskStaus = int32_t;
inline constexpr TaskStaus TASK_FINISHED = 0;
inline constexpr TaskStaus TASK_WAITING = 1;
inline constexpr TaskStaus TASK_SENT = 2;

using MigrationErrorCodeType = int32_t;
inline constexpr MigrationErrorCodeType CODE_SUCCESS = 0;
inline constexpr MigrationErrorCodeType CODE_TASK_POOL_FULL = 450;
inline constexpr MigrationErrorCodeType CODE_INVALID_TASK_TYPE = 451;
inline constexpr MigrationErrorCodeType CODE_TASK_QUOTA_REACHED = 455;
inline constexpr MigrationErrorCodeType CODE_INVALID_TASK_ID = 459;

// Completion codes a worker sends in CompleteTaskRequest.RetCode.
inline constexpr int32_t RETCODE_SUCCESS = 0;
inline constexpr int32_t RETCODE_RESEND = 19;
inline constexpr int32_t RETCODE_FAILED = -1;

// Control-plane status codes.
inline constexpr int32_t AGENT_STATUS_OK = 1;
inline constexpr int32_t AGENT_USER_NO_TASKS = 2;
inline constexpr int32_t AGENT_TASK_NOT_EXISTS = 3;
inline constexpr int32_t AGENT_TOKEN_EXPIRE = 4;

// Source types.
inline constexpr int32_t MIGRATE_FROM_COS_TO_VEX = 1;
inline constexpr int32_t MIGRATE_FROM_OSS_TO_VEX = 2;
inline constexpr int32_t MIGRATE_FROM_OBS_TO_VEX = 3;
inline constexpr int32_t MIGRATE_FROM_KODO_TO_VEX = 4;
inline constexpr int32_t MIGRATE_FROM_FDS_TO_VEX = 5;
inline constexpr int32_t MIGRATE_FROM_S3_TO_VEX = 6;
inline constexpr int32_t MIGRATE_FROM_KS3_TO_VEX = 7;
inline constexpr int32_t MIGRATE_FROM_VEX_TO_VEX = 8;
inline constexpr int32_t MIGRATE_FROM_HTTP_TO_VEX = 9;
inline constexpr int32_t MIGRATE_FROM_TOS_TO_VEX = 10;
inline constexpr int32_t MIGRATE_FROM_VEXSHARE_TO_VEX = 11;
inline constexpr int32_t MIGRATE_FROM_APAAS_TO_VEX = 12;
inline constexpr int32_t MIGRATE_FROM_FILESYSTEM_TO_VEX = 13;
inline constexpr int32_t MIGRATE_FROM_VEX_TO_FILESYSTEM = 14;
inline constexpr int32_t MIGRATE_FROM_FILESYSTEM_TO_FILESYSTEM = 15;

// Strategies.
inline constexpr int32_t FORCE_OVERWRITE = 0;
inline constexpr int32_t KEEP_DESTINATION = 1;
inline constexpr int32_t KEEP_NEWER = 2;

// Result code -> name ("CODE_TASK_POOL_FULL", ...); code 0 has no entry.
const std::unordered_map<MigrationErrorCodeType, std::string>& StatusCodeMap();
// Control-plane status code -> name ("AGENT_STATUS_OK", ...).
const std::unordered_map<int32_t, std::string>& AgentStatusMap();
// Upper-case provider name -> source type ("COS" -> 1, ...).
const std::unordered_map<std::string, int32_t>& CloudType();
// Source type -> task-type name used in worker logs ("MIGRATE_FROM_COS_TO_VEX", ...).
const std::unordered_map<int32_t, std::string>& DataSourceDataDestTypeMap();
// Strategy -> name ("FORCE_OVERWRITE", ...).
const std::unordered_map<int32_t, std::string>& StrategyTypeMap();

// Source type of a provider name in any letter case; 0 for a name not in the table.
int32_t SrcTypeOfProvider(const std::string& provider);
// Applies the local-disk destination rule: with a destination endpoint of exactly
// FILESYSTEM (any case), 13 becomes 15 and 8 becomes 14.
int32_t SrcTypeForDestination(int32_t src_type, const std::string& dst_endpoint);

}  // namespace tidemark::dispatch
