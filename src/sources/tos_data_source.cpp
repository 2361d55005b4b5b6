/*
 * Builds a source over a TOS object and reads its bytes. Creation makes a client over a cached
 * session, checks the bucket name, heads the object and lets its storage class decide whether to
 * go on, to request a restore or to have the task come again; the last two end in an error, so no
 * source exists for them. The put arguments are shared with the source, and the ACL step completes
 * them before the source is returned. Body reads are held to one byte beyond the expected length.
 */
#include "sources/content_claims.h"
#include "sources/tos_data_source.h"

#include <cctype>
#include <ctime>

#include "log/log.h"
#include "sources/provider_source.h"
#include "util/format.h"

namespace tidemark::sources {

// Decides from the head alone and sends nothing; NewTosDataSource acts on the step. Only ARCHIVE
// looks at the restore text, while ARCHIVE_FR maps to COLD whatever that text says. An empty or
// unlisted class is an error.
Result<TosClassDecision> tosStorageClass(const std::string& headClass, const std::string& restore, int64_t nowUnix) {
  using Step = TosClassDecision::Step;
  if (headClass == "STANDARD") return TosClassDecision{Step::Class, "STANDARD"};
  if (headClass == "IA") return TosClassDecision{Step::Class, "STANDARD_IA"};
  if (headClass == "ARCHIVE_FR") return TosClassDecision{Step::Class, "COLD"};
  if (headClass == "ARCHIVE") {
    // Has to come before the parse, which reports NoReadableCopy for empty text too: the object
    // would then get NoClass and its restore would never be requested.
    if (restore.empty()) return TosClassDecision{Step::Restore, ""};
    switch (ParseRestoreStatus(restore, nowUnix)) {
      case RestoreState::Readable: return TosClassDecision{Step::Class, "COLD"};
      case RestoreState::InProgress: return TosClassDecision{Step::Resend, ""};
      case RestoreState::NoReadableCopy: return TosClassDecision{Step::NoClass, ""};
    }
  }
  return util::Errorf("source storage class: %s not support", headClass);
}

// A public grant comes in two forms: a permission that is itself a canned ACL name, whoever the
// grantee is, or READ given to the AllUsers group. The first match decides, and
// "public-read-write" is narrowed to "public-read".
std::string tosCannedAcl(const std::vector<providers::tos::TosGrant>& grants) {
  for (const auto& g : grants) {
    if (g.Permission == "public-read" || g.Permission == "public-read-write") return "public-read";
    if (g.GranteeType == "Group" && g.Canned == "AllUsers" && g.Permission == "READ") return "public-read";
  }
  return "private";
}

Result<std::shared_ptr<providers::tos::TosClient>> getTosClient(const std::string& ak, const std::string& sk,
                                                                const std::string& region, const std::string& endpoint,
                                                                uint32_t logID, ClientMaps& maps) {
  using providers::tos::TosClient;
  using providers::tos::TosSession;
  // The endpoint is left out of the key because the session does not hold it: tasks with the same
  // keys and region share a session, and each call makes its own client for its endpoint.
  const ClientKey key{"tos", ak, sk, region};
  if (auto session = maps.Load<TosSession>(key)) {
    auto client = TosClient::New(session, endpoint);
    if (client.ok()) return client;
    // A failure over the cached session is only logged; the code below tries once more with a new
    // session, and an error there is returned.
    log::WorkerLogger().Warn("[logid:%d] get tos client from session err: %s", logID, client.error().text);
  }
  auto session = std::make_shared<TosSession>(TosSession{ak, sk, region, ProviderTransport(), nullptr});
  // Load and Store are separate steps, so two tasks that miss together each build a session and go
  // on with their own.
  maps.Store<TosSession>(key, session);
  auto client = TosClient::New(session, endpoint);
  if (!client.ok()) return util::Errorf("get tos client from session err: %s", client.error().text);
  return client;
}

Result<TosBucketHandle> getBucketHandle(std::shared_ptr<providers::tos::TosClient> client, const std::string& bucket) {
  // The length test comes first because front() and back() are undefined on an empty string. "ab"
  // fails on length, "-abc" on its first character.
  bool ok = bucket.size() >= 3 && bucket.size() <= 63 && bucket.front() != '-' && bucket.back() != '-';
  for (char c : bucket) {
    // Once false, ok stays false. The casts matter because islower and isdigit are undefined for
    // negative char values, which bytes above 127 can be. Dots and capitals are refused.
    ok = ok && (std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-');
  }
  if (!ok) return util::Errorf("invalid bucket name: %q", bucket);
  return TosBucketHandle{std::move(client), bucket};
}

Result<DataSourcePtr> NewTosDataSource(dispatch::TaskInfo& taskInfo, uint32_t logID) {
  auto& log = log::WorkerLogger();
  auto client = getTosClient(taskInfo.SrcAk, taskInfo.SrcSk, taskInfo.SrcRegion, taskInfo.SrcEndpoint, logID);
  if (!client.ok()) {
    log.Warn("[logid:%d] get tos client err: %s", logID, client.error().text);
    return client.error();
  }
  auto handle = getBucketHandle(*client, taskInfo.SrcBucketName);
  if (!handle.ok()) {
    log.Warn("[logid:%d] get bucket handle err: %s", logID, handle.error().text);
    return handle.error();
  }
  auto head = handle->client->HeadObject(handle->bucket, taskInfo.SrcObjectName);
  if (!head.ok()) {
    log.Warn("[logid:%d] tos head object: %s occur err: %s", logID, taskInfo.SrcObjectName, head.error().text);
    return head.error();
  }
  log.Debug("[logid:%d] head object success", logID);
  auto args = PutArgsFromHead(*head, logID);
  // A digest in a form that is not recognised becomes empty here, so it is not passed on to the
  // destination.
  args->ContentMD5 = NormalizeContentMD5(head->ContentMD5.value_or(""));
  auto decision = tosStorageClass(head->StorageClass, head->Restore, static_cast<int64_t>(std::time(nullptr)));
  if (!decision.ok()) return decision.error();
  switch (decision->step) {
    case TosClassDecision::Step::Restore:
      if (Status st = handle->client->RestoreObject(handle->bucket, taskInfo.SrcObjectName); !st.ok()) {
        log.Warn("[logid:%d] tos restore object error: %s", logID, st.error().text);
        return st.error();
      }
      // A restore request that succeeds still returns an error: the object cannot be read yet, so
      // the task has to come again.
      return util::Errorf("[logid:%d] tos restore task, resend to task service", logID);
    // A restore is already running, so the same text is returned without a second request.
    case TosClassDecision::Step::Resend:
      return util::Errorf("[logid:%d] tos restore task, resend to task service", logID);
    case TosClassDecision::Step::Class:
      if (head->StorageClass == "ARCHIVE") log.Trace("[logid:%d] change storage class to cold", logID);
      args->StorageClass = decision->cls;
      break;
    // Nothing is assigned, so args->StorageClass keeps the value PutArgsFromHead left in it.
    case TosClassDecision::Step::NoClass:
      // The copy has expired: whether the object can still be read is left to the reads.
      break;
  }
  // The handle is moved into the source and must not be used below this line; the restore request
  // above needs it before that.
  auto src = std::make_shared<TosDataSource>(logID, std::move(*handle), taskInfo, LastModifiedFromHead(*head), args);
  src->setContentClaims(ClaimsFromHead(*head));
  if (Status st = src->setObjectACL(); !st.ok()) return util::Errorf("set object acl err: %s", st.error().text);
  return DataSourcePtr(src);
}

// Writes into the arguments that getMeta hands out, so it must run before the source is shared.
// Without "SAME_AS_SOURCE" no request is made and CannedAcl stays untouched.
Status TosDataSource::setObjectACL() {
  if (taskInfo_.DstACL != "SAME_AS_SOURCE") return Ok();
  auto& log = log::WorkerLogger();
  log.Debug("[logid:%d] start to get object %s acl", logID_, taskInfo_.SrcObjectName);
  auto acl = handle_.client->GetObjectAcl(handle_.bucket, taskInfo_.SrcObjectName);
  if (!acl.ok()) return acl.error();
  const std::string result = tosCannedAcl(acl->Grants);
  log.Trace("[logid:%d] object %s acl is %s", logID_, taskInfo_.SrcObjectName, result);
  args_->CannedAcl = result;
  return Ok();
}

Result<kvo::Body> TosDataSource::getBodyStream(const VexUploadInfo& info) {
  auto resp = handle_.client->GetObject(handle_.bucket, taskInfo_.SrcObjectName, info.uploadID.empty() ? "" : RangeHeader(info));
  if (!resp.ok()) return util::Errorf("get source object body error: %s", resp.error().text);
  // One byte beyond the expected length is read, so that a longer answer (a range answered
  // with the whole object) fails the size check instead of passing cut short.
  LimitedReader limited(resp->Body(), (info.contentLength > 0 ? info.contentLength : 0) + 1);
  // With 10 bytes expected, up to 11 are read: 11 fails the check and 10 passes. The limit of -1
  // and the absent reported length select the path that fills one buffer of exactly contentLength
  // and only counts the extra byte. The reader refers to the body inside resp, which therefore has
  // to live until this call returns.
  return ReadBodyStream(limited, info.contentLength, -1, std::nullopt);
}

}  // namespace tidemark::sources
