/*
 * Opens an OSS object for copying and reads it whole or by range. The object's class and restore
 * headers decide whether opening goes on, starts a restore, waits for a running one or fails.
 * Starting and waiting both end in an error with the same resend text instead of a source. Only an
 * object that can be read now gets a source, its content claims and, as the last step, its ACL.
 */
#include "sources/content_claims.h"
#include "sources/oss_data_source.h"

#include <cctype>
#include <ctime>

#include "log/log.h"
#include "sources/provider_source.h"
#include "util/format.h"

namespace tidemark::sources {
namespace {

// The size check keeps the loop inside s. The casts are needed because tolower is undefined for
// negative char values.
bool hasPrefixIgnoringCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) return false;
  }
  return true;
}

}  // namespace

// Shared by the two outcomes that wait for a restore, so that a restore just started and one
// already running give the same text.
std::string ossResendText(uint32_t logID) { return util::Format("[logid:%d] oss restore task, resend to task service", logID); }

// Only decides and sends nothing; NewOssDataSource acts on the result. For "Archive", an empty
// restore text means that no restore was asked for, so one is to be started. A running restore
// gives kResend, and a readable copy gives the class "COLD". Class names are compared exactly, so
// a missing header ends in kFail.
OssClassDecision ossStorageClass(const std::string& headerClass, const std::string& restore, int64_t nowUnix) {
  if (headerClass == "Standard") return {OssClassDecision::kClass, "STANDARD"};
  if (headerClass == "IA") return {OssClassDecision::kClass, "STANDARD_IA"};
  if (headerClass == "Archive") {
    if (restore.empty()) return {OssClassDecision::kRestore, ""};
    switch (ParseRestoreStatus(restore, nowUnix)) {
      case RestoreState::Readable:
        return {OssClassDecision::kClass, "COLD"};
      case RestoreState::InProgress:
        return {OssClassDecision::kResend, ""};
      case RestoreState::NoReadableCopy:
        // Leaves the switch for the kFail result below: a restore text without a readable copy
        // does not start another restore.
        break;
    }
    return {OssClassDecision::kFail,
            util::Format("source storage class: %s not allow download, it must be retrieved after thawing", "ARCHIVE")};
  }
  return {OssClassDecision::kFail, util::Format("source storage class: %s not support", headerClass)};
}

Result<std::shared_ptr<providers::oss::OssClient>> getOssClient(const std::string& ak, const std::string& sk,
                                                               const std::string& endpoint, ClientMaps& maps) {
  const ClientKey key{"oss", ak, sk, endpoint};
  return maps.LoadOrBuild<providers::oss::OssClient>(key, [&]() -> Result<std::shared_ptr<providers::oss::OssClient>> {
    auto client = providers::oss::OssClient::New({endpoint, ak, sk, ProviderTransport(), nullptr});
    if (!client.ok()) return util::Errorf("wrong source information, init error: %s", client.error().text);
    return *client;
  });
}

Result<std::shared_ptr<providers::oss::OssBucket>> getOssBucket(const std::string& ak, const std::string& sk,
                                                               const std::string& endpoint, const std::string& bucket,
                                                               ClientMaps& maps) {
  // The bucket name is in the key because the handle is bound to it, while the client below is
  // cached without it.
  const ClientKey key{"ossbucket", ak, sk, endpoint, bucket};
  return maps.LoadOrBuild<providers::oss::OssBucket>(key, [&]() -> Result<std::shared_ptr<providers::oss::OssBucket>> {
    // Runs inside LoadOrBuild and calls it again on the same maps, for the client. LoadOrBuild
    // must therefore allow such a nested call; holding one plain lock around the builder would
    // deadlock.
    auto client = getOssClient(ak, sk, endpoint, maps);
    // Passed on unchanged, as getOssClient has already put its own prefix on the text.
    if (!client.ok()) return client.error();
    auto handle = providers::oss::OssBucket::New(*client, bucket);
    if (!handle.ok()) return util::Errorf("wrong source information, init error: %s", handle.error().text);
    return *handle;
  });
}

