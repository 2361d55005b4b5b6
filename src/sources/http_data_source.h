#pragma once
// The sources over an object given by a URL: type 9 fetched with the worker's shared safe
// HTTP client (URLs named in tasks cannot reach internal addresses), and the APAAS type 12.
// Thread safety: immutable after construction; each read builds its own request.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/safe_client.h"
#include "sources/data_source.h"

namespace tidemark::sources {

// Sends one request: through the shared safe client (HTTP) or a default client (APAAS).
using HttpSender = std::function<Result<net::HttpResponse>(const net::HttpRequest&)>;

class HTTPDataSource : public DataSource {
 public:
  HTTPDataSource(uint32_t logID, std::string objectName, std::string lastModified, std::string url,
                 std::shared_ptr<PutObjectArgs> args, HttpSender send)
      : logID_(logID),
        objectName_(std::move(objectName)),
        lastModified_(std::move(lastModified)),
        privateAccessURL_(std::move(url)),
        args_(std::move(args)),
        send_(std::move(send)) {}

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
  const HttpSender send_;
};

// Sends one GET for SrcObjectURL, refuses 4xx/5xx answers, takes the content headers and
// length (written back into the task's ObjectSize; -1 when the server gives none) and closes
// the body unread. Uses SourceSettings::SafeHTTPClient.
Result<DataSourcePtr> NewHTTPDataSource(dispatch::TaskInfo& taskInfo, uint32_t logID);

// The APAAS source (type 12): as the URL source, but requests go through an HTTP client with
// default settings (no address check: the platform is reached as configured), only 404 is refused, the length comes from the
// "Content-Length" header (0 when absent) and the task's ObjectSize is left alone.
Result<DataSourcePtr> NewAPAASDataSource(dispatch::TaskInfo& taskInfo, uint32_t logID);

}  // namespace tidemark::sources
