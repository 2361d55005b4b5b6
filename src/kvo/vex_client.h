#pragma once
// The VEX object API over the client core: PUT, multipart upload, ranged GET, HEAD, ACL read and
// download to a file, with path- or virtual-host addressing and a one-time fall-over to a backup
// endpoint.
// Thread safety: Client is thread-safe for requests (each request carries its own addressing
// context); SetCredentials must not race with requests.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvo/body.h"
#include "kvo/errors.h"
#include "kvo/kvo_client.h"
#include "kvo/vex_model.h"

namespace tidemark::kvo::vex {

// The service's naming; settings so that a deployment (or a test) can change them.
struct VexServiceSettings {
  std::string ServiceDomain = "vexstore.com";  // two labels: name, "com"
  std::string CdnSuffix = ".vexcdn.com";
  std::string DefaultEndpoint = "bj.vexstore.com";
};

struct VexClientConfiguration {
  std::string Ak;
  std::string Sk;
  std::string Endpoint;
  bool RedirectDisabled = false;
  bool PathStyleEnable = false;
  // Not in the wire contract: naming settings and an optional private HTTP pool.
  VexServiceSettings Settings;
  std::string BackupEndpoint;
  bool CnameEnabled = false;
  net::HttpClient* Http = nullptr;
};

struct VexContext {
  std::string Bucket;
  bool PathStyleEnable = false;
};

class Client {
 public:
  Client(KvoClientConfiguration config, VexServiceSettings settings, bool pathStyle, net::HttpClient* http);

  // Replaces the credentials (e.g. with session credentials from NewSessionKvoCredentials).
  void SetCredentials(KvoCredentials credentials) { core_.SetCredentials(std::move(credentials)); }
  KvoClient& Core() { return core_; }
  const KvoClient& Core() const { return core_; }
  const VexContext& Context() const { return ctx_; }
  const VexServiceSettings& Settings() const { return settings_; }

  KvoResult<PutObjectResult> PutObject(const std::string& bucket, const std::string& object,
                                       std::optional<Body> body, const PutObjectArgs* args) const;
  KvoResult<PutObjectResult> PutObjectFromString(const std::string& bucket, const std::string& object,
                                                 std::string text, const PutObjectArgs* args) const;
  KvoResult<PutObjectResult> PutObjectFromFile(const std::string& bucket, const std::string& object,
                                               const std::string& fileName, const PutObjectArgs* args) const;

  KvoResult<InitiateMultipartUploadResult> InitiateMultipartUpload(const std::string& bucket,
                                                                   const std::string& object,
                                                                   const std::string& contentType,
                                                                   const InitiateMultipartUploadArgs* args) const;
  // Returns the part's ETag.
  KvoResult<std::string> UploadPart(const std::string& bucket, const std::string& object, const std::string& uploadId,
                                    int partNumber, std::optional<Body> body, const UploadPartArgs* args) const;
  KvoResult<CompleteMultipartUploadResult> CompleteMultipartUpload(const std::string& bucket,
                                                                   const std::string& object,
                                                                   const std::string& uploadId,
                                                                   std::optional<Body> body,
                                                                   const CompleteMultipartUploadArgs* args) const;
  KvoResult<CompleteMultipartUploadResult> CompleteMultipartUploadFromStruct(
      const std::string& bucket, const std::string& object, const std::string& uploadId,
      const CompleteMultipartUploadArgs& args) const;
  KvoStatus AbortMultipartUpload(const std::string& bucket, const std::string& object,
                                 const std::string& uploadId) const;

  // One page of the uploads in progress in `bucket` (no args: the store's defaults).
  KvoResult<ListMultipartUploadsResult> ListMultipartUploads(const std::string& bucket,
                                                             const ListMultipartUploadsArgs* args) const;
  // Every upload under `prefix`, truncated pages followed to the end.
  KvoResult<std::vector<MultipartUploadSummary>> ListAllMultipartUploads(const std::string& bucket,
                                                                         const std::string& prefix) const;
  // One page of the parts of an upload.
  KvoResult<ListPartsResult> ListParts(const std::string& bucket, const std::string& object,
                                       const std::string& uploadId, const ListPartsArgs* args) const;
  // Every part of an upload, truncated pages followed to the end; the header fields are those
  // of the first page.
  KvoResult<ListPartsResult> ListAllParts(const std::string& bucket, const std::string& object,
                                          const std::string& uploadId) const;

  // No range, {start} (to the end) or {start, end} (end inclusive).
  KvoResult<GetObjectResult> GetObject(const std::string& bucket, const std::string& object,
                                       const std::vector<int64_t>& ranges = {}) const;
  KvoResult<GetObjectMetaResult> GetObjectMeta(const std::string& bucket, const std::string& object) const;
  KvoResult<GetObjectAclResult> GetObjectAcl(const std::string& bucket, const std::string& object) const;
  KvoStatus BasicGetObjectToFile(const std::string& bucket, const std::string& object,
                                 const std::string& filePath) const;

  // Addresses `request` for `endpoint` (scheme, host, path or virtual-host style).
  void setUriAndEndpoint(KvoRequest& request, const VexContext& ctx, const std::string& endpoint) const;
  // Addresses and sends, falling over once to the backup endpoint.
  KvoStatus SendRequest(KvoRequest& request, KvoResponse& response, const VexContext& ctx) const;

  // Host-form tests (after cutting ":port").
  bool isVirtualHostForm(const std::string& host) const;
  bool isRegionalServiceHost(const std::string& host) const;
  bool isCdnLike(const std::string& host) const;

 private:
  VexContext requestContext(const std::string& bucket) const { return VexContext{bucket, ctx_.PathStyleEnable}; }
  KvoRequest newRequest(const std::string& method, const std::string& bucket, const std::string& object) const;

  KvoClient core_;
  VexServiceSettings settings_;
  VexContext ctx_;
};

// The addressing and fall-over send step for any core client (the control-plane client uses it
// with an empty bucket): the same rules as the Client members of the same names.
void setUriAndEndpoint(const KvoClient& core, const VexServiceSettings& settings, KvoRequest& request,
                       const VexContext& ctx, const std::string& endpoint);
KvoStatus SendRequest(const KvoClient& core, const VexServiceSettings& settings, KvoRequest& request,
                      KvoResponse& response, const VexContext& ctx);

KvoResult<std::shared_ptr<Client>> NewClientWithConfig(const VexClientConfiguration& config);
KvoResult<std::shared_ptr<Client>> NewClient(const std::string& ak, const std::string& sk, const std::string& endpoint);

// The tagging text in its escaped form, or nothing when it is not valid.
std::optional<std::string> validObjectTagging(const std::string& tagging);

}  // namespace tidemark::kvo::vex
