/*
 * Turns a task's numeric source type into a ready source, and supplies the HTTP plumbing those
 * sources are built on. newDataSource is the way in, and the constructors it picks call back into
 * the helpers here: the FDS client builder takes ProviderTransport, the plain URL source takes
 * sharedSafeClient. Both helpers look at the current settings on every call, so their answer
 * depends on whether start-up has stored them yet.
 */
#include "sources/cos_data_source.h"
#include "sources/data_source.h"
#include "sources/fds_data_source.h"
#include "sources/fs_data_source.h"
#include "sources/http_data_source.h"
#include "sources/ks3_data_source.h"
#include "sources/kodo_data_source.h"
#include "sources/obs_data_source.h"
#include "sources/oss_data_source.h"
#include "sources/s3_data_source.h"
#include "sources/tos_data_source.h"
#include "sources/vex_data_source.h"
#include "log/log.h"
#include "util/format.h"

namespace tidemark::sources {

// The fallback transport is not remembered: two calls without a shared transport give two separate
// pools.
std::shared_ptr<net::Transport> ProviderTransport() {
  const SourceSettings& s = CurrentSourceSettings();
  if (s.Transport) return s.Transport;
  return std::make_shared<net::Transport>(net::HttpClientOptions{}, net::CheckingDialer(s.IsCheckInternalIP, 10, s.Guard),
                                          s.Guard.resolve);
}

Result<std::shared_ptr<net::SafeClient>> sharedSafeClient(uint32_t logID) {
  // Copying the pointer gives the caller its own share in the client.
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
    case 1:
      return NewCosDataSource(taskInfo, logID);
    case 2:
      return NewOssDataSource(taskInfo, logID);
    case 3:
      return NewObsDataSource(taskInfo, logID);
    case 5:
      return NewFdsDataSource(taskInfo, logID);
    case 10:
      return NewTosDataSource(taskInfo, logID);
    default:
      // An unlisted type fails before any source is touched; type 99 gives "taskType: 99 not
      // suppost".
      return util::Errorf("taskType: %d not suppost", taskInfo.SrcType);
  }
}

}  // namespace tidemark::sources
