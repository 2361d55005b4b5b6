#pragma once
// The source over an object given by a URL (source type 9), fetched with the worker's shared
// safe HTTP client so that URLs named in tasks cannot reach internal addresses.
// Thread safety: immutable after construction; each read builds its own request.
#include <cstdint>
#include <memory>
#include <string>

#include "net/safe_client.h"
#include "sources/data_source.h"

namespace tidemark::sources {

class HTTPDataSource : public DataSource {
 public:
  HTTPDataSource(uint32_t logID, std::string objectName, std::string lastModified, std::string url,
                 std::shared_ptr<PutObjectArgs> args, std::shared_ptr<net::SafeClient> client)
      : logID_(logID),
        objectName_(std::move(objectName)),
        lastModified_(std::move(lastModified)),
        privateAccessURL_(std::move(url)),
        args_(std::move(args)),
        client_(std::move(client)) {}

  // Reads at most one byte more than expected: a longer answer (an error page, a server that
  // ignores Range) is refused by the size check without being held in memory whole.
  Result<kvo::Body> getBodyStream(const VexUploadInfo& info) override;
  std::string getLastModified() override { return lastModified_; }
  std::pair<std::string, std::shared_ptr<PutObjectArgs>> getMeta() override { return {"unknown", args_}; }

 private:
  const uint32_t logID_;
  const std::string objectName_;
  const std::string lastModified_;
  const std::string privateAccessURL_;
  const std::shared_ptr<PutObjectArgs> args_;
  const std::shared_ptr<net::SafeClient> client_;
};

// Sends one GET for SrcObjectURL, refuses 4xx/5xx answers, takes the content headers and
// length (written back into the task's ObjectSize; -1 when the server gives none) and closes
// the body unread. Uses SourceSettings::SafeHTTPClient.
Result<DataSourcePtr> NewHTTPDataSource(dispatch::TaskInfo& taskInfo, uint32_t logID);

}  // namespace tidemark::sources
