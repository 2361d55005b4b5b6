#include <mutex>

#include "sources/data_source.h"
#include "sources/fs_data_source.h"
#include "sources/http_data_source.h"
#include "sources/ks3_data_source.h"
#include "sources/kodo_data_source.h"
#include "sources/s3_data_source.h"
#include "sources/vex_data_source.h"
#include "log/log.h"
#include "util/format.h"

namespace tidemark::sources {
namespace {

std::mutex gSettingsMu;
SourceSettings* gSettings = nullptr;  // process-wide, written at worker start-up

const char* sourceName(int32_t type) {
  static const char* kNames[] = {"",
                                 "MIGRATE_FROM_COS_TO_VEX",
                                 "MIGRATE_FROM_OSS_TO_VEX",
                                 "MIGRATE_FROM_OBS_TO_VEX",
                                 "MIGRATE_FROM_KODO_TO_VEX",
                                 "MIGRATE_FROM_FDS_TO_VEX",
                                 "MIGRATE_FROM_S3_TO_VEX",
                                 "MIGRATE_FROM_KS3_TO_VEX",
                                 "MIGRATE_FROM_VEX_TO_VEX",
                                 "MIGRATE_FROM_HTTP_TO_VEX",
                                 "MIGRATE_FROM_TOS_TO_VEX",
                                 "MIGRATE_FROM_VEXSHARE_TO_VEX",
                                 "MIGRATE_FROM_APAAS_TO_VEX",
                                 "MIGRATE_FROM_FILESYSTEM_TO_VEX",
                                 "MIGRATE_FROM_VEX_TO_FILESYSTEM",
                                 "MIGRATE_FROM_FILESYSTEM_TO_FILESYSTEM"};
  return type >= 1 && type <= 15 ? kNames[type] : "";
}

}  // namespace

const SourceSettings& CurrentSourceSettings() {
  std::lock_guard<std::mutex> lock(gSettingsMu);
  if (!gSettings) gSettings = new SourceSettings();
  return *gSettings;
}

kvo::BodyDigests SourceBodyDigests() {
  return CurrentSourceSettings().ContentProof ? kvo::BodyDigests::kMd5Crc64 : kvo::BodyDigests::kMd5;
}

void SetSourceSettings(SourceSettings settings) {
  std::lock_guard<std::mutex> lock(gSettingsMu);
  if (!gSettings) gSettings = new SourceSettings();
  *gSettings = std::move(settings);
}

std::shared_ptr<net::Transport> ProviderTransport() {
  const SourceSettings& s = CurrentSourceSettings();
  if (s.Transport) return s.Transport;
  return std::make_shared<net::Transport>(net::HttpClientOptions{}, net::CheckingDialer(s.IsCheckInternalIP, 10, s.Guard),
                                          s.Guard.resolve);
}

Result<std::shared_ptr<net::SafeClient>> sharedSafeClient(uint32_t logID) {
  std::shared_ptr<net::SafeClient> client = CurrentSourceSettings().SafeHTTPClient;
  if (client) return client;
  Error err("no safe http client");
  log::WorkerLogger().Warn("[logid:%d] new http request error: %s", logID, err.text);
  return err;
}

Result<DataSourcePtr> newDataSource(dispatch::TaskInfo& taskInfo, uint32_t logID) {
  switch (taskInfo.SrcType) {
    case 8:
    case 14:
      return NewVexDataSource(taskInfo, logID);
    case 11:
      return NewVexShareDataSource(taskInfo, logID);
    case 9:
      return NewHTTPDataSource(taskInfo, logID);
    case 12:
      return NewAPAASDataSource(taskInfo, logID);
    case 13:
    case 15:
      return NewFSDataSource(taskInfo, logID);
    case 6:
      return NewS3DataSource(taskInfo, logID);
    case 7:
      return NewKs3DataSource(taskInfo, logID);
    case 4:
      return NewKodoDataSource(taskInfo, logID);
    case 1: case 2: case 3: case 5: case 10:
      return util::Errorf("taskType: %d (%s) source is not supported yet", taskInfo.SrcType, sourceName(taskInfo.SrcType));
    default:
      return util::Errorf("taskType: %d not suppost", taskInfo.SrcType);
  }
}

}  // namespace tidemark::sources
