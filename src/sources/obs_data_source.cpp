/*
 * Opens an OBS object for copying and reads it whole or by range. Opening takes a cached client,
 * fetches the object's metadata and maps its class, and the source then keeps the OBS class name
 * while the put arguments get the mapped one. A cold object is accepted only when its restore
 * text, after a repair of the date, shows a readable copy.
 */
#include "sources/content_claims.h"
#include "sources/obs_data_source.h"

#include <ctime>
#include <vector>

#include "log/log.h"
#include "sources/provider_source.h"
#include "util/format.h"

namespace tidemark::sources {

// Splits at the quotes, so `ongoing-request="false", expiry-date="Wed, 7 Nov 2012 00:00:00 GMT"`
// gives five pieces with the date at index 3. Its 28 characters become 29 as "Wed, 07 Nov 2012
// 00:00:00 GMT". A text with one quoted value gives three pieces and is returned unchanged, as is
// a date with a two-digit day.
std::string obsRepairRestore(const std::string& restore) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t q = restore.find('"', start);
    // The rest after the last quote is pushed even when empty, so four quotes make five pieces.
    pieces.push_back(restore.substr(start, q == std::string::npos ? std::string::npos : q - start));
    if (q == std::string::npos) break;
    start = q + 1;
  }
  if (pieces.size() != 5 || pieces[3].size() != 28) return restore;
  pieces[3] = pieces[3].substr(0, 5) + "0" + pieces[3].substr(5);
  // Puts back the quotes that the split removed, so the added zero is the only difference.
  std::string out = pieces[0];
  for (size_t i = 1; i < pieces.size(); ++i) out += "\"" + pieces[i];
  return out;
}

Result<std::string> obsStorageClass(const std::string& metaClass, const std::string& restore, int64_t nowUnix) {
  // A missing class counts as standard; an unknown one is refused at the end.
  if (metaClass.empty() || metaClass == "STANDARD") return std::string("STANDARD");
  if (metaClass == "WARM") return std::string("STANDARD_IA");
  if (metaClass == "COLD") {
    if (ParseRestoreStatus(obsRepairRestore(restore), nowUnix) == RestoreState::Readable) return std::string("COLD");
    return util::Errorf("source storage class: %s not allow download, it must be retrieved after thawing", metaClass);
  }
  return util::Errorf("source storage class: %s not support", metaClass);
}

Result<std::shared_ptr<providers::obs::ObsClient>> getObsClient(const std::string& ak, const std::string& sk,
                                                               const std::string& endpoint, ClientMaps& maps) {
  const ClientKey key{"obs", ak, sk, endpoint};
  return maps.LoadOrBuild<providers::obs::ObsClient>(key, [&]() -> Result<std::shared_ptr<providers::obs::ObsClient>> {
    auto client = providers::obs::ObsClient::New({ak, sk, endpoint, ProviderTransport(), nullptr});
    if (!client.ok()) return util::Errorf("wrong source information, init error: %s", client.error().text);
    return *client;
  });
}

Result<DataSourcePtr> NewObsDataSource(dispatch::TaskInfo& taskInfo, uint32_t logID) {
  auto& log = log::WorkerLogger();
  auto client = getObsClient(taskInfo.SrcAk, taskInfo.SrcSk, taskInfo.SrcEndpoint);
  if (!client.ok()) {
    log.Warn("[logid:%d] get obs client error: %s", logID, client.error().text);
    return client.error();
  }
  auto meta = (*client)->GetObjectMetadata(taskInfo.SrcBucketName, taskInfo.SrcObjectName);
  if (!meta.ok()) {
    log.Warn("[logid:%d] get object meta data error: %s", logID, meta.error().text);
    return meta.error();
  }
  log.Debug("[logid:%d] head object success", logID);
  auto args = PutArgsFromHead(*meta, logID);
  auto cls = obsStorageClass(meta->StorageClass, meta->Restore, static_cast<int64_t>(std::time(nullptr)));
  if (!cls.ok()) return cls.error();
  args->StorageClass = *cls;
  // Gets the class as OBS named it: with none in the metadata, getMeta reports an empty string
  // while the put arguments say "STANDARD".
  auto src = std::make_shared<ObsDataSource>(logID, *client, taskInfo.SrcBucketName, taskInfo.SrcObjectName,
                                             meta->StorageClass, LastModifiedFromHead(*meta), args);
  src->setContentClaims(ClaimsFromHead(*meta));
  return DataSourcePtr(src);
}

Result<kvo::Body> ObsDataSource::getBodyStream(const VexUploadInfo& info) {
  auto resp = client_->GetObject(bucketName_, objectName_, info.uploadID.empty() ? "" : RangeHeader(info));
  if (!resp.ok()) return util::Errorf("get object error: %s", resp.error().text);
  // A negative length means the answer gave none, and the expected one stands in: -1 with 500
  // expected is passed on as 500.
  const int64_t reported = resp->contentLength >= 0 ? resp->contentLength : info.contentLength;
  return ReadBodyStream(resp->Body(), info.contentLength, info.contentLength, reported);
}

}  // namespace tidemark::sources
