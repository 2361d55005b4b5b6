/*
 * Turns a task on a VEX object into a data source, and later reads the object's body for the
 * upload. Both constructors go through buildVexSource, which takes a client, heads the object,
 * fills the upload arguments, settles the storage class and then the ACL, stopping at the first
 * error. The argument object is shared with the source, so what SetObjectACL writes there is what
 * getMeta returns.
 */
#include "sources/user_meta.h"
#include "sources/vex_data_source.h"

#include <algorithm>
#include <ctime>

#include "log/log.h"
#include "sources/content_claims.h"
#include "sources/vex_clients.h"
#include "util/format.h"

namespace tidemark::sources {

// The MAZ_ classes fold into their plain counterparts, so "MAZ_STANDARD_IA" gives "STANDARD_IA",
// and an empty class counts as STANDARD. ARCHIVE is kept only if its restored copy is readable at
// nowUnix. An unknown class is refused rather than given a default.
Result<std::string> vexStorageClass(const std::string& srcClass, const std::string& restore, int64_t nowUnix) {
  if (srcClass.empty() || srcClass == "STANDARD" || srcClass == "MAZ_STANDARD") return std::string("STANDARD");
  if (srcClass == "STANDARD_IA" || srcClass == "MAZ_STANDARD_IA") return std::string("STANDARD_IA");
  if (srcClass == "COLD") return std::string("COLD");
  if (srcClass == "ARCHIVE") {
    if (ParseRestoreStatus(restore, nowUnix) == RestoreState::Readable) return std::string("ARCHIVE");
    return util::Errorf("source storage class: %s not allow download, it must be retrieved after thawing", srcClass);
  }
  return util::Errorf("source storage class: %s not support", srcClass);
}

namespace {

// The steps both VEX sources share; only the client and the size write-back differ.
Result<DataSourcePtr> buildVexSource(dispatch::TaskInfo& taskInfo, uint32_t logID,
                                     const Result<std::shared_ptr<kvo::vex::Client>>& client, bool writeBackSize) {
  // The client arrives as an unchecked Result so that a failure of either getter is logged and
  // returned in this one place.
  if (!client.ok()) {
    log::WorkerLogger().Warn("[logid:%d] get vex client error: %s", logID, client.error().text);
    return client.error();
  }
  auto meta = (*client)->GetObjectMeta(taskInfo.SrcBucketName, taskInfo.SrcObjectName);
  if (!meta.ok()) {
    log::WorkerLogger().Warn("[logid:%d] head object error: %s", logID, meta.error().text());
    return meta.error().ToError();
  }
  auto args = std::make_shared<PutObjectArgs>();
  args->CacheControl = meta->CacheControl;
  args->ContentDisposition = meta->ContentDisposition;
  args->ContentType = meta->ContentType;
  args->ContentMD5 = NormalizeContentMD5(meta->ContentMD5);
  args->ContentLength = meta->ContentLength;
  // This changes the caller's task at once, so the new size remains even if the storage class or
  // the ACL step fails afterwards.
  if (writeBackSize) taskInfo.ObjectSize = meta->ContentLength;
  for (const auto& [k, v] : meta->UserMeta) {
    if (k.rfind("X-Vex-Meta-", 0) == 0) log::WorkerLogger().Debug("[logid:%d] resource user meta %s: X-Vex-Meta-%s", logID, k, v);
  }
  CarryUserMeta(meta->UserMeta, *args, taskInfo.SrcObjectName, logID);
  // The class and restore status come from the head, and a refusal here ends the build before any
  // ACL request is made.
  auto cls = vexStorageClass(meta->StorageClass, meta->KvoRestore, static_cast<int64_t>(std::time(nullptr)));
  if (!cls.ok()) return cls.error();
  args->StorageClass = *cls;
  auto src = std::make_shared<VexDataSource>(logID, *client, taskInfo.SrcBucketName, taskInfo.SrcObjectName,
                                             taskInfo.SrcStorageClass, meta->LastModified, args);
  src->setContentClaims(ClaimsFromVexMeta(*meta));
  // This has to run before the source is handed out, because it still writes to the shared
  // arguments; afterwards the source no longer changes them.
  if (Status st = src->SetObjectACL(taskInfo.DstACL); !st.ok()) {
    return util::Errorf("set object acl error: %s", st.error().text);
  }
  return DataSourcePtr(src);
}

}  // namespace

Result<DataSourcePtr> NewVexDataSource(dispatch::TaskInfo& taskInfo, uint32_t logID) {
  return buildVexSource(taskInfo, logID,
                        getVexClient(taskInfo.SrcAk, taskInfo.SrcSk, taskInfo.SrcEndpoint, taskInfo.SrcBucketName), true);
}

Result<DataSourcePtr> NewVexShareDataSource(dispatch::TaskInfo& taskInfo, uint32_t logID) {
  return buildVexSource(taskInfo, logID,
                        getVexShareClient(taskInfo.SrcAk, taskInfo.SrcSk, taskInfo.SrcStsToken, taskInfo.SrcEndpoint), false);
}

Status VexDataSource::SetObjectACL(const std::string& dstACL) {
  if (dstACL != "SAME_AS_SOURCE") return Ok();
  // "private" is the starting value, and only a matching grant below raises it.
  args_->CannedAcl = "private";
  auto acl = client_->GetObjectAcl(bucket_, object_);
  if (!acl.ok()) {
    const std::string text = acl.error().text();
    // The case is recognised by a substring of the error text, so a change in that wording would
    // make the whole build fail for such objects.
    if (text.find("ObjectAclNotExists") != std::string::npos) {
      args_->CannedAcl.clear();
      return Ok();
    }
    log::WorkerLogger().Error("[logid:%d] get object: %s err: %s", logID_, object_, text);
    return Error(text);
  }
  for (const auto& grant : acl->AccessControlList) {
    // A grant counts when "*" is its sole grantee and READ is among its permissions. Nothing sets
    // the value back, so the order of grants does not matter.
    if (grant.Grantee.size() == 1 && grant.Grantee[0].Id == "*" &&
        std::find(grant.Permission.begin(), grant.Permission.end(), "READ") != grant.Permission.end()) {
      args_->CannedAcl = "public-read";
    }
  }
  return Ok();
}

Result<kvo::Body> VexDataSource::getBodyStream(const VexUploadInfo& info) {
  std::vector<int64_t> ranges;
  // Without an uploadID the ranges stay empty and the stored bounds are ignored; with one, only
  // that range is requested.
  if (!info.uploadID.empty()) ranges = {info.rangeStart, info.rangeEnd};
  auto obj = client_->GetObject(bucket_, object_, ranges);
  if (!obj.ok()) return util::Errorf("get source object error: %s", obj.error().text());
  // A successful result may still hold no body, which must be caught before the dereference below.
  if (!obj->Body) return util::Errorf("get source object error: %s", "no body");
  return ReadBodyStream(*obj->Body, info.contentLength, info.contentLength, obj->ContentLength);
}

}  // namespace tidemark::sources
