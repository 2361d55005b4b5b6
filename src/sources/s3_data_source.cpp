/*
 * Builds a source over an S3 object and serves its bytes. Creation takes a cached client, heads
 * the object, fills the put arguments from the head, maps the storage class and, when asked, looks
 * up the ACL; an error at one of these steps ends it without a source. The source and its creator
 * share one PutObjectArgs, so what the ACL step writes is what getMeta later hands out. Each body
 * request then goes through the shared provider read with its length check.
 */
#include "sources/s3_data_source.h"

#include <ctime>

#include "log/log.h"
#include "sources/content_claims.h"
#include "sources/provider_source.h"
#include "sources/user_meta.h"
#include "util/format.h"
#include "util/http_date.h"

namespace tidemark::sources {

// An archived object passes only while its restored copy is unexpired at nowUnix: GLACIER then
// becomes COLD and DEEP_ARCHIVE becomes ARCHIVE. A restore still in progress is refused just like
// a missing one, as no restore is requested here. Classes not listed, such as GLACIER_IR, end in
// the "not support" error.
Result<std::string> s3StorageClass(const std::string& headClass, const std::string& restore,
                                   const std::string& taskClass, int64_t nowUnix) {
  if (headClass.empty() || headClass == "REDUCED_REDUNDANCY" || headClass == "INTELLIGENT_TIERING") {
    return std::string("STANDARD");
  }
  if (headClass == "STANDARD_IA" || headClass == "ONEZONE_IA") return std::string("STANDARD_IA");
  if (headClass == "GLACIER" || headClass == "DEEP_ARCHIVE") {
    if (ParseRestoreStatus(restore, nowUnix) == RestoreState::Readable) {
      return std::string(headClass == "GLACIER" ? "COLD" : "ARCHIVE");
    }
    return util::Errorf("source storage class: %s not allow download, it must be retrieved after thawing", headClass);
  }
  return util::Errorf("source storage class: %s not support", taskClass);
}

// Only an exact READ grant to the group counts; a WRITE grant alone leaves the result "private",
// as does an empty list.
std::string cannedAclFromGroupGrants(const std::vector<providers::AclGrant>& grants, std::string_view allUsersURI) {
  for (const auto& g : grants) {
    if (g.GranteeType == "Group" && g.URI == allUsersURI && g.Permission == "READ") return "public-read";
  }
  return "private";
}

Result<std::shared_ptr<providers::s3::S3Client>> getS3Client(const std::string& ak, const std::string& sk,
                                                             const std::string& region, const std::string& endpoint,
                                                             ClientMaps& maps) {
  // The client is configured with region and endpoint, so both belong to the key: tasks that
  // differ in either must not share a client.
  const ClientKey key{"s3", ak, sk, region, endpoint};
  return maps.LoadOrBuild<providers::s3::S3Client>(key, [&]() -> Result<std::shared_ptr<providers::s3::S3Client>> {
    providers::s3::S3ClientConfig cfg;
    cfg.accessKey = ak;
    cfg.secretKey = sk;
    cfg.region = region;
    cfg.endpoint = endpoint;
    cfg.transport = ProviderTransport();
    auto client = providers::s3::S3Client::New(std::move(cfg));
    if (!client.ok()) return client.error();
    // Callers dereference the client after checking only ok(), so a null pointer has to become an
    // error here.
    if (!*client) return Error("wrong source information");
    return *client;
  });
}

Result<DataSourcePtr> NewS3DataSource(dispatch::TaskInfo& taskInfo, uint32_t logID) {
  auto& log = log::WorkerLogger();
  auto svc = getS3Client(taskInfo.SrcAk, taskInfo.SrcSk, taskInfo.SrcRegion, taskInfo.SrcEndpoint);
  if (!svc.ok()) {
    log.Warn("[logid:%d] get s3 client error: %s", logID, svc.error().text);
    return svc.error();
  }
  auto head = (*svc)->HeadObject(taskInfo.SrcBucketName, taskInfo.SrcObjectName);
  if (!head.ok()) {
    log.Warn("[logid:%d] head object error: %s", logID, head.error().text);
    return head.error();
  }
  log.Debug("[logid:%d] head object success", logID);
  auto args = PutArgsFromHead(*head, logID);
  // PutArgsFromHead only logs the user metadata; this call is given the entries together with the
  // arguments.
  CarryUserMeta(head->Metadata, *args, taskInfo.SrcObjectName, logID);
  auto cls = s3StorageClass(head->StorageClass, head->Restore, taskInfo.SrcStorageClass,
                            static_cast<int64_t>(std::time(nullptr)));
  if (!cls.ok()) return cls.error();
  args->StorageClass = *cls;
  // The source gets the head's own class while args holds the mapped one. For a readable GLACIER
  // object, getMeta returns "GLACIER" beside arguments that say COLD.
  auto src = std::make_shared<S3DataSource>(logID, *svc, taskInfo.SrcBucketName, taskInfo.SrcObjectName, taskInfo.DstACL,
                                            head->StorageClass, LastModifiedFromHead(*head), args);
  src->setContentClaims(ClaimsFromHead(*head));
  // Claims and ACL are set before the source is returned, since it counts as immutable once tasks
  // can use it.
  if (Status st = src->setObjectACL(); !st.ok()) return util::Errorf("set object acl error: %s", st.error().text);
  return DataSourcePtr(src);
}

// Any other dstACL_ sends no request and leaves CannedAcl as it was. The pointer args_ is const
// but the arguments behind it are not, which is what lets the result be written here.
Status S3DataSource::setObjectACL() {
  if (dstACL_ != "SAME_AS_SOURCE") return Ok();
  auto grants = svc_->GetObjectAcl(bucketName_, objectName_);
  if (!grants.ok()) return grants.error();
  args_->CannedAcl = cannedAclFromGroupGrants(*grants, providers::s3::kAllUsersURI);
  return Ok();
}

// An empty uploadID asks for the whole object. Otherwise the range is inclusive, so 0 to 9 needs
// info.contentLength 10 to pass the size check.
Result<kvo::Body> S3DataSource::getBodyStream(const VexUploadInfo& info) {
  return ReadProviderBody(svc_->GetObject(bucketName_, objectName_, info.uploadID.empty() ? "" : RangeHeader(info)), info);
}

}  // namespace tidemark::sources
