/*
 * Opens a KS3 object for copying and serves its bytes whole or by range. Opening goes from a
 * cached client to a HEAD request, then to the class decision, the source object with its content
 * claims, and last the ACL lookup. An error at any of these steps means that no source is
 * returned. The ACL request is put together and signed here by hand, and the client only sends it.
 */
#include "sources/ks3_data_source.h"

#include <ctime>

#include "log/log.h"
#include "net/body_stream.h"
#include "providers/common/wire.h"
#include "sources/provider_source.h"
#include "sources/user_meta.h"
#include "util/crypto.h"
#include "util/format.h"
#include "util/http_date.h"

namespace tidemark::sources {
namespace {

// "02 Jan 2006 15:04:05 GMT": the RFC 1123 form without weekday and comma.
std::string aclDate(int64_t now) { return util::FormatGMT(now).substr(5); }

// This string is covered by the signature. The key goes through FormEscape here and in the request
// path of setObjectACL, so the two have to change together.
std::string aclResource(const std::string& bucket, const std::string& object) {
  return providers::ks3::EscapeEmptySegments("/" + bucket + "/" + providers::FormEscape(object)) + "?acl";
}

}  // namespace

// The class is the one named in the task, compared exactly, and an empty one is refused. An
// archived object with a readable restored copy is stored as "COLD" at the destination, not as
// "ARCHIVE". The time is a parameter, so the result depends on the arguments alone.
Result<std::string> ks3StorageClass(const std::string& taskClass, const std::string& restore, int64_t nowUnix) {
  if (taskClass == "STANDARD") return std::string("STANDARD");
  if (taskClass == "STANDARD_IA") return std::string("STANDARD_IA");
  if (taskClass == "ARCHIVE") {
    if (ParseRestoreStatus(restore, nowUnix) == RestoreState::Readable) return std::string("COLD");
    return util::Errorf("source storage class: %s not allow download, it must be retrieved after thawing", taskClass);
  }
  return util::Errorf("source storage class: %s not support", taskClass);
}

Result<std::shared_ptr<providers::ks3::Ks3Client>> getKs3Client(const std::string& ak, const std::string& sk,
                                                               const std::string& endpoint, ClientMaps& maps) {
  const std::string region = ks3EndpointToRegion(endpoint);
  const ClientKey key{"ks3", ak, sk, region, endpoint};
  return maps.LoadOrBuild<providers::ks3::Ks3Client>(key, [&]() -> Result<std::shared_ptr<providers::ks3::Ks3Client>> {
    auto client = providers::ks3::Ks3Client::New({ak, sk, region, endpoint, ProviderTransport(), nullptr});
    // A null client counts as a failure too. The cause is not passed on in the text.
    if (!client.ok() || !*client) return Error("wrong source information");
    return *client;
  });
}

Result<DataSourcePtr> NewKs3DataSource(dispatch::TaskInfo& taskInfo, uint32_t logID) {
  auto& log = log::WorkerLogger();
  auto client = getKs3Client(taskInfo.SrcAk, taskInfo.SrcSk, taskInfo.SrcEndpoint);
  if (!client.ok()) {
    log.Warn("[logid:%d] get ks3 client error: %s", logID, client.error().text);
    return client.error();
  }
  auto head = (*client)->HeadObject(taskInfo.SrcBucketName, taskInfo.SrcObjectName);
  if (!head.ok()) {
    log.Warn("[logid:%d] head object error: %s", logID, head.error().text);
    return head.error();
  }
  log.Debug("[logid:%d] head object success", logID);
  auto args = PutArgsFromHead(*head, logID);
  CarryUserMeta(head->Metadata, *args, taskInfo.SrcObjectName, logID);
  // Needs the HEAD answer first, because its Restore value decides whether an archived object can
  // be read at all.
  auto cls = ks3StorageClass(taskInfo.SrcStorageClass, head->Restore, static_cast<int64_t>(std::time(nullptr)));
  if (!cls.ok()) return cls.error();
  if (taskInfo.SrcStorageClass == "ARCHIVE") log.Trace("[logid:%d] ks3 change archive file to cold file", logID);
  args->StorageClass = *cls;
  // The source keeps its own copy of the task but shares args, so what setObjectACL writes there
  // is seen through getMeta.
  auto src = std::make_shared<Ks3DataSource>(logID, *client, taskInfo, LastModifiedFromHead(*head), args);
  src->setContentClaims(ClaimsFromHead(*head));
  // Must run before the source is handed out: it changes the shared put arguments, which reads and
  // getMeta later treat as fixed. A failed lookup fails the whole open.
  if (Status st = src->setObjectACL(); !st.ok()) return util::Errorf("set object acl error: %s", st.error().text);
  return DataSourcePtr(src);
}

// The signed text is the verb, two empty lines for Content-MD5 and Content-Type, the date and the
// resource. The 20-byte HMAC-SHA1 result becomes 28 base64 characters. The request must therefore
// carry neither of those two headers, and its Date must equal the date given here.
Result<std::string> Ks3DataSource::ks3SignForGetACL(const std::string& sk, const std::string& bucket,
                                                    const std::string& object, const std::string& date) {
  const std::string text = "GET\n\n\n" + date + "\n" + aclResource(bucket, object);
  return util::Base64Encode(util::HmacSha1(sk, text));
}

Status Ks3DataSource::setObjectACL() {
  // For other values CannedAcl is left as it was and no request is sent.
  if (taskInfo_.DstACL != "SAME_AS_SOURCE") return Ok();
  auto& log = log::WorkerLogger();
  const auto& ep = client_->endpoint();
  // Taken once and used for both the signature and the Date header; a second clock reading could
  // differ and break the signature.
  const std::string date = aclDate(static_cast<int64_t>(std::time(nullptr)));
  const std::string escapedKey = providers::FormEscape(taskInfo_.SrcObjectName);
  auto sig = ks3SignForGetACL(taskInfo_.SrcSk, taskInfo_.SrcBucketName, taskInfo_.SrcObjectName, date);
  if (!sig.ok()) return sig.error();
  // Plain HTTP, virtual-host style; the endpoint's port is kept, and IP or localhost
  // endpoints are addressed path style (a bucket label cannot sit in front of them).
  providers::Endpoint plain = ep;
  // Works on a copy, as the endpoint belongs to the client. Port 443 is the HTTPS one, so it is
  // dropped to keep the plain request from going there.
  plain.scheme = "http";
  if (plain.port == 443) plain.port = 0;
  // For bucket "b" and key "k" the path is "/k" with the bucket in the host name, or "/b/k" when
  // the endpoint is an address. The signature is the same for both, since aclResource always names
  // the bucket.
  std::string host = taskInfo_.SrcBucketName + "." + ep.host;
  std::string path = "/" + escapedKey;
  if (ep.HostIsAddress()) {
    host = ep.host;
    path = "/" + taskInfo_.SrcBucketName + path;
  }
  net::HttpRequest req;
  req.method = "GET";
  req.url = "http://" + plain.HostHeader(host) + path + "?acl";
  req.headers = {{"Host", plain.HostHeader(host)}, {"Date", date}, {"Authorization", "KSS " + taskInfo_.SrcAk + ":" + *sig}};
  auto resp = client_->Send(req);
  if (!resp.ok()) return resp.error();
  // Reads with a limit of 1 MiB (1 << 20 = 1048576 bytes). The body is closed before the result is
  // looked at, so a failed read closes it too.
  auto body = net::ReadAll(resp->Body(), 1 << 20);
  (void)resp->Body().Close();
  if (!body.ok()) return body.error();
  auto grants = providers::ParseAclGrants(*body);
  if (!grants.ok()) return grants.error();
  // Private unless a grant proves otherwise, so an empty grant list also ends as private.
  std::string acl = "private";
  for (const auto& g : *grants) {
    log.Debug("[logid:%d] object %s information,ID:%s,name:%s,permission:%s", logID_, taskInfo_.SrcObjectName, g.ID,
              g.DisplayName, g.Permission);
    // A grant with neither ID nor name is taken as one to everybody. Only READ counts: an
    // anonymous WRITE grant alone leaves the object private.
    if (g.ID.empty() && g.DisplayName.empty() && g.Permission == "READ") {
      acl = "public-read";
      break;
    }
  }
  // A refused or failed read still decodes (an error document has no grants), so the object
  // goes as private; the operator is told, as a public object then arrives private.
  if (resp->statusCode < 200 || resp->statusCode > 299) {
    log.Warn("[logid:%d] object %s acl request answered with status %d, the object is taken as %s", logID_,
             taskInfo_.SrcObjectName, resp->statusCode, acl);
  }
  log.Info("[logid:%d] object %s acl: %s", logID_, taskInfo_.SrcObjectName, acl);
  args_->CannedAcl = acl;
  return Ok();
}

// An empty range string asks for the whole object. The outcome of GetObject is passed on without a
// check here.
Result<kvo::Body> Ks3DataSource::getBodyStream(const VexUploadInfo& info) {
  return ReadProviderBody(
      client_->GetObject(taskInfo_.SrcBucketName, taskInfo_.SrcObjectName, info.uploadID.empty() ? "" : RangeHeader(info)),
      info);
}

}  // namespace tidemark::sources
