#pragma once
// The source over a Volcengine TOS object, source type 10.
// Thread safety: immutable after construction; the TOS client is thread-safe.
#include <cstdint>
#include <memory>
#include <string>

#include "providers/tos/tos_client.h"
#include "sources/client_maps.h"
#include "sources/data_source.h"

namespace tidemark::sources {

// A client bound to one bucket.
struct TosBucketHandle {
  std::shared_ptr<providers::tos::TosClient> client;
  std::string bucket;
};

class TosDataSource : public DataSource {
 public:
  TosDataSource(uint32_t logID, TosBucketHandle handle, dispatch::TaskInfo taskInfo, std::string lastModified,
                std::shared_ptr<PutObjectArgs> args)
      : logID_(logID),
        handle_(std::move(handle)),
        taskInfo_(std::move(taskInfo)),
        lastModified_(std::move(lastModified)),
        args_(std::move(args)) {}

  Result<kvo::Body> getBodyStream(const VexUploadInfo& info) override;
  std::string getLastModified() override { return lastModified_; }
  std::pair<std::string, std::shared_ptr<PutObjectArgs>> getMeta() override { return {taskInfo_.SrcStorageClass, args_}; }

  // With DstACL "SAME_AS_SOURCE": "public-read" when anonymous users may read the object
  // (tosCannedAcl), else "private".
  Status setObjectACL();

 private:
  const uint32_t logID_;
  const TosBucketHandle handle_;
  const dispatch::TaskInfo taskInfo_;
  const std::string lastModified_;
  const std::shared_ptr<PutObjectArgs> args_;
};

// The session cached under (ak, sk, region) and a client derived from it for the endpoint.
// A cached session that cannot serve the endpoint is logged and replaced.
Result<std::shared_ptr<providers::tos::TosClient>> getTosClient(const std::string& ak, const std::string& sk,
                                                                const std::string& region, const std::string& endpoint,
                                                                uint32_t logID, ClientMaps& maps = DefaultClientMaps());

// The handle for a bucket whose name TOS accepts (3 to 63 lower-case letters, digits and
// hyphens, no hyphen at either end).
Result<TosBucketHandle> getBucketHandle(std::shared_ptr<providers::tos::TosClient> client, const std::string& bucket);

Result<DataSourcePtr> NewTosDataSource(dispatch::TaskInfo& taskInfo, uint32_t logID);

// What the head's storage class asks of the constructor.
struct TosClassDecision {
  enum class Step {
    Class,    // migrate with `cls`
    Restore,  // archived without restore status: ask for a restore, then resend
    Resend,   // a restore is in progress
    NoClass,  // archived, copy expired or status unreadable: build without a class
  };
  Step step = Step::Class;
  std::string cls;
};
// STANDARD, IA and ARCHIVE_FR map to STANDARD, STANDARD_IA and COLD; ARCHIVE follows its
// restore status (a readable copy gives COLD); anything else is refused with the head's class.
Result<TosClassDecision> tosStorageClass(const std::string& headClass, const std::string& restore, int64_t nowUnix);

// "public-read" for a grant whose permission text is a public canned ACL, or a READ grant to
// the AllUsers group (the form the service actually answers with); else "private".
std::string tosCannedAcl(const std::vector<providers::tos::TosGrant>& grants);

}  // namespace tidemark::sources
