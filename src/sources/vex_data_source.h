#pragma once
// The source over a VEX object read with the task's own credentials (source types 8 and 14)
// or with share credentials (type 11).
// Thread safety: immutable after construction; the VEX client is thread-safe.
#include <cstdint>
#include <memory>
#include <string>

#include "kvo/vex_client.h"
#include "sources/data_source.h"

namespace tidemark::sources {

class VexDataSource : public DataSource {
 public:
  VexDataSource(uint32_t logID, std::shared_ptr<kvo::vex::Client> client, std::string bucket, std::string object,
                std::string srcStorageClass, std::string lastModified, std::shared_ptr<PutObjectArgs> args)
      : logID_(logID),
        client_(std::move(client)),
        bucket_(std::move(bucket)),
        object_(std::move(object)),
        srcStorageClass_(std::move(srcStorageClass)),
        lastModified_(std::move(lastModified)),
        args_(std::move(args)) {}

  Result<kvo::Body> getBodyStream(const VexUploadInfo& info) override;
  std::string getLastModified() override { return lastModified_; }
  std::pair<std::string, std::shared_ptr<PutObjectArgs>> getMeta() override { return {srcStorageClass_, args_}; }

  // With DstACL "SAME_AS_SOURCE": "public-read" when anonymous users may read the object,
  // "private" otherwise, empty when the object has no ACL of its own.
  Status SetObjectACL(const std::string& dstACL);

  const std::shared_ptr<kvo::vex::Client>& client() const { return client_; }

 private:
  const uint32_t logID_;
  const std::shared_ptr<kvo::vex::Client> client_;
  const std::string bucket_;
  const std::string object_;
  const std::string srcStorageClass_;
  const std::string lastModified_;
  const std::shared_ptr<PutObjectArgs> args_;
};

Result<DataSourcePtr> NewVexDataSource(dispatch::TaskInfo& taskInfo, uint32_t logID);
// The same over share (session) credentials SrcAk/SrcSk/SrcStsToken (source type 11); the
// task's ObjectSize is left as it came.
Result<DataSourcePtr> NewVexShareDataSource(dispatch::TaskInfo& taskInfo, uint32_t logID);

// The destination class for a VEX source class, or the refusal ("not support" / "not allow
// download") for archived objects without a readable restored copy.
Result<std::string> vexStorageClass(const std::string& srcClass, const std::string& restore, int64_t nowUnix);

}  // namespace tidemark::sources
