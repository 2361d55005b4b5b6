#pragma once
// The source over a Xiaomi Galaxy FDS object, source type 5. FDS objects have no storage
// classes to map and no ACL step: every copy is "STANDARD".
// Thread safety: immutable after construction; the FDS client is thread-safe.
#include <cstdint>
#include <memory>
#include <string>

#include "providers/fds/fds_client.h"
#include "sources/client_maps.h"
#include "sources/data_source.h"

namespace tidemark::sources {

class FdsDataSource : public DataSource {
 public:
  FdsDataSource(uint32_t logID, std::shared_ptr<providers::fds::FdsClient> client, std::string bucketName,
                std::string objectName, std::string lastModified, std::shared_ptr<PutObjectArgs> args)
      : logID_(logID),
        client_(std::move(client)),
        bucketName_(std::move(bucketName)),
        objectName_(std::move(objectName)),
        lastModified_(std::move(lastModified)),
        args_(std::move(args)) {}

  Result<kvo::Body> getBodyStream(const VexUploadInfo& info) override;
  std::string getLastModified() override { return lastModified_; }
  std::pair<std::string, std::shared_ptr<PutObjectArgs>> getMeta() override { return {"STANDARD", args_}; }

 private:
  const uint32_t logID_;
  const std::shared_ptr<providers::fds::FdsClient> client_;
  const std::string bucketName_;
  const std::string objectName_;
  const std::string lastModified_;
  const std::shared_ptr<PutObjectArgs> args_;
};

// The cached FDS client for (ak, sk, endpoint) over the worker's shared transport; shared by
// every bucket of that endpoint.
Result<std::shared_ptr<providers::fds::FdsClient>> getFdsClient(const std::string& ak, const std::string& sk,
                                                                const std::string& endpoint,
                                                                ClientMaps& maps = DefaultClientMaps());

Result<DataSourcePtr> NewFdsDataSource(dispatch::TaskInfo& taskInfo, uint32_t logID);

// The put arguments of an object's metadata: Cache-Control, Content-Type, Content-Md5 (as the
// destination wants it: base64, converted from hex, else dropped), the object's size, and the
// class "STANDARD". A size that is not a decimal number fails.
Result<std::shared_ptr<PutObjectArgs>> fdsPutArgs(const providers::fds::FdsMetadata& meta);

}  // namespace tidemark::sources
