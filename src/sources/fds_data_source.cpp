/*
 * Copies an FDS object by asking for its metadata once and then fetching bytes on demand.
 * NewFdsDataSource gets a cached client, turns the metadata into put arguments and digest claims,
 * and keeps both in the source. Each later getBodyStream call sends its own GET through the same
 * client and checks the answer against the length the caller expects.
 */
#include "sources/content_claims.h"
#include "sources/fds_data_source.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "log/log.h"
#include "util/format.h"

namespace tidemark::sources {
namespace {

// Accepts a whole text as one decimal number, sign allowed. strtoll alone would take " 12" by
// skipping the space and "12a" by stopping at the letter; the checks below refuse both.
Result<int64_t> parseInt64(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  long long v = text.empty() ? 0 : std::strtoll(begin, &end, 10);
  // The empty test comes first because end is still null for an empty text and must not be
  // dereferenced.
  if (text.empty() || *end != '\0' || std::isspace(static_cast<unsigned char>(text.front()))) {
    return util::Errorf("strconv.ParseInt: parsing %q: invalid syntax", text);
  }
  // strtoll reports overflow only through errno, hence the reset above. "9223372036854775808", one
  // past the largest value, ends here.
  if (errno == ERANGE) return util::Errorf("strconv.ParseInt: parsing %q: value out of range", text);
  return static_cast<int64_t>(v);
}

}  // namespace

Result<std::shared_ptr<PutObjectArgs>> fdsPutArgs(const providers::fds::FdsMetadata& meta) {
  // A missing length becomes an empty text, which fails to parse, so an object without a stated
  // size is refused. The other headers are optional and default to empty.
  auto length = parseInt64(meta.ContentLengthText().value_or(""));
  if (!length.ok()) return length.error();
  auto args = std::make_shared<PutObjectArgs>();
  args->CacheControl = meta.Get("Cache-Control").value_or("");
  args->ContentType = meta.Get("Content-Type").value_or("");
  args->ContentMD5 = NormalizeContentMD5(meta.Get("Content-Md5").value_or(""));
  args->ContentLength = *length;
  args->StorageClass = "STANDARD";
  return args;
}

Result<std::shared_ptr<providers::fds::FdsClient>> getFdsClient(const std::string& ak, const std::string& sk,
                                                                const std::string& endpoint, ClientMaps& maps) {
  // The provider name is part of the key, so equal credentials and endpoint under another
  // provider's name give a different key.
  const ClientKey key{"fds", ak, sk, endpoint};
  return maps.LoadOrBuild<providers::fds::FdsClient>(key, [&]() -> Result<std::shared_ptr<providers::fds::FdsClient>> {
    auto client = providers::fds::FdsClient::New({ak, sk, endpoint, ProviderTransport(), nullptr});
    if (!client.ok()) return util::Errorf("wrong source information, init error: %s", client.error().text);
    return *client;
  });
}

Result<DataSourcePtr> NewFdsDataSource(dispatch::TaskInfo& taskInfo, uint32_t logID) {
  auto& log = log::WorkerLogger();
  auto client = getFdsClient(taskInfo.SrcAk, taskInfo.SrcSk, taskInfo.SrcEndpoint);
  if (!client.ok()) {
    log.Warn("[logid:%d] get fds client error: %s", logID, client.error().text);
    return client.error();
  }
  auto meta = (*client)->GetObjectMetadata(taskInfo.SrcBucketName, taskInfo.SrcObjectName);
  if (!meta.ok()) {
    log.Warn("[logid:%d] get object meta error: %s", logID, meta.error().text);
    return meta.error();
  }
  log.Debug("[logid:%d] head object success", logID);
  auto args = fdsPutArgs(*meta);
  if (!args.ok()) {
    log.Warn("[logid:%d] parse Content-Length error: %s", logID, args.error().text);
    return args.error();
  }
  auto src = std::make_shared<FdsDataSource>(logID, *client, taskInfo.SrcBucketName, taskInfo.SrcObjectName,
                                             meta->Get("Last-Modified").value_or(""), *args);
  // FDS states its digest as Content-Md5 (hex); its entity tags are not relied on.
  src->setContentClaims(ClaimsFromHeaders(
      [&](std::string_view n) { return n == "Content-Md5" ? meta->Get(n).value_or("") : std::string(); }, "x-xiaomi-"));
  return DataSourcePtr(src);
}

Result<kvo::Body> FdsDataSource::getBodyStream(const VexUploadInfo& info) {
  // Only a part of a multipart upload, marked by its uploadID, asks for a range.
  auto resp = client_->GetObject(bucketName_, objectName_, info.uploadID.empty() ? "" : RangeHeader(info));
  if (!resp.ok()) return util::Errorf("get source object error: %s", resp.error().text);
  // One byte beyond the expected length is read, so that a longer answer (a range answered
  // with the whole object) fails the size check instead of passing cut short.
  LimitedReader limited(resp->Body(), (info.contentLength > 0 ? info.contentLength : 0) + 1);
  // With contentLength 100 the limit is 101, so a 500-byte answer yields 101 bytes and is refused.
  // For an expected length of 0 the limit is 1, enough to notice an object that is not empty.
  return ReadBodyStream(limited, info.contentLength, -1, std::nullopt);
}

}  // namespace tidemark::sources
