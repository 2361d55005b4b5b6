#pragma once
// The source over a Qiniu Kodo object, source type 4: read through a private download URL of
// the bucket's download domain (made once, valid 1800 s), sized and classed by the bucket
// manager's stat. The URL's deadline and token never reach an error text or a log line.
// Thread safety: immutable after construction; each read builds its own request.
#include <cstdint>
#include <memory>
#include <string>

#include "providers/kodo/kodo_client.h"
#include "sources/client_maps.h"
#include "sources/data_source.h"

namespace tidemark::sources {

// Kodo credentials (access key and secret key bytes).
struct KodoMac {
  std::string AccessKey;
  std::string SecretKey;
};

class KodoDataSource : public DataSource {
 public:
  KodoDataSource(uint32_t logID, std::string objectName, std::string lastModified, std::string privateAccessURL,
                 std::shared_ptr<PutObjectArgs> args, std::shared_ptr<net::SafeClient> client, std::string srcStorageClass)
      : logID_(logID),
        objectName_(std::move(objectName)),
        lastModified_(std::move(lastModified)),
        privateAccessURL_(std::move(privateAccessURL)),
        args_(std::move(args)),
        client_(std::move(client)),
        srcStorageClass_(std::move(srcStorageClass)) {}

  Result<kvo::Body> getBodyStream(const VexUploadInfo& info) override;
  std::string getLastModified() override { return lastModified_; }
  std::pair<std::string, std::shared_ptr<PutObjectArgs>> getMeta() override { return {srcStorageClass_, args_}; }

 private:
  const uint32_t logID_;
  const std::string objectName_;
  const std::string lastModified_;
  const std::string privateAccessURL_;
  const std::shared_ptr<PutObjectArgs> args_;
  const std::shared_ptr<net::SafeClient> client_;
  const std::string srcStorageClass_;
};

Result<std::shared_ptr<KodoMac>> getKodoClient(const std::string& ak, const std::string& sk,
                                               ClientMaps& maps = DefaultClientMaps());
Result<std::shared_ptr<providers::kodo::BucketManager>> getKodoBucketManager(const std::string& ak, const std::string& sk,
                                                                             const std::string& bucket,
                                                                             ClientMaps& maps = DefaultClientMaps());
// The private download URL of domain/key with a deadline 1800 s from now.
Result<std::string> getPrivateAccessURL(const KodoMac& mac, const std::string& domain, const std::string& key);

Result<DataSourcePtr> NewKodoDataSource(dispatch::TaskInfo& taskInfo, uint32_t logID);

// The destination class of a Kodo file type: 0..3, anything else refused.
Result<std::string> kodoStorageClass(int64_t fileType);
// `text` with every query of a private download URL (deadline and token) removed.
std::string WithoutURLQuery(std::string text);

}  // namespace tidemark::sources