Result<DataSourcePtr> NewOssDataSource(dispatch::TaskInfo& taskInfo, uint32_t logID) {
  auto& log = log::WorkerLogger();
  auto bucket = getOssBucket(taskInfo.SrcAk, taskInfo.SrcSk, taskInfo.SrcEndpoint, taskInfo.SrcBucketName);
  if (!bucket.ok()) {
    log.Warn("[logid:%d] get oss bucket error: %s", logID, bucket.error().text);
    return bucket.error();
  }
  auto head = (*bucket)->GetObjectDetailedMeta(taskInfo.SrcObjectName);
  if (!head.ok()) {
    log.Warn("[logid:%d] oss get object error: %s", logID, head.error().text);
    return head.error();
  }
  log.Debug("[logid:%d] head object success", logID);
  // The length arrives as header text. One that does not parse stops the open, because the put
  // arguments need a number.
  auto length = ParseDecimalInt64(head->Header("Content-Length"));
  if (!length.ok()) {
    log.Warn("[logid:%d] get oss meta Content-Length error: %s", logID, length.error().text);
    return length.error();
  }
  auto args = std::make_shared<PutObjectArgs>();
  args->CacheControl = head->Header("Cache-Control");
  args->ContentDisposition = head->Header("Content-Disposition");
  args->ContentType = head->Header("Content-Type");
  // OSS gives base64 of the digest; anything else would make the destination refuse the copy.
  args->ContentMD5 = NormalizeContentMD5(head->Header("Content-Md5"));
  args->ContentLength = *length;
  // User metadata is only logged and not added to the put arguments.
  for (const auto& h : head->headers) {
    if (hasPrefixIgnoringCase(h.name, "X-Oss-Meta-")) log.Debug("[logid:%d] resource user meta %s: X-Oss-Meta-%s", logID, h.name, h.value);
  }
  OssClassDecision cls = ossStorageClass(head->Header("X-Oss-Storage-Class"), head->Header("X-Oss-Restore"),
                                         static_cast<int64_t>(std::time(nullptr)));
  // Only kClass goes on past this switch; the other kinds return an error.
  switch (cls.kind) {
    case OssClassDecision::kFail:
      return Error(cls.text);
    case OssClassDecision::kResend:
      return Error(ossResendText(logID));
    case OssClassDecision::kRestore: {
      // A successful call has only started the restore, so this still ends in the resend text. In
      // the test below, rfind from position 0 compared with 0 means "starts with".
      Status st = (*bucket)->RestoreObject(taskInfo.SrcObjectName);
      // A restore that another request already started is what the resend waits for.
      if (!st.ok() && !(st.error().kind == providers::kProviderServiceError &&
                        st.error().text.rfind("RestoreAlreadyInProgress:", 0) == 0)) {
        // Any other failure is returned as it is, without the resend text, since no restore is
        // known to be running.
        log.Warn("[logid:%d] oss restore object error: %s", logID, st.error().text);
        return st.error();
      }
      return Error(ossResendText(logID));
    }
    case OssClassDecision::kClass:
      // "COLD" can only come from an archived object with a readable copy, so this records the
      // change of class.
      if (cls.text == "COLD") log.Trace("[logid:%d] change storage class to cold", logID);
      args->StorageClass = cls.text;
      break;
  }
  auto src = std::make_shared<OssDataSource>(logID, *bucket, taskInfo, head->Header("Last-Modified"), args);
  // The lookup refers to the local head answer, so it may be used only during this call and must
  // not be stored with the claims.
  src->setContentClaims(ClaimsFromHeaders([&](std::string_view n) { return head->Header(std::string(n)); }, "x-oss-"));
  // Runs before the source is returned, as it still changes the put arguments. An ACL that cannot
  // be read fails the open, even though the object itself could be copied.
  if (Status st = src->SetObjectACL(); !st.ok()) return util::Errorf("set object acl error: %s", st.error().text);
  return DataSourcePtr(src);
}

// Does nothing unless the task asks for the source's ACL, so CannedAcl then keeps its earlier
// value.
Status OssDataSource::SetObjectACL() {
  if (taskInfo_.DstACL != "SAME_AS_SOURCE") return Ok();
  auto& log = log::WorkerLogger();
  log.Info("[logid:%d] start to get object %s acl", logID_, taskInfo_.SrcObjectName);
  auto canned = bucket_->GetObjectACL(taskInfo_.SrcObjectName);
  if (!canned.ok()) return canned.error();
  // Reduced to two values: "public-read-write" loses its write part, and anything not named here
  // becomes "private".
  const std::string acl = *canned == "public-read" || *canned == "public-read-write" ? "public-read" : "private";
  log.Trace("[logid:%d] object %s acl is %s", logID_, taskInfo_.SrcObjectName, acl);
  args_->CannedAcl = acl;
  return Ok();
}

Result<kvo::Body> OssDataSource::getBodyStream(const VexUploadInfo& info) {
  // An empty uploadID asks for the whole object, anything else for the range in info.
  auto resp = bucket_->GetObject(taskInfo_.SrcObjectName, info.uploadID.empty() ? "" : RangeHeader(info));
  if (!resp.ok()) return util::Errorf("get source object body error: %s", resp.error().text);
  // One byte beyond the expected length is read, so that a longer answer (a range answered
  // with the whole object) fails the size check instead of passing cut short.
  LimitedReader limited(resp->Body(), (info.contentLength > 0 ? info.contentLength : 0) + 1);
  // With 100 bytes expected, the limit is 101: a 5000-byte answer is cut at 101 and does not match
  // 100. For an expected length of zero or less the limit is one byte.
  return ReadBodyStream(limited, info.contentLength, -1, std::nullopt);
}

}  // namespace tidemark::sources
