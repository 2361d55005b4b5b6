/*
 * Turns each object-store operation into a KvoRequest, sends it and reads the answer back into a
 * result record. An operation starts from a path-form URI, "/bucket/object", adds its checked
 * headers and query parameters, and hands the request to SendRequest. That function lets
 * setUriAndEndpoint decide whether the bucket moves into the host name, sends through the core
 * client, and may repeat the call once against the backup endpoint. Replies are then read from
 * headers, decoded from JSON, or passed on as a stream. A request body is closed by SendRequest,
 * or by the operation itself when it gives up before reaching that point. The listing loops and
 * the download to a file are built on the single-call operations.
 */
#include "kvo/vex_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <arpa/inet.h>
#include <cstring>

#include "kvo/headers.h"
#include "kvo/mime_table.h"
#include "util/crypto.h"
#include "util/format.h"
#include "util/query_escape.h"
#include "util/replace_file.h"

namespace tidemark::kvo::vex {

namespace {

// The comparisons against this are strict, so a body of exactly 1048576 bytes (1 MiB) is the
// smallest that asks for "100-continue" before its bytes are sent.
constexpr int64_t kExpectThreshold = 1048575;
// Both traffic bounds are inclusive: 819200 and 838860800 pass CheckTrafficLimit, 819199 does not.
constexpr int64_t kMinTrafficLimit = 819200;
constexpr int64_t kMaxTrafficLimit = 838860800;
// Applies to the name and value of one metadata pair together, not to the sum over all pairs; a
// pair of exactly 32768 bytes still passes.
constexpr size_t kMaxUserMetaPair = 32768;

// Compares without regard to case. The casts to unsigned char matter because std::tolower is
// undefined for negative char values, which bytes above 127 can be.
bool EqualFoldPrefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// Keeps empty labels: "a..b" gives "a", "", "b", and an empty host gives one empty label. The host
// checks below therefore test labels for emptiness as well as counting them.
std::vector<std::string> SplitLabels(const std::string& host) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    out.push_back(host.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

// Drops a port: "h:80" gives "h", and a bracketed IPv6 host such as "[::1]:80" gives "[::1]".
// Brackets are looked at first because the colons inside them are part of the address; an unclosed
// bracket returns the text unchanged.
std::string CutPort(const std::string& host) {
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    return close == std::string::npos ? host : host.substr(0, close + 1);
  }
  return host.substr(0, host.find(':'));
}

bool ParsesAsIP(const std::string& host) {
  std::string h = CutPort(host);
  // inet_pton takes the bare address, so the brackets that CutPort keeps have to go first. The
  // 16-byte buffer below fits the larger of the two families, IPv6.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Matches the domain label by label from position `from`, ignoring case. Labels after the domain
// are not looked at, so callers must also fix the total label count.
bool DomainMatches(const std::vector<std::string>& labels, size_t from, const std::vector<std::string>& domain) {
  if (labels.size() < from + domain.size()) return false;
  for (size_t i = 0; i < domain.size(); ++i) {
    if (ToLower(labels[from + i]) != ToLower(domain[i])) return false;
  }
  return true;
}

// "/bkt/photos/a.jpg" -> "/photos/a.jpg"; no further "/" -> "/".
std::string RemoveBucketFromUri(const std::string& uri) {
  if (uri.empty()) return uri;
  // The search starts at 1 to step over the leading slash; whatever stands before the second slash
  // is taken to be the bucket. The function can't tell whether the bucket was already removed, so
  // it must run once per path-form URI.
  auto slash = uri.find('/', 1);
  return slash == std::string::npos ? "/" : uri.substr(slash);
}

// Strips every double quote at either end, so an ETag header of "\"abc\"" becomes abc and a text
// made only of quotes becomes empty. Quotes in the middle stay.
std::string TrimQuotes(std::string s) {
  while (!s.empty() && s.front() == '"') s.erase(0, 1);
  while (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

using util::QueryEscape;

// Stops at the first pair that is too large, with the headers of earlier pairs already set;
// callers abandon the request on error. Pairs with an empty name are skipped, since they would
// yield the bare prefix as a header name.
KvoStatus SetUserMeta(KvoRequest& req, const std::map<std::string, std::string>& meta) {
  for (const auto& [k, v] : meta) {
    if (k.empty()) continue;
    if (k.size() + v.size() > kMaxUserMetaPair) return KvoError::Client("MetadataTooLarge");
    req.SetHeader("x-kvo-meta-" + k, v);
  }
  return KvoStatus();
}

KvoStatus CheckTrafficLimit(KvoRequest& req, int64_t limit) {
  // Zero or a negative value means no limit was asked for: no header is sent and the call
  // succeeds.
  if (limit <= 0) return KvoStatus();
  if (limit < kMinTrafficLimit || limit > kMaxTrafficLimit) {
    return KvoError::Client(util::Format("TrafficLimit must between %d ~ %d, current value:%d", kMinTrafficLimit,
                                         kMaxTrafficLimit, limit));
  }
  req.SetHeader("x-kvo-traffic-limit", std::to_string(limit));
  return KvoStatus();
}

// For operations that fail before SendRequest, which otherwise closes the body. The close result
// is dropped because the caller is already returning a more useful error.
void CloseQuietly(std::optional<Body>& body) {
  if (body && body->stream) (void)body->stream->Close();
}

// Keeps a request body open across the fall-over: the core closes what it sends, the operation
// closes the real stream once, at its end.
// Not thread-safe: belongs to one operation.
class KeepOpen : public ReadCloser {
 public:
  // Shares ownership of the inner stream, so SendRequest can keep its own pointer for rewinding
  // and for the final close.
  explicit KeepOpen(ReadCloserPtr inner) : inner_(std::move(inner)) {}
  Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  // Reports success without touching the inner stream; the guard in SendRequest does the real
  // close.
  Status Close() override { return Ok(); }
  bool Rewindable() const override { return inner_->Rewindable(); }
  bool Rewind() override { return inner_->Rewind(); }

 private:
  ReadCloserPtr inner_;
};

// Copies reply headers into the metadata record shared by GetObject and GetObjectMeta. `isGet`
// picks the field that differs: VersionId for a GET, KvoRestore for a HEAD. Absent numeric data
// ends up as 0, so GetObject records separately whether a length was sent.
void FillMeta(const KvoResponse& resp, ObjectMeta* m, bool isGet) {
  m->CacheControl = resp.Header("Cache-Control");
  m->ContentDisposition = resp.Header("Content-Disposition");
  std::string len = resp.Header("Content-Length");
  m->ContentLength = 0;
  if (!len.empty()) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so it is reset first.
    // Together with the check that parsing reached the end of the text, this leaves the length at
    // 0 for values such as "12ab" or one too large for the type.
    errno = 0;
    long long v = std::strtoll(len.c_str(), &end, 10);
    if (errno == 0 && end && *end == '\0') m->ContentLength = v;
  }
  m->ContentRange = resp.Header("Content-Range");
  m->ContentType = resp.Header("Content-Type");
  m->ContentMD5 = resp.Header("Content-Md5");
  m->Expires = resp.Header("Expires");
  m->LastModified = resp.Header("Last-Modified");
  m->ETag = TrimQuotes(resp.Header("Etag"));
  m->ContentEncoding = resp.Header("Content-Encoding");
  m->ContentSha256 = resp.Header("x-kvo-content-sha256");
  m->ContentCrc32 = resp.Header("x-kvo-content-crc32");
  m->StorageClass = resp.Header("x-kvo-storage-class");
  if (isGet) m->VersionId = resp.Header("x-kvo-version-id");
  if (!isGet) m->KvoRestore = resp.Header("x-kvo-restore");
  m->ObjectType = resp.Header("x-kvo-object-type");
  m->NextAppendOffset = resp.Header("x-kvo-next-append-offset");
  // User metadata: the first value of each name, as the canonical form of the name gives it.
  if (resp.response) {
    constexpr std::string_view kPrefix = "X-Kvo-Meta-";
    for (const auto& h : resp.response->headers) {
      // Header names are matched without regard to case, and a name equal to the bare prefix is
      // skipped because no metadata name would be left. emplace keeps an existing entry, which is
      // what makes the first value win.
      if (h.name.size() <= kPrefix.size() || !EqualFoldPrefix(h.name, kPrefix)) continue;
      m->UserMeta.emplace(CanonicalHeaderKey(h.name).substr(kPrefix.size()), h.value);
    }
  }
}

// Decodes a JSON reply body into one of the reply records.
template <typename T>
KvoResult<T> DecodeReply(KvoResponse& resp) {
  // Parsing errors and field errors both become a KvoError, so the caller gets a complete record
  // or an error, never a half-filled one. A new reply type needs a default constructor and a
  // FromJson overload.
  auto j = resp.ParseJsonBody();
  if (!j.ok()) return KvoError::From(j.error());
  T out;
  if (auto st = FromJson(*j, &out); !st.ok()) return KvoError::From(st.error());
  return out;
}

}  // namespace

// Checks a "k=v&k2=v2" tag list and rebuilds it with names and values escaped. Each piece needs
// exactly one "=", so "team=a&env=b" passes while "team", "a=b=c", a trailing "&" and the empty
// string give nullopt. Callers in this client then send no tagging header and carry on.
std::optional<std::string> validObjectTagging(const std::string& tagging) {
  if (tagging.size() > 4000) return std::nullopt;
  std::string out;
  size_t start = 0;
  bool first = true;
  while (true) {
    auto amp = tagging.find('&', start);
    std::string piece = tagging.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    auto eq = piece.find('=');
    if (eq == std::string::npos || piece.find('=', eq + 1) != std::string::npos) return std::nullopt;
    std::string k = QueryEscape(piece.substr(0, eq));
    std::string v = QueryEscape(piece.substr(eq + 1));
    // These limits count bytes after escaping, so a character written as a three-byte percent
    // escape uses three of the 128 or 256. The 4000-byte limit above is on the raw text.
    if (k.size() > 128 || v.size() > 256) return std::nullopt;
    if (!first) out += "&";
    first = false;
    out += k + "=" + v;
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

Client::Client(KvoClientConfiguration config, VexServiceSettings settings, bool pathStyle, net::HttpClient* http)
    : core_(std::move(config), http), settings_(std::move(settings)), ctx_{"", pathStyle} {}

namespace {

// Recognises a host that already names its bucket. With a ServiceDomain of "d1.d2", "bkt.r1.d1.d2"
// matches: a bucket label of 1 to 64 characters, a non-empty region label, then the domain. The
// fixed count of four assumes a two-label domain and rules out bucket names containing dots.
bool VirtualHostForm(const VexServiceSettings& settings, const std::string& host) {
  auto labels = SplitLabels(CutPort(host));
  auto domain = SplitLabels(settings.ServiceDomain);
  return labels.size() == 4 && !labels[0].empty() && labels[0].size() <= 64 && !labels[1].empty() &&
         DomainMatches(labels, 2, domain);
}

// The same layout without a bucket, such as "r1.d1.d2" for the domain "d1.d2". This is the form
// setUriAndEndpoint may put a bucket in front of.
bool RegionalServiceHost(const VexServiceSettings& settings, const std::string& host) {
  auto labels = SplitLabels(CutPort(host));
  auto domain = SplitLabels(settings.ServiceDomain);
  return labels.size() == 3 && !labels[0].empty() && DomainMatches(labels, 1, domain);
}

bool CdnLike(const VexServiceSettings& settings, const std::string& host) {
  std::string lower = ToLower(host);
  std::string suffix = ToLower(settings.CdnSuffix);
  // An empty suffix would match every host, so it is excluded before the comparison; the size
  // check keeps the subtraction below from wrapping around.
  if (!suffix.empty() && lower.size() >= suffix.size() &&
      lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return true;
  }
  // A host that already carries a bucket is handled like a CDN host: in both cases the URI must
  // lose its bucket part.
  return VirtualHostForm(settings, host);
}

}  // namespace

bool Client::isVirtualHostForm(const std::string& host) const { return VirtualHostForm(settings_, host); }
bool Client::isRegionalServiceHost(const std::string& host) const { return RegionalServiceHost(settings_, host); }
bool Client::isCdnLike(const std::string& host) const { return CdnLike(settings_, host); }

void Client::setUriAndEndpoint(KvoRequest& request, const VexContext& ctx, const std::string& endpoint) const {
  // The rules live in free functions taking the core and settings, so they can be used without a
  // Client; the members only pass on their own state.
  vex::setUriAndEndpoint(core_, settings_, request, ctx, endpoint);
}

void setUriAndEndpoint(const KvoClient& core, const VexServiceSettings& settings, KvoRequest& request,
                       const VexContext& ctx, const std::string& endpoint) {
  std::string host = endpoint;
  if (host.rfind("https://", 0) == 0) {
    host = host.substr(8);
    request.protocol = "https";
  } else {
    if (host.rfind("http://", 0) == 0) host = host.substr(7);
    // An endpoint without a scheme is sent over plain http; https has to be spelled out in lower
    // case.
    request.protocol = "http";
  }
  std::string target;
  if (core.Config.CnameEnabled || CdnLike(settings, host)) {
    target = host;
    if (!ctx.Bucket.empty() && VirtualHostForm(settings, host)) {
      auto dot = host.find('.');
      // An endpoint bound to another bucket is redirected to the requested one: "old.r1.d1.d2"
      // becomes "bkt.r1.d1.d2". Everything from the first dot on is kept, including a port.
      if (host.substr(0, dot) != ctx.Bucket) target = ctx.Bucket + host.substr(dot);
    }
    request.uri = RemoveBucketFromUri(request.uri);
  } else if (ParsesAsIP(host) || !RegionalServiceHost(settings, host) || ctx.Bucket.empty() || ctx.PathStyleEnable) {
    // The bucket stays in the path here: an IP address can't take a bucket label in front, a host
    // outside the service domain may not resolve with one, and an empty bucket has nothing to add.
    target = host;
  } else {
    target = ctx.Bucket + "." + host;
    request.uri = RemoveBucketFromUri(request.uri);
  }
  // Reset so that a port from the first endpoint can't carry over when the same request is pointed
  // at the backup.
  request.port = 0;
  request.SetHost(target);
}

KvoStatus Client::SendRequest(KvoRequest& request, KvoResponse& response, const VexContext& ctx) const {
  return vex::SendRequest(core_, settings_, request, response, ctx);
}

// Sends to the main endpoint and, for certain failures, once more to the backup. `request` is
// changed in place, so afterwards its host and URI are those of the last attempt. The body is
// closed on return whatever the outcome, so callers must not reuse it.
KvoStatus SendRequest(const KvoClient& core, const VexServiceSettings& settings, KvoRequest& request,
                      KvoResponse& response, const VexContext& ctx) {
  // setUriAndEndpoint may shorten the URI, and the second attempt needs the path form again.
  const std::string originalUri = request.uri;
  ReadCloserPtr body = request.body;
  const std::string& backup = core.Config.BackupEndpoint;
  // The wrapper is needed only when a second attempt is possible; without a backup endpoint the
  // core gets the stream itself.
  if (body && !backup.empty()) request.body = std::make_shared<KeepOpen>(body);
  // Closes the real stream on every return path below, including the early ones; a request without
  // a body leaves it with nothing to do.
  struct CloseAtEnd {
    ReadCloserPtr b;
    ~CloseAtEnd() {
      if (b) (void)b->Close();
    }
  } closer{body};

  setUriAndEndpoint(core, settings, request, ctx, core.Config.Endpoint);
  KvoStatus first = core.SendRequest(request, response);
  if (first.ok() || backup.empty()) return first;
  const KvoError& e = first.error();
  // Falls over on errors flagged as client errors, on 500, 502 and 503, and on a 400 whose code is
  // "Http400". Other answers, such as a 403 or 404, are returned as they came, without asking the
  // backup.
  bool fallOver = e.IsClientError() || e.StatusCode() == 500 || e.StatusCode() == 502 || e.StatusCode() == 503 ||
                  (e.StatusCode() == 400 && e.Code() == "Http400");
  if (!fallOver) return first;
  if (body) {
    // The backup must get the same bytes; a stream that cannot start over is not sent half.
    if (!body->Rewindable() || !body->Rewind()) return first;
    request.body = std::make_shared<KeepOpen>(body);
  }
  // Without this, a URI already cut to "/photos/a.jpg" would be cut again to "/a.jpg" and address
  // a different object.
  request.uri = originalUri;
  request.host.clear();
  setUriAndEndpoint(core, settings, request, ctx, backup);
  // Starts from an empty response so that nothing from the failed attempt mixes with the backup's
  // answer. The backup's result is final, and the first error is no longer reported.
  response = KvoResponse();
  return core.SendRequest(request, response);
}

KvoRequest Client::newRequest(const std::string& method, const std::string& bucket, const std::string& object) const {
  KvoRequest req;
  req.method = method;
  // Every operation starts in path form, even when the bucket later moves to the host. An empty
  // object gives "/bkt/", which addresses the bucket itself and is what ListMultipartUploads
  // relies on.
  req.uri = "/" + bucket + "/" + object;
  return req;
}

KvoResult<PutObjectResult> Client::PutObject(const std::string& bucket, const std::string& object,
                                             std::optional<Body> body, const PutObjectArgs* args) const {
  // Only a missing body is refused; a stream of size 0 is accepted, so empty objects can be
  // stored.
  if (!body || !body->stream) return KvoError::Client("PutObject body should not be emtpy");
  KvoRequest req = newRequest("PUT", bucket, object);
  if (body->size > kExpectThreshold) req.SetHeader("Expect", "100-continue");
  req.SetBody(*body);
  if (args) {
    const std::pair<const char*, const std::string*> plain[] = {
        {"Cache-Control", &args->CacheControl}, {"Content-Disposition", &args->ContentDisposition},
        {"Content-Type", &args->ContentType},   {"Expires", &args->Expires},
        {"x-kvo-content-sha256", &args->ContentSha256}, {"x-kvo-content-crc32", &args->ContentCrc32}};
    for (const auto& [name, value] : plain) {
      if (!value->empty()) req.SetHeader(name, *value);
    }
    // A positive ContentLength uploads just the start of the body. With a body of 1000 bytes, 400
    // sends the first 400, 1200 is an error, and 1000 leaves the body alone; 0 or less means the
    // whole body.
    if (args->ContentLength > 0) {
      if (body->size < args->ContentLength) {
        CloseQuietly(body);
        return KvoError::Client(
            util::Format("ContentLength %d is bigger than body size %d", args->ContentLength, body->size));
      }
      if (args->ContentLength < body->size) {
        auto cut = NewBodyFromSizedReader(*body->stream, args->ContentLength);
        // The cut body holds its own copy of the bytes, so the original stream can be closed
        // whether or not the cut succeeded.
        CloseQuietly(body);
        if (!cut.ok()) return KvoError::Client(cut.error().text());
        req.SetHeader("Content-Length", std::to_string(args->ContentLength));
        req.SetBody(*cut);
      }
      // Equal lengths: the body already is exactly those bytes; no second copy is made.
    }
    if (auto st = CheckTrafficLimit(req, args->TrafficLimit); !st.ok()) {
      // The request hasn't reached SendRequest yet, so this function still has to close the body;
      // any new early return in this block needs the same.
      CloseQuietly(body);
      return st.error();
    }
    if (!args->ContentMD5.empty()) req.SetHeader("Content-Md5", args->ContentMD5);
    if (!args->StorageClass.empty()) {
      if (!IsValidStorageClass(args->StorageClass)) {
        CloseQuietly(body);
        return KvoError::Client("invalid storage class value: " + args->StorageClass);
      }
      req.SetHeader("x-kvo-storage-class", args->StorageClass);
    }
    if (auto st = SetUserMeta(req, args->UserMeta); !st.ok()) {
      CloseQuietly(body);
      return st.error();
    }
    if (!args->Process.empty()) req.SetHeader("x-kvo-process", args->Process);
    // A value IsValidCannedAcl rejects is left out and the upload goes ahead, whereas
    // InitiateMultipartUpload returns an error for a non-empty one. An invalid storage class is an
    // error in both.
    if (IsValidCannedAcl(args->CannedAcl)) req.SetHeader("x-kvo-acl", args->CannedAcl);
    if (!args->ObjectTagging.empty()) {
      if (auto tag = validObjectTagging(args->ObjectTagging)) req.SetHeader("x-kvo-tagging", *tag);
    }
  }
  // Looked up after the arguments are applied, so a content type given by the caller wins over the
  // one derived from the object name.
  const std::string* ct = req.Header("Content-Type");
  if (ct == nullptr || ct->empty()) req.SetHeader("Content-Type", DefaultContentType(object));

  KvoResponse resp;
  if (auto st = SendRequest(req, resp, requestContext(bucket)); !st.ok()) return st.error();
  PutObjectResult out;
  out.ETag = TrimQuotes(resp.Header("Etag"));
  // The reply body is parsed only when Process starts with "callback"; otherwise it is closed
  // unread. A reply without a "callback" key is no error and leaves CallbackResult at its default.
  if (args && args->Process.rfind("callback", 0) == 0) {
    auto j = resp.ParseJsonBody();
    if (!j.ok()) return KvoError::Client(j.error().text);
    if (const nlohmann::json* cb = FindKeyFold(*j, "callback")) {
      if (auto st = JsonField(*cb, "result", &out.CallbackResult); !st.ok()) return KvoError::Client(st.error().text);
    }
  } else {
    resp.CloseBody();
  }
  return out;
}

KvoResult<PutObjectResult> Client::PutObjectFromString(const std::string& bucket, const std::string& object,
                                                       std::string text, const PutObjectArgs* args) const {
  auto body = NewBodyFromString(std::move(text));
  if (!body.ok()) return body.error();
  // Goes through PutObject, so the argument checks there apply here too, including a ContentLength
  // that cuts the text short.
  return PutObject(bucket, object, *body, args);
}

KvoResult<PutObjectResult> Client::PutObjectFromFile(const std::string& bucket, const std::string& object,
                                                     const std::string& fileName, const PutObjectArgs* args) const {
  auto body = NewBodyFromFile(fileName);
  if (!body.ok()) return body.error();
  return PutObject(bucket, object, *body, args);
}

KvoResult<InitiateMultipartUploadResult> Client::InitiateMultipartUpload(
    const std::string& bucket, const std::string& object, const std::string& contentType,
    const InitiateMultipartUploadArgs* args) const {
  KvoRequest req = newRequest("POST", bucket, object);
  // A parameter with an empty value marks the sub-resource; it is what distinguishes starting an
  // upload from other POST requests on the object.
  req.params["uploads"] = "";
  req.SetHeader("Content-Type", contentType.empty() ? "application/octet-stream" : contentType);
  if (args) {
    if (!args->CacheControl.empty()) req.SetHeader("Cache-Control", args->CacheControl);
    if (!args->ContentDisposition.empty()) req.SetHeader("Content-Disposition", args->ContentDisposition);
    if (!args->Expires.empty()) req.SetHeader("Expires", args->Expires);
    if (!args->StorageClass.empty()) {
      if (!IsValidStorageClass(args->StorageClass)) {
        return KvoError::Client("invalid storage class value: " + args->StorageClass);
      }
      req.SetHeader("x-kvo-storage-class", args->StorageClass);
    }
    if (!args->ObjectTagging.empty()) {
      if (auto tag = validObjectTagging(args->ObjectTagging)) req.SetHeader("x-kvo-tagging", *tag);
    }
    // Only these two lower-case spellings are sent; other values are ignored without an error.
    if (args->TaggingDirective == "copy" || args->TaggingDirective == "replace") {
      req.SetHeader("x-kvo-tagging-directive", args->TaggingDirective);
    }
    if (!args->CannedAcl.empty()) {
      if (!IsValidCannedAcl(args->CannedAcl)) return KvoError::Client("invalid canned acl value: " + args->CannedAcl);
      req.SetHeader("x-kvo-acl", args->CannedAcl);
    }
  }
  KvoResponse resp;
  if (auto st = SendRequest(req, resp, requestContext(bucket)); !st.ok()) return st.error();
  return DecodeReply<InitiateMultipartUploadResult>(resp);
}

// Sends one part and returns its ETag without quotes. The part number is passed on unchecked, so
// its range is left to the service.
KvoResult<std::string> Client::UploadPart(const std::string& bucket, const std::string& object,
                                          const std::string& uploadId, int partNumber, std::optional<Body> body,
                                          const UploadPartArgs* args) const {
  if (!body || !body->stream) return KvoError::Client("upload part content should not be empty");
  KvoRequest req = newRequest("PUT", bucket, object);
  req.params["uploadId"] = uploadId;
  req.params["partNumber"] = std::to_string(partNumber);
  if (body->size > kExpectThreshold) req.SetHeader("Expect", "100-continue");
  req.SetBody(*body);
  if (args) {
    if (!args->ContentMD5.empty()) req.SetHeader("Content-Md5", args->ContentMD5);
    if (!args->ContentSha256.empty()) req.SetHeader("x-kvo-content-sha256", args->ContentSha256);
    if (!args->ContentCrc32.empty()) req.SetHeader("x-kvo-content-crc32", args->ContentCrc32);
    if (auto st = CheckTrafficLimit(req, args->TrafficLimit); !st.ok()) {
      CloseQuietly(body);
      return st.error();
    }
  }
  KvoResponse resp;
  if (auto st = SendRequest(req, resp, requestContext(bucket)); !st.ok()) return st.error();
  resp.CloseBody();
  return TrimQuotes(resp.Header("Etag"));
}

// Expects the body to hold the finished part list already and sends it unchanged;
// CompleteMultipartUploadFromStruct builds that body from the arguments.
KvoResult<CompleteMultipartUploadResult> Client::CompleteMultipartUpload(const std::string& bucket,
                                                                         const std::string& object,
                                                                         const std::string& uploadId,
                                                                         std::optional<Body> body,
                                                                         const CompleteMultipartUploadArgs* args) const {
  if (!body || !body->stream) return KvoError::Client("upload body info should not be emtpy");
  KvoRequest req = newRequest("POST", bucket, object);
  req.params["uploadId"] = uploadId;
  if (body->size > kExpectThreshold) req.SetHeader("Expect", "100-continue");
  req.SetBody(*body);
  if (args) {
    if (auto st = SetUserMeta(req, args->UserMeta); !st.ok()) {
      CloseQuietly(body);
      return st.error();
    }
    if (!args->Process.empty()) req.SetHeader("x-kvo-process", args->Process);
    if (!args->ContentCrc32.empty()) req.SetHeader("x-kvo-content-crc32", args->ContentCrc32);
  }
  KvoResponse resp;
  if (auto st = SendRequest(req, resp, requestContext(bucket)); !st.ok()) return st.error();
  auto out = DecodeReply<CompleteMultipartUploadResult>(resp);
  // The checksum comes from a reply header, so it is filled in after decoding, and only when
  // decoding gave a record to hold it.
  if (out.ok()) out->ContentCrc32 = resp.Header("x-kvo-content-crc32");
  return out;
}

KvoResult<CompleteMultipartUploadResult> Client::CompleteMultipartUploadFromStruct(
    const std::string& bucket, const std::string& object, const std::string& uploadId,
    const CompleteMultipartUploadArgs& args) const {
  auto body = NewBodyFromString(CompleteMultipartUploadBody(args));
  if (!body.ok()) return body.error();
  // The same arguments serve twice: their serialised form is the body, and their metadata, process
  // and checksum fields become headers.
  return CompleteMultipartUpload(bucket, object, uploadId, *body, &args);
}

KvoStatus Client::AbortMultipartUpload(const std::string& bucket, const std::string& object,
                                       const std::string& uploadId) const {
  KvoRequest req = newRequest("DELETE", bucket, object);
  req.params["uploadId"] = uploadId;
  KvoResponse resp;
  if (auto st = SendRequest(req, resp, requestContext(bucket)); !st.ok()) return st;
  resp.CloseBody();
  return KvoStatus();
}

namespace {
// The largest page a caller may ask for in either listing, and the page size the ListAll functions
// use to keep the number of round trips low.
constexpr int kMaxListEntries = 1000;
// Bounds a listing that never ends (a store that keeps answering "truncated").
constexpr int kMaxListPages = 100000;
}  // namespace

KvoResult<ListMultipartUploadsResult> Client::ListMultipartUploads(const std::string& bucket,
                                                                   const ListMultipartUploadsArgs* args) const {
  KvoRequest req = newRequest("GET", bucket, "");
  req.params["uploads"] = "";
  if (args) {
    // Zero is accepted and means the parameter is not sent, leaving the page size to the service;
    // -1 and 1001 are refused.
    if (args->MaxUploads < 0 || args->MaxUploads > kMaxListEntries) {
      return KvoError::Client(util::Format("maxUploads must between 1 ~ %d, current value:%d", kMaxListEntries,
                                           args->MaxUploads));
    }
    if (!args->Prefix.empty()) req.params["prefix"] = args->Prefix;
    if (!args->KeyMarker.empty()) req.params["keyMarker"] = args->KeyMarker;
    if (args->MaxUploads > 0) req.params["maxUploads"] = std::to_string(args->MaxUploads);
  }
  KvoResponse resp;
  if (auto st = SendRequest(req, resp, requestContext(bucket)); !st.ok()) return st.error();
  return DecodeReply<ListMultipartUploadsResult>(resp);
}

// Collects every page or fails as a whole: an error on a later page discards the uploads gathered
// so far.
KvoResult<std::vector<MultipartUploadSummary>> Client::ListAllMultipartUploads(const std::string& bucket,
                                                                               const std::string& prefix) const {
  std::vector<MultipartUploadSummary> out;
  ListMultipartUploadsArgs args;
  args.Prefix = prefix;
  args.MaxUploads = kMaxListEntries;
  for (int page = 0; page < kMaxListPages; ++page) {
    auto r = ListMultipartUploads(bucket, &args);
    if (!r.ok()) return r.error();
    for (auto& u : r->Uploads) out.push_back(std::move(u));
    if (!r->IsTruncated) return out;
    // A marker that does not move on would list the same page for ever.
    if (r->NextKeyMarker.empty() || (!args.KeyMarker.empty() && r->NextKeyMarker <= args.KeyMarker)) {
      return KvoError::Client("list multipart uploads: truncated reply without a next key marker");
    }
    // The next page starts after this marker. The check above compares markers as byte strings, so
    // it relies on the service listing keys in ascending order.
    args.KeyMarker = r->NextKeyMarker;
  }
  return KvoError::Client("list multipart uploads: too many pages");
}

KvoResult<ListPartsResult> Client::ListParts(const std::string& bucket, const std::string& object,
                                             const std::string& uploadId, const ListPartsArgs* args) const {
  // With an empty object the URI would be "/bkt/" and the request would go to the bucket instead.
  if (object.empty()) return KvoError::Client("List Parts don't accept \"\" as a parameter");
  KvoRequest req = newRequest("GET", bucket, object);
  req.params["uploadId"] = uploadId;
  if (args) {
    if (args->MaxParts < 0 || args->MaxParts > kMaxListEntries) {
      return KvoError::Client(
          util::Format("maxParts must between 1 ~ %d, current value:%d", kMaxListEntries, args->MaxParts));
    }
    if (args->PartNumberMarker > 0) req.params["partNumberMarker"] = std::to_string(args->PartNumberMarker);
    if (args->MaxParts > 0) req.params["maxParts"] = std::to_string(args->MaxParts);
  }
  KvoResponse resp;
  if (auto st = SendRequest(req, resp, requestContext(bucket)); !st.ok()) return st.error();
  return DecodeReply<ListPartsResult>(resp);
}

KvoResult<ListPartsResult> Client::ListAllParts(const std::string& bucket, const std::string& object,
                                                const std::string& uploadId) const {
  ListPartsResult all;
  ListPartsArgs args;
  args.MaxParts = kMaxListEntries;
  for (int page = 0; page < kMaxListPages; ++page) {
    auto r = ListParts(bucket, object, uploadId, &args);
    if (!r.ok()) return r.error();
    if (page == 0) {
      // The first page supplies the fields that describe the upload; its parts are cleared because
      // the loop below appends them along with those of later pages.
      all = *r;
      all.Parts.clear();
    }
    for (auto& p : r->Parts) all.Parts.push_back(std::move(p));
    if (!r->IsTruncated) {
      // The copied first page may have said "truncated", which no longer holds for the joined
      // list.
      all.IsTruncated = false;
      return all;
    }
    // The marker starts at 0, so the first truncated page must name a part of at least 1 and each
    // later one a higher part, for example 1000 and then 2000. This keeps the loop from repeating
    // a page.
    if (r->NextPartNumberMarker <= args.PartNumberMarker) {
      return KvoError::Client("list parts: truncated reply without a next part number marker");
    }
    args.PartNumberMarker = r->NextPartNumberMarker;
  }
  return KvoError::Client("list parts: too many pages");
}

KvoResult<GetObjectResult> Client::GetObject(const std::string& bucket, const std::string& object,
                                             const std::vector<int64_t>& ranges) const {
  if (object.empty()) return KvoError::Client("Get Object don't accept \"\" as a parameter");
  KvoRequest req = newRequest("GET", bucket, object);
  // One value is an open start and two are an inclusive range: {100} gives "bytes=100-", and {0,
  // 99} gives "bytes=0-99", which is 100 bytes. An empty list asks for the whole object, and
  // values after the second are ignored.
  if (ranges.size() == 1) {
    req.SetHeader("Range", "bytes=" + std::to_string(ranges[0]) + "-");
  } else if (ranges.size() >= 2) {
    req.SetHeader("Range", "bytes=" + std::to_string(ranges[0]) + "-" + std::to_string(ranges[1]));
  }
  KvoResponse resp;
  if (auto st = SendRequest(req, resp, requestContext(bucket)); !st.ok()) return st.error();
  GetObjectResult out;
  FillMeta(resp, &out, true);
  out.ContentLanguage = resp.Header("Content-Language");
  // Lets a reader tell a stated length of 0 from no stated length, since ContentLength is 0 in
  // both cases.
  out.HasContentLength = resp.response && resp.response->HasHeader("Content-Length");
  // The stream is handed over unread, so the caller has to read and close it, as
  // BasicGetObjectToFile does.
  out.Body = resp.response ? resp.response->BodyPtr() : std::make_shared<BytesReader>(std::string());
  return out;
}

KvoResult<GetObjectMetaResult> Client::GetObjectMeta(const std::string& bucket, const std::string& object) const {
  KvoRequest req = newRequest("HEAD", bucket, object);
  KvoResponse resp;
  if (auto st = SendRequest(req, resp, requestContext(bucket)); !st.ok()) return st.error();
  GetObjectMetaResult out;
  // A HEAD reply carries its information in the headers, so the body is closed without being read.
  FillMeta(resp, &out, false);
  resp.CloseBody();
  return out;
}

KvoResult<GetObjectAclResult> Client::GetObjectAcl(const std::string& bucket, const std::string& object) const {
  KvoRequest req = newRequest("GET", bucket, object);
  req.params["acl"] = "";
  KvoResponse resp;
  if (auto st = SendRequest(req, resp, requestContext(bucket)); !st.ok()) return st.error();
  return DecodeReply<GetObjectAclResult>(resp);
}

KvoStatus Client::BasicGetObjectToFile(const std::string& bucket, const std::string& object,
                                       const std::string& filePath) const {
  auto got = GetObject(bucket, object);
  if (!got.ok()) return got.error();
  ReadCloserPtr body = got->Body;
  // Declared before the file is opened, so the reply stream is also closed when opening the target
  // or a later step fails.
  struct CloseAtEnd {
    ReadCloserPtr b;
    ~CloseAtEnd() { (void)b->Close(); }
  } closer{body};
  // Written beside the target and renamed into place only when complete, so a failed download
  // never leaves a truncated file where an earlier good copy was.
  auto file = util::ReplaceFile::Open(filePath);
  if (!file.ok()) return KvoError::Client(file.error().text);
  const int fd = file->fd();
  // Used for failures inside the copy loop; they return before Commit, so the target keeps its
  // earlier content.
  auto fail = [](std::string msg) -> KvoStatus { return KvoError::Client(std::move(msg)); };
  // Without a Content-Length the reply runs to its end; with one, exactly that many bytes.
  int64_t want = got->ContentLength;
  bool toEnd = !got->HasContentLength;
  std::string buf(256 * 1024, '\0');
  int64_t written = 0;
  while (toEnd || written < want) {
    size_t n = buf.size();
    // Caps each read at what is still missing. With 300000 bytes expected and a 262144-byte
    // buffer, the first read asks for 262144 and, if that is filled, the second for 37856. A
    // length of 0 skips the loop and commits an empty file.
    if (!toEnd) n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), want - written));
    auto r = body->Read(buf.data(), n);
    if (!r.ok()) return fail(r.error().text);
    // A read of 0 bytes is the end of the stream: the normal finish when no length was given, a
    // short download when one was.
    if (*r == 0) {
      if (toEnd) break;
      return fail("written content size does not match the response content");
    }
    size_t off = 0;
    // write may take fewer bytes than offered, so the rest is offered again from `off`; an
    // interrupted call is repeated without counting as an error.
    while (off < *r) {
      ssize_t w = ::write(fd, buf.data() + off, *r - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(std::string("write ") + filePath + ": " + std::strerror(errno));
      }
      off += static_cast<size_t>(w);
    }
    written += static_cast<int64_t>(*r);
  }
  if (!toEnd && written != want) return fail("written content size does not match the response content");
  if (auto st = file->Commit(); !st.ok()) return KvoError::Client(st.error().text);
  return KvoStatus();
}

KvoResult<std::shared_ptr<Client>> NewClientWithConfig(const VexClientConfiguration& config) {
  std::optional<KvoCredentials> creds;
  // With both keys empty the client has no credentials and its requests go unsigned. Giving just
  // one of them is an error, because NewKvoCredentials refuses an empty half.
  if (!config.Ak.empty() || !config.Sk.empty()) {
    auto c = NewKvoCredentials(config.Ak, config.Sk);
    if (!c.ok()) return KvoError::Client(c.error().text);
    creds = *c;
  }
  KvoClientConfiguration core;
  core.Endpoint = config.Endpoint.empty() ? config.Settings.DefaultEndpoint : config.Endpoint;
  core.Region = "bj";
  core.UserAgent = DEFAULT_USER_AGENT();
  core.Credentials = creds;
  core.SignOption = DefaultSignOptions();
  core.Retry = DEFAULT_RETRY_POLICY();
  // In milliseconds, so 20 minutes.
  core.ConnectionTimeoutInMillis = 1200000;
  core.RedirectDisabled = config.RedirectDisabled;
  core.BackupEndpoint = config.BackupEndpoint;
  core.CnameEnabled = config.CnameEnabled;
  return std::make_shared<Client>(std::move(core), config.Settings, config.PathStyleEnable, config.Http);
}

// Shorthand that leaves the remaining options at their defaults; an empty endpoint is replaced by
// Settings.DefaultEndpoint in NewClientWithConfig.
KvoResult<std::shared_ptr<Client>> NewClient(const std::string& ak, const std::string& sk, const std::string& endpoint) {
  VexClientConfiguration c;
  c.Ak = ak;
  c.Sk = sk;
  c.Endpoint = endpoint;
  c.RedirectDisabled = false;
  c.PathStyleEnable = false;
  return NewClientWithConfig(c);
}

}  // namespace tidemark::kvo::vex
