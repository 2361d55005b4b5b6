#pragma once
// The source over an Amazon S3 (or S3-compatible) object, source type 6.
// Thread safety: immutable after construction; the S3 client is thread-safe.
#include <cstdint>
#include <memory>
#include <string>

#include "providers/s3/s3_client.h"
#include "sources/client_maps.h"
#include "sources/data_source.h"

namespace tidemark::sources {

class S3DataSource : public DataSource {
 public:
  S3DataSource(uint32_t logID, std::shared_ptr<providers::s3::S3Client> svc, std::string bucketName,
               std::string objectName, std::string dstACL, std::string srcStorageClass, std::string lastModified,
               std::shared_ptr<PutObjectArgs> args)
      : logID_(logID),
        svc_(std::move(svc)),
        bucketName_(std::move(bucketName)),
        objectName_(std::move(objectName)),
        dstACL_(std::move(dstACL)),
        srcStorageClass_(std::move(srcStorageClass)),
        lastModified_(std::move(lastModified)),
        args_(std::move(args)) {}

  Result<kvo::Body> getBodyStream(const VexUploadInfo& info) override;
  std::string getLastModified() override { return lastModified_; }
  std::pair<std::string, std::shared_ptr<PutObjectArgs>> getMeta() override { return {srcStorageClass_, args_}; }

  // With dstACL "SAME_AS_SOURCE": "public-read" when the all-users group may read the
  // object, else "private".
  Status setObjectACL();

 private:
  const uint32_t logID_;
  const std::shared_ptr<providers::s3::S3Client> svc_;
  const std::string bucketName_;
  const std::string objectName_;
  const std::string dstACL_;
  const std::string srcStorageClass_;
  const std::string lastModified_;
  const std::shared_ptr<PutObjectArgs> args_;
};

// The cached S3 client for (ak, sk, region, endpoint) over the worker's shared transport.
Result<std::shared_ptr<providers::s3::S3Client>> getS3Client(const std::string& ak, const std::string& sk,
                                                             const std::string& region, const std::string& endpoint,
                                                             ClientMaps& maps = DefaultClientMaps());

Result<DataSourcePtr> NewS3DataSource(dispatch::TaskInfo& taskInfo, uint32_t logID);

// The destination class for an S3 head's class (empty when the head gave none); archived
// classes need a readable restored copy. Refusals name the task's class, blocks the head's.
Result<std::string> s3StorageClass(const std::string& headClass, const std::string& restore,
                                   const std::string& taskClass, int64_t nowUnix);

// "public-read" when some grant gives READ to the all-users group `allUsersURI`.
std::string cannedAclFromGroupGrants(const std::vector<providers::AclGrant>& grants, std::string_view allUsersURI);

}  // namespace tidemark::sources
