#pragma once
// The source over a Tencent COS object, source type 1. The endpoint is the bucket's own host
// (the worker's task completion puts the bucket name in front of "cos").
// Thread safety: immutable after construction; the COS client is thread-safe.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "providers/cos/cos_client.h"
#include "sources/client_maps.h"
#include "sources/data_source.h"

namespace tidemark::sources {

class CosDataSource : public DataSource {
 public:
  CosDataSource(uint32_t logID, std::shared_ptr<providers::cos::CosClient> client, dispatch::TaskInfo taskInfo,
                std::string lastModified, std::shared_ptr<PutObjectArgs> args)
      : logID_(logID),
        client_(std::move(client)),
        taskInfo_(std::move(taskInfo)),
        lastModified_(std::move(lastModified)),
        args_(std::move(args)) {}

  Result<kvo::Body> getBodyStream(const VexUploadInfo& info) override;
  std::string getLastModified() override { return lastModified_; }
  std::pair<std::string, std::shared_ptr<PutObjectArgs>> getMeta() override { return {taskInfo_.SrcStorageClass, args_}; }

  // With DstACL "SAME_AS_SOURCE": "public-read" for a READ grant to a grantee without ID and
  // display name (the all-users group), else "private".
  Status SetObjectACL();

 private:
  const uint32_t logID_;
  const std::shared_ptr<providers::cos::CosClient> client_;
  const dispatch::TaskInfo taskInfo_;
  const std::string lastModified_;
  const std::shared_ptr<PutObjectArgs> args_;
};

// The cached COS client for (ak, sk, endpoint) over the worker's shared transport; the
// endpoint is the bucket's base URL.
Result<std::shared_ptr<providers::cos::CosClient>> getCosClient(const std::string& ak, const std::string& sk,
                                                               const std::string& endpoint,
                                                               ClientMaps& maps = DefaultClientMaps());

// Refuses a task whose listed class is archived before any request; otherwise heads the
// object. A task listed with ObjectSize 1 takes the head's length as its size.
Result<DataSourcePtr> NewCosDataSource(dispatch::TaskInfo& taskInfo, uint32_t logID);

// The destination class for the header "X-Cos-Storage-Class" (empty when absent); archived
// classes need a readable restored copy.
Result<std::string> cosStorageClass(const std::string& headerClass, const std::string& restore, int64_t nowUnix);

// The COS reduction of an object ACL: the first READ grant to a grantee with empty ID and
// display name gives "public-read"; otherwise "private".
std::string cosCannedAcl(const std::vector<providers::AclGrant>& grants);

}  // namespace tidemark::sources
