#pragma once
// The source over an Alibaba OSS object, source type 2. An archived object without a restored
// copy is asked to be restored and the task is sent back to the task service to come again.
// Thread safety: immutable after construction; the OSS bucket handle is thread-safe.
#include <cstdint>
#include <memory>
#include <string>

#include "providers/oss/oss_client.h"
#include "sources/client_maps.h"
#include "sources/data_source.h"

namespace tidemark::sources {

class OssDataSource : public DataSource {
 public:
  OssDataSource(uint32_t logID, std::shared_ptr<providers::oss::OssBucket> bucket, dispatch::TaskInfo taskInfo,
                std::string lastModified, std::shared_ptr<PutObjectArgs> args)
      : logID_(logID),
        bucket_(std::move(bucket)),
        taskInfo_(std::move(taskInfo)),
        lastModified_(std::move(lastModified)),
        args_(std::move(args)) {}

  Result<kvo::Body> getBodyStream(const VexUploadInfo& info) override;
  std::string getLastModified() override { return lastModified_; }
  std::pair<std::string, std::shared_ptr<PutObjectArgs>> getMeta() override { return {taskInfo_.SrcStorageClass, args_}; }

  // With DstACL "SAME_AS_SOURCE": the object's canned ACL "public-read" or
  // "public-read-write" gives "public-read", any other "private".
  Status SetObjectACL();

 private:
  const uint32_t logID_;
  const std::shared_ptr<providers::oss::OssBucket> bucket_;
  const dispatch::TaskInfo taskInfo_;
  const std::string lastModified_;
  const std::shared_ptr<PutObjectArgs> args_;
};

// The cached OSS client for (ak, sk, endpoint), and the cached bucket handle over it for
// (ak, sk, endpoint, bucket); errors read "wrong source information, init error: %s".
Result<std::shared_ptr<providers::oss::OssClient>> getOssClient(const std::string& ak, const std::string& sk,
                                                               const std::string& endpoint,
                                                               ClientMaps& maps = DefaultClientMaps());
Result<std::shared_ptr<providers::oss::OssBucket>> getOssBucket(const std::string& ak, const std::string& sk,
                                                               const std::string& endpoint, const std::string& bucket,
                                                               ClientMaps& maps = DefaultClientMaps());

Result<DataSourcePtr> NewOssDataSource(dispatch::TaskInfo& taskInfo, uint32_t logID);

// What the header "X-Oss-Storage-Class" and "X-Oss-Restore" decide.
struct OssClassDecision {
  enum Kind { kClass, kFail, kRestore, kResend };
  Kind kind = kFail;
  std::string text;  // kClass: the destination class; kFail: the error text
};
OssClassDecision ossStorageClass(const std::string& headerClass, const std::string& restore, int64_t nowUnix);

// The text that makes the worker hand the task back to come again later (status 19).
std::string ossResendText(uint32_t logID);

}  // namespace tidemark::sources
