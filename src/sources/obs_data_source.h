#pragma once
// The source over a Huawei OBS object, source type 3. OBS has no ACL step.
// Thread safety: immutable after construction; the OBS client is thread-safe.
#include <cstdint>
#include <memory>
#include <string>

#include "providers/obs/obs_client.h"
#include "sources/client_maps.h"
#include "sources/data_source.h"

namespace tidemark::sources {

class ObsDataSource : public DataSource {
 public:
  ObsDataSource(uint32_t logID, std::shared_ptr<providers::obs::ObsClient> client, std::string bucketName,
                std::string objectName, std::string srcStorageClass, std::string lastModified,
                std::shared_ptr<PutObjectArgs> args)
      : logID_(logID),
        client_(std::move(client)),
        bucketName_(std::move(bucketName)),
        objectName_(std::move(objectName)),
        srcStorageClass_(std::move(srcStorageClass)),
        lastModified_(std::move(lastModified)),
        args_(std::move(args)) {}

  Result<kvo::Body> getBodyStream(const VexUploadInfo& info) override;
  std::string getLastModified() override { return lastModified_; }
  std::pair<std::string, std::shared_ptr<PutObjectArgs>> getMeta() override { return {srcStorageClass_, args_}; }

 private:
  const uint32_t logID_;
  const std::shared_ptr<providers::obs::ObsClient> client_;
  const std::string bucketName_;
  const std::string objectName_;
  const std::string srcStorageClass_;
  const std::string lastModified_;
  const std::shared_ptr<PutObjectArgs> args_;
};

// The cached OBS client for (ak, sk, endpoint); errors read "wrong source information, init
// error: %s".
Result<std::shared_ptr<providers::obs::ObsClient>> getObsClient(const std::string& ak, const std::string& sk,
                                                               const std::string& endpoint,
                                                               ClientMaps& maps = DefaultClientMaps());

Result<DataSourcePtr> NewObsDataSource(dispatch::TaskInfo& taskInfo, uint32_t logID);

// OBS writes a one-digit day in restore expiry dates ("Wed, 7 Nov 2012 00:00:00 GMT"): an
// expiry date of exactly 28 characters gets a "0" after its fifth character.
std::string obsRepairRestore(const std::string& restore);

// The destination class for the metadata's class; "COLD" needs a readable restored copy
// (after the date repair).
Result<std::string> obsStorageClass(const std::string& metaClass, const std::string& restore, int64_t nowUnix);

}  // namespace tidemark::sources
