/*
 * Translates between the numeric codes of types.h and their names, and works out the source type
 * of a migration. A provider name is upper-cased and looked up in CloudType, which gives the type
 * for a VEX destination; SrcTypeForDestination then corrects that type when the destination is a
 * local disk. The tables are built on first use and do not change afterwards.
 */
#include "dispatch/types.h"

#include <cctype>

namespace tidemark::dispatch {

const std::unordered_map<MigrationErrorCodeType, std::string>& StatusCodeMap() {
  // A function-local static is initialised once, even when several threads make the first call
  // together, and is ready for callers that run during static initialisation. The returned
  // reference stays good until the program exits. The other tables here follow the same pattern.
  static const std::unordered_map<MigrationErrorCodeType, std::string> m = {
      {CODE_TASK_POOL_FULL, "CODE_TASK_POOL_FULL"},
      {CODE_INVALID_TASK_TYPE, "CODE_INVALID_TASK_TYPE"},
      {CODE_TASK_QUOTA_REACHED, "CODE_TASK_QUOTA_REACHED"},
      {CODE_INVALID_TASK_ID, "CODE_INVALID_TASK_ID"},
  };
  return m;
}

const std::unordered_map<int32_t, std::string>& AgentStatusMap() {
  static const std::unordered_map<int32_t, std::string> m = {
      {AGENT_STATUS_OK, "AGENT_STATUS_OK"},
      {AGENT_USER_NO_TASKS, "AGENT_USER_NO_TASKS"},
      {AGENT_TASK_NOT_EXISTS, "AGENT_TASK_NOT_EXISTS"},
      {AGENT_TOKEN_EXPIRE, "AGENT_TOKEN_EXPIRE"},
  };
  return m;
}

const std::unordered_map<std::string, int32_t>& CloudType() {
  // Keys must be upper case, since SrcTypeOfProvider upper-cases the name before its lookup. No
  // name leads to 14 or 15: those two come from SrcTypeForDestination.
  static const std::unordered_map<std::string, int32_t> m = {
      {"COS", MIGRATE_FROM_COS_TO_VEX},       {"OSS", MIGRATE_FROM_OSS_TO_VEX},
      {"OBS", MIGRATE_FROM_OBS_TO_VEX},       {"KODO", MIGRATE_FROM_KODO_TO_VEX},
      {"FDS", MIGRATE_FROM_FDS_TO_VEX},       {"S3", MIGRATE_FROM_S3_TO_VEX},
      {"KS3", MIGRATE_FROM_KS3_TO_VEX},       {"VEX", MIGRATE_FROM_VEX_TO_VEX},
      {"HTTP", MIGRATE_FROM_HTTP_TO_VEX},     {"TOS", MIGRATE_FROM_TOS_TO_VEX},
      {"VEXSHARE", MIGRATE_FROM_VEXSHARE_TO_VEX}, {"APAAS", MIGRATE_FROM_APAAS_TO_VEX},
      {"FILESYSTEM", MIGRATE_FROM_FILESYSTEM_TO_VEX},
  };
  return m;
}

const std::unordered_map<int32_t, std::string>& DataSourceDataDestTypeMap() {
  static const std::unordered_map<int32_t, std::string> m = {
      {MIGRATE_FROM_COS_TO_VEX, "MIGRATE_FROM_COS_TO_VEX"},
      {MIGRATE_FROM_OSS_TO_VEX, "MIGRATE_FROM_OSS_TO_VEX"},
      {MIGRATE_FROM_OBS_TO_VEX, "MIGRATE_FROM_OBS_TO_VEX"},
      {MIGRATE_FROM_KODO_TO_VEX, "MIGRATE_FROM_KODO_TO_VEX"},
      {MIGRATE_FROM_FDS_TO_VEX, "MIGRATE_FROM_FDS_TO_VEX"},
      {MIGRATE_FROM_S3_TO_VEX, "MIGRATE_FROM_S3_TO_VEX"},
      {MIGRATE_FROM_KS3_TO_VEX, "MIGRATE_FROM_KS3_TO_VEX"},
      {MIGRATE_FROM_VEX_TO_VEX, "MIGRATE_FROM_VEX_TO_VEX"},
      {MIGRATE_FROM_HTTP_TO_VEX, "MIGRATE_FROM_HTTP_TO_VEX"},
      {MIGRATE_FROM_TOS_TO_VEX, "MIGRATE_FROM_TOS_TO_VEX"},
      {MIGRATE_FROM_VEXSHARE_TO_VEX, "MIGRATE_FROM_VEXSHARE_TO_VEX"},
      {MIGRATE_FROM_APAAS_TO_VEX, "MIGRATE_FROM_APAAS_TO_VEX"},
      {MIGRATE_FROM_FILESYSTEM_TO_VEX, "MIGRATE_FROM_FILESYSTEM_TO_VEX"},
      {MIGRATE_FROM_VEX_TO_FILESYSTEM, "MIGRATE_FROM_VEX_TO_FILESYSTEM"},
      {MIGRATE_FROM_FILESYSTEM_TO_FILESYSTEM, "MIGRATE_FROM_FILESYSTEM_TO_FILESYSTEM"},
  };
  return m;
}

const std::unordered_map<int32_t, std::string>& StrategyTypeMap() {
  static const std::unordered_map<int32_t, std::string> m = {
      {FORCE_OVERWRITE, "FORCE_OVERWRITE"},
      {KEEP_DESTINATION, "KEEP_DESTINATION"},
      {KEEP_NEWER, "KEEP_NEWER"},
  };
  return m;
}

namespace {
std::string Upper(std::string s) {
  // The cast to unsigned char matters: std::toupper is undefined for negative values other than
  // EOF, which a plain char above 127 can be.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

int32_t SrcTypeOfProvider(const std::string& provider) {
  const auto& m = CloudType();
  auto it = m.find(Upper(provider));
  // "cos" is found as "COS" and gives 1. Nothing is trimmed, so " cos" gives 0, a value no source
  // type uses.
  return it == m.end() ? 0 : it->second;
}

int32_t SrcTypeForDestination(int32_t src_type, const std::string& dst_endpoint) {
  // The whole text has to match: "filesystem" does, "filesystem/data" does not. Types without a
  // local-disk form pass through, so 6 stays 6, and applying the rule twice is harmless because 14
  // and 15 are also returned as they are.
  if (Upper(dst_endpoint) != "FILESYSTEM") return src_type;
  if (src_type == MIGRATE_FROM_FILESYSTEM_TO_VEX) return MIGRATE_FROM_FILESYSTEM_TO_FILESYSTEM;
  if (src_type == MIGRATE_FROM_VEX_TO_VEX) return MIGRATE_FROM_VEX_TO_FILESYSTEM;
  return src_type;
}

}  // namespace tidemark::dispatch
