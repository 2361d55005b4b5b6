#pragma once
// The source over a Kingsoft KS3 object, source type 7.
// Thread safety: immutable after construction; the KS3 client is thread-safe.
#include <cstdint>
#include <memory>
#include <string>

#include "providers/ks3/ks3_client.h"
#include "sources/client_maps.h"
#include "sources/data_source.h"

namespace tidemark::sources {

class Ks3DataSource : public DataSource {
 public:
  Ks3DataSource(uint32_t logID, std::shared_ptr<providers::ks3::Ks3Client> client, dispatch::TaskInfo taskInfo,
                std::string lastModified, std::shared_ptr<PutObjectArgs> args)
      : logID_(logID),
        client_(std::move(client)),
        taskInfo_(std::move(taskInfo)),
        lastModified_(std::move(lastModified)),
        args_(std::move(args)) {}

  Result<kvo::Body> getBodyStream(const VexUploadInfo& info) override;
  std::string getLastModified() override { return lastModified_; }
  std::pair<std::string, std::shared_ptr<PutObjectArgs>> getMeta() override { return {taskInfo_.SrcStorageClass, args_}; }

  // With DstACL "SAME_AS_SOURCE": reads the object ACL by a hand-built request and sets
  // "public-read" for an anonymous READ grant, else "private".
  Status setObjectACL();

  // The signature of that request (resource "/BUCKET/FORM-ESCAPED-KEY?acl").
  static Result<std::string> ks3SignForGetACL(const std::string& sk, const std::string& bucket, const std::string& object,
                                              const std::string& date);

 private:
  const uint32_t logID_;
  const std::shared_ptr<providers::ks3::Ks3Client> client_;
  const dispatch::TaskInfo taskInfo_;
  const std::string lastModified_;
  const std::shared_ptr<PutObjectArgs> args_;
};

Result<std::shared_ptr<providers::ks3::Ks3Client>> getKs3Client(const std::string& ak, const std::string& sk,
                                                               const std::string& endpoint,
                                                               ClientMaps& maps = DefaultClientMaps());

Result<DataSourcePtr> NewKs3DataSource(dispatch::TaskInfo& taskInfo, uint32_t logID);

// The destination class for the task's KS3 class; "ARCHIVE" needs a readable restored copy.
Result<std::string> ks3StorageClass(const std::string& taskClass, const std::string& restore, int64_t nowUnix);

}  // namespace tidemark::sources
