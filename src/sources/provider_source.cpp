#include "sources/provider_source.h"

#include "log/log.h"
#include "util/format.h"
#include "util/http_date.h"

namespace tidemark::sources {

std::shared_ptr<PutObjectArgs> PutArgsFromHead(const providers::ObjectHead& head, uint32_t logID) {
  auto args = std::make_shared<PutObjectArgs>();
  if (head.CacheControl) args->CacheControl = *head.CacheControl;
  if (head.ContentDisposition) args->ContentDisposition = *head.ContentDisposition;
  if (head.ContentType) args->ContentType = *head.ContentType;
  args->ContentLength = head.ContentLength.value_or(-1);
  for (const auto& [k, v] : head.Metadata) log::WorkerLogger().Debug("[logid:%d] resource user meta %s: %s", logID, k, v);
  return args;
}

std::string LastModifiedFromHead(const providers::ObjectHead& head) {
  return head.LastModified ? util::FormatGMT(*head.LastModified) : "";
}

Result<kvo::Body> ReadProviderBody(Result<net::HttpResponse> resp, const VexUploadInfo& info) {
  if (!resp.ok()) return util::Errorf("get source object error: %s", resp.error().text);
  const int64_t reported = resp->contentLength >= 0 ? resp->contentLength : info.contentLength;
  return ReadBodyStream(resp->Body(), info.contentLength, info.contentLength, reported);
}

}  // namespace tidemark::sources
