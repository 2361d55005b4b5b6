/*
 * Prepares an object in Tencent Cloud COS as the source of a copy task. NewCosDataSource gets a
 * cached client, sends one HEAD request and derives from its headers the upload arguments, the
 * storage class and the content claims. SetObjectACL then adds the access setting if the task asks
 * for it. The body is fetched later, by getBodyStream, whole or in ranges.
 */
#include "sources/content_claims.h"
#include "sources/cos_data_source.h"

#include <cctype>
#include <ctime>

#include "log/log.h"
#include "sources/provider_source.h"
#include "util/format.h"

namespace tidemark::sources {
namespace {

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) return false;
  }
  return true;
}

}  // namespace

// Reduces COS classes to the names used for the upload: a missing header means STANDARD, and the
// MAZ_ forms fold into their plain ones. The match is exact, and a class not listed is an error.
Result<std::string> cosStorageClass(const std::string& headerClass, const std::string& restore, int64_t nowUnix) {
  if (headerClass.empty() || headerClass == "STANDARD" || headerClass == "MAZ_STANDARD") return std::string("STANDARD");
  if (headerClass == "STANDARD_IA" || headerClass == "MAZ_STANDARD_IA") return std::string("STANDARD_IA");
  if (headerClass == "ARCHIVE" || headerClass == "DEEP_ARCHIVE") {
    // Archived objects are readable only while a restored copy exists, so the restore header is
    // checked against the current time. Names shift by one step: ARCHIVE becomes COLD and
    // DEEP_ARCHIVE becomes ARCHIVE.
    if (ParseRestoreStatus(restore, nowUnix) == RestoreState::Readable) {
      return std::string(headerClass == "ARCHIVE" ? "COLD" : "ARCHIVE");
    }
    return util::Errorf("source storage class: %s not allow download, it must be retrieved after thawing", headerClass);
  }
  return util::Errorf("source storage class: %s not support", headerClass);
}

// Looks for a READ grant that names nobody. The same grant with an ID set gives "private", as do
// an empty list and any other permission.
std::string cosCannedAcl(const std::vector<providers::AclGrant>& grants) {
  for (const auto& g : grants) {
    if (g.ID.empty() && g.DisplayName.empty() && g.Permission == "READ") return "public-read";
  }
  return "private";
}

Result<std::shared_ptr<providers::cos::CosClient>> getCosClient(const std::string& ak, const std::string& sk,
                                                               const std::string& endpoint, ClientMaps& maps) {
  // Credentials and endpoint are all part of the key, so tasks share a client only when every
  // value matches. A failed build is not stored, and the next task tries again.
  const ClientKey key{"cos", ak, sk, endpoint};
  return maps.LoadOrBuild<providers::cos::CosClient>(key, [&]() -> Result<std::shared_ptr<providers::cos::CosClient>> {
    providers::cos::CosClientConfig cfg;
    cfg.secretId = ak;
    cfg.secretKey = sk;
    cfg.baseURL = endpoint;
    cfg.transport = ProviderTransport();
    auto client = providers::cos::CosClient::New(std::move(cfg));
    if (!client.ok()) return util::Errorf("parse source endpoint error: %s", client.error().text);
    // Turned into an error so that a null client is not put in the cache.
    if (!*client) return Error("wrong source information");
    return *client;
  });
}

Result<DataSourcePtr> NewCosDataSource(dispatch::TaskInfo& taskInfo, uint32_t logID) {
  auto& log = log::WorkerLogger();
  // Refused from the task's own data before a client is built or a request sent. The class in the
  // object's header is checked separately below.
  if (taskInfo.SrcStorageClass == "ARCHIVE" || taskInfo.SrcStorageClass == "DEEP_ARCHIVE") {
    return util::Errorf("no need head, source storage class: %s not support", taskInfo.SrcStorageClass);
  }
  auto client = getCosClient(taskInfo.SrcAk, taskInfo.SrcSk, taskInfo.SrcEndpoint);
  if (!client.ok()) {
    log.Warn("[logid:%d] get cos client error: %s", logID, client.error().text);
    return client.error();
  }
  auto head = (*client)->HeadObject(taskInfo.SrcObjectName);
  if (!head.ok()) {
    log.Warn("[logid:%d] head object error: %s", logID, head.error().text);
    return head.error();
  }
  const std::string lengthText = head->Header("Content-Length");
  // A missing or malformed length ends the task here, because the upload arguments need it.
  auto length = ParseDecimalInt64(lengthText);
  if (!length.ok()) {
    log.Warn("[logid:%d] parse Content-Length: %s error: %s", logID, lengthText, length.error().text);
    return length.error();
  }
  auto args = std::make_shared<PutObjectArgs>();
  args->CacheControl = head->Header("Cache-Control");
  args->ContentDisposition = head->Header("Content-Disposition");
  args->ContentType = head->Header("Content-Type");
  args->ContentLength = *length;
  // Only a task size of exactly 1 is replaced. taskInfo is a reference, so the caller sees the new
  // size.
  if (taskInfo.ObjectSize == 1) taskInfo.ObjectSize = *length;
  for (const auto& h : head->headers) {
    if (startsWithFold(h.name, "X-Cos-Meta-")) log.Debug("[logid:%d] resource user meta %s: X-Cos-Meta-%s", logID, h.name, h.value);
  }
  const std::string headerClass = head->Header("X-Cos-Storage-Class");
  log.Debug("[logid:%d] dest bucket storage class:%s", logID, taskInfo.DstBucketStorageClass);
  log.Debug("[logid:%d] src bucket storage class from header: %s", logID, headerClass);
  // Judged before the source is created, so an unsupported or unrestored object fails without any
  // body request.
  auto cls = cosStorageClass(headerClass, head->Header("X-Cos-Restore"), static_cast<int64_t>(std::time(nullptr)));
  if (!cls.ok()) return cls.error();
  args->StorageClass = *cls;
  auto src = std::make_shared<CosDataSource>(logID, *client, taskInfo, head->Header("Last-Modified"), args);
  src->setContentClaims(ClaimsFromHeaders([&](std::string_view n) { return head->Header(std::string(n)); }, "x-cos-"));
  // Runs on the finished source because it uses its client and upload arguments. A failed ACL
  // lookup fails the whole creation.
  if (Status st = src->SetObjectACL(); !st.ok()) return util::Errorf("set object acl error: %s", st.error().text);
  return DataSourcePtr(src);
}

Status CosDataSource::SetObjectACL() {
  // Any other setting costs no extra request and leaves CannedAcl untouched.
  if (taskInfo_.DstACL != "SAME_AS_SOURCE") return Ok();
  auto& log = log::WorkerLogger();
  log.Info("[logid:%d] start find object %s acl", logID_, taskInfo_.SrcObjectName);
  auto grants = client_->GetObjectACL(taskInfo_.SrcObjectName);
  if (!grants.ok()) return grants.error();
  const std::string acl = cosCannedAcl(*grants);
  log.Info("object %s acl: %s", taskInfo_.SrcObjectName, acl);
  args_->CannedAcl = acl;
  return Ok();
}

Result<kvo::Body> CosDataSource::getBodyStream(const VexUploadInfo& info) {
  // Without an upload ID the object goes up in one piece, so no range is sent; otherwise only the
  // range of this part is requested.
  return ReadProviderBody(client_->GetObject(taskInfo_.SrcObjectName, info.uploadID.empty() ? "" : RangeHeader(info)), info);
}

}  // namespace tidemark::sources
