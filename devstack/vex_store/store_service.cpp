/*
 * Turns parsed HTTP requests into operations on the object store and builds the replies, with a
 * token-protected admin side for tests. Handle splits the two: admin paths go to HandleAdmin, the
 * rest to HandleStore, whose result is also recorded for the stats endpoint. A store request
 * passes in fixed order through URI decoding, fault selection, signature check, bucket and key
 * resolution and one branch per operation, and a chosen fault may then alter the finished reply.
 * The counters, recent records and per-upload counts are shared between requests and are touched
 * only under statsMu_.
 */
#include "vex_store/store_service.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "common/http_range.h"
#include "util/crypto.h"
#include "util/time_format.h"

namespace tidemark::devstack::vexstore {

namespace {

using json = nlohmann::json;

// Bounds the memory used by the request log; the total request count goes on past it.
constexpr size_t kMaxRecent = 1000;
// Counts bytes of the decoded key, not characters: 400 characters of three UTF-8 bytes each make
// 1200 bytes and are refused.
constexpr size_t kMaxKeyBytes = 1024;
constexpr size_t kMaxBucketBytes = 255;
// Compared with the raw path before any bucket is worked out, so it takes precedence over a
// path-style bucket of the same name.
constexpr const char* kAdminPrefix = "/_devstack/";

// Names match exactly, including case. The function-local static is built once on first use, which
// C++ makes safe for concurrent callers.
const std::set<std::string>& ValidStorageClasses() {
  static const std::set<std::string> s{"STANDARD", "STANDARD_IA", "COLD", "ARCHIVE", "MAZ_STANDARD", "MAZ_STANDARD_IA"};
  return s;
}

// The GET ?acl branch turns these names into grants, so a new name here also needs a case there.
const std::set<std::string>& ValidAcls() {
  static const std::set<std::string> s{"private", "public-read", "public-read-write"};
  return s;
}

// Keys and header values may hold bytes that are not UTF-8. The library's default handler would
// throw on them; replace writes U+FFFD instead, so a reply is still produced but such a key does
// not come back byte for byte.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

HttpResponse JsonReply(int status, const json& j) {
  HttpResponse r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = Dump(j);
  return r;
}

HttpResponse ErrorReply(int status, const std::string& code, const std::string& message, const std::string& requestId) {
  return JsonReply(status, json{{"code", code}, {"message", message}, {"requestId", requestId}});
}

// Gives 32 hexadecimal digits from 16 random bytes. If the random source fails, the request still
// goes on with a fixed id, so ids are not unique in that case.
std::string NewRequestId() {
  unsigned char raw[16];
  if (!util::RandomBytes(raw, sizeof raw)) return "00000000000000000000000000000000";
  return util::HexEncode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
}

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// reading past its end.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Lower-cases and trims as well: " Photos.EU.Example:9000" gives "photos.eu.example". An IPv6
// literal needs its own path because it is full of colons: "[::1]:9000" gives "::1", and one
// without its closing bracket comes back whole.
std::string HostWithoutPort(std::string host) {
  host = ToLowerAscii(TrimSpace(host));
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    return close == std::string::npos ? host : host.substr(1, close - 1);
  }
  size_t colon = host.find(':');
  if (colon != std::string::npos) host.resize(colon);
  return host;
}

// Error kind of the object store -> reply.
HttpResponse StoreError(const Error& e, const std::string& requestId) {
  // Kinds without a case of their own, kStoreIo among them, end in the default branch as a 500.
  switch (e.kind) {
    case kNoSuchKey: return ErrorReply(404, "NoSuchKey", e.text, requestId);
    case kNoSuchUpload: return ErrorReply(404, "NoSuchUpload", e.text, requestId);
    case kInvalidPart: return ErrorReply(400, "InvalidPart", e.text, requestId);
    case kInvalidPartOrder: return ErrorReply(400, "InvalidPartOrder", e.text, requestId);
    case kEntityTooSmall: return ErrorReply(400, "EntityTooSmall", e.text, requestId);
    default:
      // Disk trouble and the like: the details go to standard error for whoever runs the store.
      std::fprintf(stderr, "vex-store: request %s: %s\n", requestId.c_str(), e.text.c_str());
      // The client sees only a fixed text; the request id ties it to the line on standard error.
      return ErrorReply(500, "InternalError", "store failure", requestId);
  }
}

// A store that keeps a byte other than the one it received (past the Content-Md5 check): the
// middle byte changes, and the digest is dropped so the ETag is the MD5 of what is stored.
void FlipStoredByte(RequestBody& body) {
  // Call this only after CheckContentMd5, which needs the digest. With md5 empty, the store
  // computes one from the bytes it really keeps.
  body.md5.clear();
  if (!body.InFile()) {
    // Five bytes change at index 2, a single byte at index 0; an empty body has nothing to change.
    if (!body.memory.empty()) body.memory[body.memory.size() / 2] ^= 0x01;
    return;
  }
  int fd = ::open(body.file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // Works on the spool file in place, before the store renames it. When opening, fstat or the read
  // fails, or the file is empty, the bytes stay as received.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const off_t at = st.st_size / 2;
    char c = 0;
    if (::pread(fd, &c, 1, at) == 1) {
      c ^= 0x01;
      (void)::pwrite(fd, &c, 1, at);
    }
  }
  ::close(fd);
}

// Checks "Content-Md5" against the body's digest; nullopt when absent or equal.
std::optional<HttpResponse> CheckContentMd5(const HttpRequest& req, const std::string& requestId) {
  auto given = req.headers.Get("Content-Md5");
  if (!given) return std::nullopt;
  auto raw = util::Base64Decode(TrimSpace(*given));
  // The header carries the 16 raw digest bytes in base64. An MD5 sent as 32 hexadecimal digits
  // also decodes as base64, but to 24 bytes, so the length test reports it as InvalidDigest and
  // not as a mismatch.
  if (!raw || raw->size() != 16) {
    return ErrorReply(400, "InvalidDigest", "The Content-Md5 you specified is not valid.", requestId);
  }
  // Both sides are raw bytes here, not base64 or hexadecimal text.
  if (*raw != req.body.md5) {
    return ErrorReply(400, "BadDigest", "The Content-Md5 you specified did not match what we received.", requestId);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> UserMetaOf(const Headers& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : h.fields()) {
    // The prefix is 11 characters long, so "X-Kvo-Meta-Color: red" becomes ("color", "red"), and a
    // header that is the bare prefix with no name after it is dropped. Fields with the same name
    // each get their own entry, in header order.
    std::string lower = ToLowerAscii(f.name);
    if (StartsWith(lower, "x-kvo-meta-") && lower.size() > 11) out.emplace_back(lower.substr(11), f.value);
  }
  return out;
}

// Reads the headers an object keeps; fails on an invalid storage class or canned ACL.
std::optional<HttpResponse> FillMetaFromHeaders(const HttpRequest& req, ObjectMeta& m, const std::string& requestId,
                                                const std::string& defaultType) {
  // On a refusal the record is only partly filled, so callers must answer with the returned reply
  // and not store it.
  const Headers& h = req.headers;
  m.contentType = h.GetOr("Content-Type");
  if (m.contentType.empty()) m.contentType = defaultType;
  m.cacheControl = h.GetOr("Cache-Control");
  m.contentDisposition = h.GetOr("Content-Disposition");
  m.contentEncoding = h.GetOr("Content-Encoding");
  m.contentLanguage = h.GetOr("Content-Language");
  m.expires = h.GetOr("Expires");
  m.storageClass = h.GetOr("x-kvo-storage-class");
  // An absent class is allowed and gets its default below; only a class that was given and is
  // unknown is refused.
  if (!m.storageClass.empty() && !ValidStorageClasses().count(m.storageClass)) {
    return ErrorReply(400, "InvalidStorageClass", "The storage class you specified is not valid.", requestId);
  }
  if (m.storageClass.empty()) m.storageClass = "STANDARD";
  m.acl = h.GetOr("x-kvo-acl");
  if (!m.acl.empty() && !ValidAcls().count(m.acl)) {
    return ErrorReply(400, "InvalidArgument", "The canned ACL you specified is not valid.", requestId);
  }
  if (m.acl.empty()) m.acl = "private";
  m.tagging = h.GetOr("x-kvo-tagging");
  // Both checksums are kept as the client sent them, to be returned on reads.
  m.contentSha256 = h.GetOr("x-kvo-content-sha256");
  m.contentCrc32 = h.GetOr("x-kvo-content-crc32");
  m.userMeta = UserMetaOf(h);
  return std::nullopt;
}

// Shared by GET and HEAD. An empty field means the header was not given at upload, so it is left
// out or gets its default. Single-valued headers use Set, while user metadata uses Add so that
// repeated names all survive.
void AddObjectHeaders(HttpResponse& r, const ObjectMeta& m, bool head) {
  r.headers.Set("Content-Type", m.contentType.empty() ? "application/octet-stream" : m.contentType);
  r.headers.Set("ETag", "\"" + m.etag + "\"");
  r.headers.Set("Last-Modified", util::FormatRFC1123(m.lastModified));
  r.headers.Set("Accept-Ranges", "bytes");
  if (!m.cacheControl.empty()) r.headers.Set("Cache-Control", m.cacheControl);
  if (!m.contentDisposition.empty()) r.headers.Set("Content-Disposition", m.contentDisposition);
  if (!m.contentEncoding.empty()) r.headers.Set("Content-Encoding", m.contentEncoding);
  if (!m.contentLanguage.empty() && !head) r.headers.Set("Content-Language", m.contentLanguage);
  if (!m.expires.empty()) r.headers.Set("Expires", m.expires);
  if (!m.contentSha256.empty()) r.headers.Set("x-kvo-content-sha256", m.contentSha256);
  if (!m.contentCrc32.empty()) r.headers.Set("x-kvo-content-crc32", m.contentCrc32);
  // Tags are joined by '&', so the count is one more than the separators: "a=1&b=2" has one '&'
  // and counts 2.
  if (!m.tagging.empty()) {
    // The count is what the service reports; the text itself lets tests see what was sent.
    r.headers.Set("x-kvo-tagging-count", std::to_string(1 + std::count(m.tagging.begin(), m.tagging.end(), '&')));
    r.headers.Set("x-kvo-tagging", m.tagging);
  }
  r.headers.Set("x-kvo-storage-class", m.storageClass.empty() ? "STANDARD" : m.storageClass);
  r.headers.Set("x-kvo-object-type", m.objectType.empty() ? "Normal" : m.objectType);
  if (!m.restore.empty()) r.headers.Set("x-kvo-restore", m.restore);
  for (const auto& [name, value] : m.userMeta) r.headers.Add("x-kvo-meta-" + name, value);
}

// An archived object can be read only while a finished restore keeps a copy.
bool ArchivedWithoutCopy(const ObjectMeta& m) {
  // A plain text search in the restore value. No restore text, or one saying
  // ongoing-request="true", leaves the object unreadable; ongoing-request="false" followed by
  // anything else opens it. Only ARCHIVE is held back, so a COLD object is readable at once.
  return m.storageClass == "ARCHIVE" && m.restore.find("ongoing-request=\"false\"") == std::string::npos;
}

// The whole text must be a number from 1 to 10000: "7" and "007" both give 7, while "", "+7",
// "7x", "0" and "10001" give nullopt. A number too large for int is caught through ec.
std::optional<int> ParsePartNumber(const std::string& s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 1 || v > 10000) return std::nullopt;
  return v;
}

// The file slices of bytes [first, first+length) of an object made of `segs`. Every descriptor
// goes into the reply (even unused ones), so the server closes them all.
std::vector<HttpResponse::FileBody> SliceSegments(const std::vector<OpenSegment>& segs, uint64_t first,
                                                  uint64_t length) {
  // Walks the segments while tracking where each begins in the whole object. With three segments
  // of 5 bytes, first 3 and length 4, the first gives offset 3 length 2, the second offset 0
  // length 2, and the third is passed on without a slice.
  std::vector<HttpResponse::FileBody> out;
  uint64_t start = 0;
  for (const auto& s : segs) {
    uint64_t end = start + s.size;
    HttpResponse::FileBody fb;
    fb.fd = s.fd;
    // Both ranges are half-open, so a request that ends exactly where a segment starts does not
    // touch it.
    if (length > 0 && first < end && first + length > start) {
      uint64_t from = std::max(first, start);
      uint64_t to = std::min(first + length, end);
      // The offset counts from the start of this segment's file, not of the object.
      fb.offset = from - start;
      fb.length = to - from;
    }
    out.push_back(fb);
    start = end;
  }
  return out;
}

// A listing bound ("maxUploads", "maxParts"): absent gives 1000; else 1 to 1000.
std::optional<int> ParseListMax(const kvo::ParamMap& params, const std::string& name) {
  auto it = params.find(name);
  // Only a missing parameter gets the default; one that is present but empty, as in "?maxParts=",
  // is refused below.
  if (it == params.end()) return 1000;
  int v = 0;
  const std::string& s = it->second;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 1 || v > 1000) return std::nullopt;
  return v;
}

// One page of the upload listing. Pages end between keys, so a key marker resumes without
// losing uploads; only a key with more uploads than fit a page is cut (its rest is skipped).
json UploadListing(const std::string& bucket, const std::string& prefix, const std::string& keyMarker, int maxUploads,
                   const std::vector<UploadSummary>& all) {
  // Expects `all` sorted by key, as ListUploads returns it: the page cut below looks only at
  // neighbours to find uploads of the same key. The pointers refer into `all`, which must outlive
  // the page.
  std::vector<const UploadSummary*> match;
  for (const auto& u : all) {
    if (u.key.compare(0, prefix.size(), prefix) != 0) continue;
    // Strictly greater, because the marker is the last key already shown. The comparison must
    // agree with the order of the list, or pages would repeat or lose keys.
    if (!keyMarker.empty() && u.key <= keyMarker) continue;
    match.push_back(&u);
  }
  size_t take = std::min(match.size(), static_cast<size_t>(maxUploads));
  bool truncated = take < match.size();
  if (truncated) {
    // Moves the end of the page back to a key boundary. With keys a, b, b, c and a page of 2,
    // position 1 and the first one left out are both b, so the page shrinks to just a; the next
    // page, after marker a, then holds both b uploads.
    size_t cut = take;
    while (cut > 0 && match[cut - 1]->key == match[take]->key) --cut;
    // A cut of 0 means one key fills the page and runs on beyond it. Keeping the full page lets
    // the listing move forward instead of returning nothing with the same marker.
    if (cut > 0) take = cut;
  }
  json uploads = json::array();
  for (size_t i = 0; i < take; ++i) {
    const UploadSummary& u = *match[i];
    uploads.push_back({{"key", u.key},
                       {"uploadId", u.uploadId},
                       {"initiated", util::FormatISO8601(u.initiated)},
                       {"storageClass", u.storageClass},
                       {"owner", {{"id", u.owner}, {"displayName", u.owner}}}});
  }
  return json{{"bucket", bucket},
              {"prefix", prefix},
              {"keyMarker", keyMarker},
              {"nextKeyMarker", truncated && take > 0 ? match[take - 1]->key : ""},
              {"maxUploads", maxUploads},
              {"isTruncated", truncated},
              {"uploads", uploads}};
}

}  // namespace

// Tries the host form first, then the path form. With domain "store.test", Host
// "photos.eu.store.test:9000" and path "/a/b" give bucket "photos" and key "a/b", the same as path
// "/photos/a/b" on another host. A bucket taken from the host is lower-case, as the host was
// folded; one from the path keeps its case.
Addressed ResolveAddress(const std::string& hostHeader, const std::string& decodedPath, const std::string& domain) {
  Addressed a;
  std::string host = HostWithoutPort(hostHeader);
  std::string suffix = "." + ToLowerAscii(domain);
  // An empty domain turns the host form off. The strict size test leaves at least one character
  // before the suffix and keeps the subtraction below from wrapping around.
  if (!domain.empty() && host.size() > suffix.size() &&
      host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
    std::string prefix = host.substr(0, host.size() - suffix.size());
    // Exactly two non-empty labels must precede the domain. "photos.store.test" has no region
    // label and "a.b.c.store.test" has one too many, so both are read as path style.
    size_t dot = prefix.find('.');
    // BUCKET.REGION.<domain>: the bucket is in the host, the whole path is the key.
    if (dot != std::string::npos && dot > 0 && prefix.find('.', dot + 1) == std::string::npos && dot + 1 < prefix.size()) {
      a.virtualHost = true;
      a.bucket = prefix.substr(0, dot);
      // Removes one leading slash only; further slashes belong to the key.
      a.key = decodedPath.empty() ? "" : decodedPath.substr(decodedPath[0] == '/' ? 1 : 0);
      return a;
    }
  }
  std::string_view p = decodedPath;
  if (!p.empty() && p[0] == '/') p.remove_prefix(1);
  size_t slash = p.find('/');
  // Without a slash, substr takes the rest, so "/photos" and "/photos/" both name the bucket with
  // an empty key, while "/photos//x" gives the key "/x".
  a.bucket = std::string(p.substr(0, slash));
  a.key = slash == std::string_view::npos ? "" : std::string(p.substr(slash + 1));
  return a;
}

// The store holds mutexes and cannot be copied, so the service works on the caller's object, which
// must outlive it.
StoreService::StoreService(StoreOptions options, ObjectStore& store, FaultPlan& faults)
    : opts_(std::move(options)), store_(store), faults_(faults) {}

// Answers without going through Handle, so it makes its own request id, sets the common headers
// itself and leaves no record in the stats.
HttpResponse StoreService::ServerRefusal(int status, const std::string& message) {
  // The two specific codes are tested first; of the rest, 500 and above become NotImplemented and
  // lower ones InvalidRequest.
  std::string code = status == 413 ? "EntityTooLarge" : status == 431 ? "RequestHeaderSectionTooLarge"
                   : status >= 500 ? "NotImplemented" : "InvalidRequest";
  std::string requestId = NewRequestId();
  HttpResponse r = ErrorReply(status, code, message, requestId);
  r.headers.Set("x-kvo-request-id", requestId);
  r.headers.Set("Server", "vex-store");
  return r;
}

void StoreService::Remember(Record r) {
  std::lock_guard<std::mutex> lk(statsMu_);
  // Count and log change under one lock, so the stats endpoint never sees one without the other.
  ++requests_;
  recent_.push_back(std::move(r));
  while (recent_.size() > kMaxRecent) recent_.pop_front();
}

HttpResponse StoreService::Handle(HttpRequest& req) {
  // An id sent by the client is kept, so a caller can find its own request in the stats by that
  // id.
  std::string requestId = req.headers.GetOr("x-kvo-request-id");
  if (requestId.empty()) requestId = NewRequestId();
  HttpResponse resp;
  // Admin requests skip the fault rules, the signature check and the log, so controlling a test
  // does not disturb what it measures.
  if (StartsWith(req.path, kAdminPrefix)) {
    resp = HandleAdmin(req, requestId);
  } else {
    std::string fault;
    resp = HandleStore(req, requestId, &fault);
    Record rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.query = req.rawQuery;
    rec.fault = fault;
    rec.requestId = requestId;
    // A reset connection carries no HTTP status, so it is logged as 0.
    rec.status = resp.reset ? 0 : resp.status;
    rec.bodyBytes = req.body.size;
    rec.bodyMd5 = util::HexEncode(req.body.md5);
    Remember(std::move(rec));
  }
  // Set after the handlers, so error and injected replies carry them too.
  resp.headers.Set("x-kvo-request-id", requestId);
  resp.headers.Set("Server", "vex-store");
  return resp;
}

HttpResponse StoreService::HandleStore(HttpRequest& req, const std::string& requestId, std::string* faultText) {
  auto uri = PercentDecode(req.path);
  auto query = ParseQuery(req.rawQuery);
  if (!uri || !query) return ErrorReply(400, "InvalidURI", "Couldn't parse the specified URI.", requestId);
  kvo::ParamMap params;
  std::vector<std::string> paramNames;
  // A repeated parameter keeps its last value in params, while paramNames lists each occurrence
  // for the fault rules.
  for (auto& [k, v] : *query) {
    paramNames.push_back(k);
    params[k] = v;
  }

  // Faults come first: they stand for failures in front of the store (with after=1: for an
  // answer lost on its way back).
  std::optional<FaultAction> fault = faults_.Pick(req.method, req.path, paramNames);
  // Dereferences the chosen fault, so call it only when there is one. A body of "json" gives a
  // JSON error, with a code only if the rule names one; "garbage" gives HTML that a JSON client
  // cannot parse; anything else leaves the body empty.
  auto faultReply = [&]() {
    HttpResponse r;
    if (fault->body == "json") {
      json j{{"message", "injected fault"}, {"requestId", requestId}};
      if (!fault->code.empty()) j["code"] = fault->code;
      r = JsonReply(fault->status, j);
    } else {
      r.status = fault->status;
      if (fault->body == "garbage") {
        r.headers.Set("Content-Type", "text/html");
        r.body = "<html>upstream failure</html>";
      }
    }
    return r;
  };
  if (fault) {
    *faultText = fault->rule;
    switch (fault->mode) {
      // Ends here before any work is done, so a reset request never changes the store.
      case FaultMode::kReset: {
        HttpResponse r;
        r.reset = true;
        return r;
      }
      case FaultMode::kStatus500:
      case FaultMode::kStatus503:
      case FaultMode::kHttp400:
      case FaultMode::kStatus:
        // Without `after` the store is not touched. With it, a PUT really stores its object and
        // the client still gets the error, which is the case a retrying client has to cope with.
        if (!fault->after) return faultReply();
        break;  // carried out below, then answered with the fault
      case FaultMode::kTruncate:
      case FaultMode::kDelay:
      case FaultMode::kFlip:
        break;  // applied to the normal reply below (a flip of an upload: to what is stored)
    }
  }

  HttpResponse resp;
  AuthInput in;
  in.request = &req;
  in.uri = *uri;
  in.params = params;
  in.now = util::NowUTCSeconds();
  in.maxClockSkew = opts_.maxClockSkew;
  std::string accessKey;
  // Comes before the address is resolved, so a badly signed request gets the signature error even
  // if its bucket is invalid too. On success accessKey becomes the owner of new objects and
  // uploads. A refusal still reaches the fault handling at the end.
  if (auto failure = VerifyRequest(in, opts_.credentials, &accessKey)) {
    resp = ErrorReply(failure->status, failure->code, failure->message, requestId);
  } else {
    Addressed a = ResolveAddress(req.headers.GetOr("Host"), *uri, opts_.domain);
    const std::string& m = req.method;
    bool hasUploadId = params.count("uploadId") > 0;
    // The order of these branches matters. Those that look at uploadId, uploads or acl must
    // precede the plain one for the same method; otherwise a part upload would be stored as the
    // whole object, and an abort would delete the object.
    if (a.bucket.empty() || a.bucket.size() > kMaxBucketBytes) {
      resp = ErrorReply(400, "InvalidBucketName", "The specified bucket is not valid.", requestId);
    } else if (m == "GET" && a.key.empty() && params.count("uploads")) {
      auto maxUploads = ParseListMax(params, "maxUploads");
      if (!maxUploads) {
        resp = ErrorReply(400, "InvalidArgument", "maxUploads must be an integer between 1 and 1000.", requestId);
      } else {
        auto all = store_.ListUploads(a.bucket);
        // Looking up a missing prefix or keyMarker yields an empty string, which UploadListing
        // treats as no restriction.
        if (!all) resp = StoreError(all.error(), requestId);
        else resp = JsonReply(200, UploadListing(a.bucket, params["prefix"], params["keyMarker"], *maxUploads, *all));
      }
    } else if (a.key.empty()) {
      resp = ErrorReply(501, "NotImplemented", "Bucket operations are not implemented by this store.", requestId);
    } else if (a.key.size() > kMaxKeyBytes) {
      resp = ErrorReply(400, "KeyTooLongError", "Your key is too long.", requestId);
    } else if (m == "PUT" && hasUploadId) {
      // A missing part number is passed on as empty text, which the parser refuses like any other
      // bad one.
      auto pn = ParsePartNumber(params.count("partNumber") ? params["partNumber"] : "");
      if (!pn) {
        resp = ErrorReply(400, "InvalidArgument", "Part number must be an integer between 1 and 10000.", requestId);
      } else if (auto bad = CheckContentMd5(req, requestId)) {
        resp = *bad;
      } else {
        // Must stay between the digest check and the store call: earlier, the upload would be
        // refused with BadDigest; later, the stored bytes would be correct.
        if (fault && fault->mode == FaultMode::kFlip) FlipStoredByte(req.body);
        auto etag = store_.PutPart(params["uploadId"], a.bucket, a.key, *pn, req.body);
        if (!etag) {
          resp = StoreError(etag.error(), requestId);
        } else {
          {
            // Taken only once the part is stored, so other requests do not wait for disk work.
            // Only successful uploads count, and sending the same part twice counts 2, which makes
            // needless resends visible. Completion and abort leave the entry in place.
            std::lock_guard<std::mutex> lk(statsMu_);
            UploadCount& c = uploadCounts_[params["uploadId"]];
            c.bucket = a.bucket;
            c.key = a.key;
            ++c.partUploads;
          }
          resp.status = 200;
          resp.headers.Set("ETag", "\"" + *etag + "\"");
        }
      }
    } else if (m == "PUT") {
      ObjectMeta meta;
      meta.bucket = a.bucket;
      meta.key = a.key;
      meta.owner = accessKey;
      if (auto bad = FillMetaFromHeaders(req, meta, requestId, "application/octet-stream")) {
        resp = *bad;
      } else if (auto badMd5 = CheckContentMd5(req, requestId)) {
        resp = *badMd5;
      } else {
        if (fault && fault->mode == FaultMode::kFlip) FlipStoredByte(req.body);
        auto stored = store_.Put(meta, req.body);
        if (!stored) {
          resp = StoreError(stored.error(), requestId);
        } else {
          resp.status = 200;
          resp.headers.Set("ETag", "\"" + stored->etag + "\"");
          if (!stored->contentCrc32.empty()) resp.headers.Set("x-kvo-content-crc32", stored->contentCrc32);
        }
      }
    } else if (m == "POST" && params.count("uploads")) {
      ObjectMeta meta;
      meta.bucket = a.bucket;
      meta.key = a.key;
      meta.owner = accessKey;
      // The headers of this request describe the future object; completion adds only user metadata
      // and a CRC.
      if (auto bad = FillMetaFromHeaders(req, meta, requestId, "application/octet-stream")) {
        resp = *bad;
      } else {
        auto id = store_.CreateUpload(meta);
        if (!id) resp = StoreError(id.error(), requestId);
        else resp = JsonReply(200, json{{"bucket", a.bucket}, {"key", a.key}, {"uploadId", *id}});
      }
    } else if (m == "POST" && hasUploadId) {
      std::vector<PartInfo> parts;
      std::string parseError;
      auto text = req.body.ReadAll();
      if (!text) {
        parseError = "cannot read the request body";
      } else {
        // With exceptions turned off, bad JSON comes back as a discarded value, which the next
        // test must catch before anything else is read from it.
        json j = json::parse(*text, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("parts") || !j["parts"].is_array()) {
          parseError = "The request body must be a JSON object with a \"parts\" list.";
        } else {
          // The whole list is checked before the store is called, so one malformed entry refuses
          // the completion and leaves the upload as it was. Parts keep the client's order, for
          // which the store has an error kind of its own.
          for (const auto& p : j["parts"]) {
            if (!p.is_object() || !p.contains("partNumber") || !p["partNumber"].is_number_integer() ||
                !p.contains("eTag") || !p["eTag"].is_string()) {
              parseError = "Each part needs an integer \"partNumber\" and a string \"eTag\".";
              break;
            }
            parts.push_back({p["partNumber"].get<int>(), p["eTag"].get<std::string>()});
          }
        }
      }
      if (!parseError.empty()) {
        resp = ErrorReply(400, "MalformedRequestBody", parseError, requestId);
      } else {
        ObjectMeta extra;
        extra.userMeta = UserMetaOf(req.headers);
        extra.contentCrc32 = req.headers.GetOr("x-kvo-content-crc32");
        auto done = store_.Complete(params["uploadId"], a.bucket, a.key, parts, extra, opts_.minPartSize);
        if (!done) {
          resp = StoreError(done.error(), requestId);
        } else {
          std::string location = "http://" + req.headers.GetOr("Host") + "/" + PercentEncode(a.bucket) + "/" +
                                 PercentEncode(a.key, true);
          resp = JsonReply(200, json{{"location", location}, {"bucket", a.bucket}, {"key", a.key}, {"eTag", done->etag}});
          if (!done->contentCrc32.empty()) resp.headers.Set("x-kvo-content-crc32", done->contentCrc32);
        }
      }
    } else if (m == "DELETE" && hasUploadId) {
      auto st = store_.Abort(params["uploadId"], a.bucket, a.key);
      if (!st) resp = StoreError(st.error(), requestId);
      else resp.status = 204;
    } else if (m == "DELETE") {
      auto st = store_.Delete(a.bucket, a.key);
      // Deleting a missing key counts as success, so a repeated DELETE gets 204 each time. The
      // abort branch makes no such exception.
      if (!st && st.error().kind != kNoSuchKey) resp = StoreError(st.error(), requestId);
      else resp.status = 204;
    } else if (m == "GET" && hasUploadId) {
      auto maxParts = ParseListMax(params, "maxParts");
      // 0 starts at the first part, and -1 stands for a marker that could not be read. The ec test
      // is needed because from_chars leaves the value unchanged on overflow, which would look like
      // 0.
      int marker = 0;
      if (params.count("partNumberMarker")) {
        const std::string& pm = params["partNumberMarker"];
        auto [p, ec] = std::from_chars(pm.data(), pm.data() + pm.size(), marker);
        if (pm.empty() || ec != std::errc() || p != pm.data() + pm.size() || marker < 0) marker = -1;
      }
      if (!maxParts || marker < 0) {
        resp = ErrorReply(400, "InvalidArgument",
                          "maxParts must be between 1 and 1000 and partNumberMarker a part number.", requestId);
      } else {
        auto listed = store_.ListParts(params["uploadId"], a.bucket, a.key);
        if (!listed) {
          resp = StoreError(listed.error(), requestId);
        } else {
          const auto& [up, all] = *listed;
          json parts = json::array();
          // Relies on ListParts returning ascending numbers. With parts 1, 2 and 5 and maxParts 2,
          // the page holds 1 and 2, remaining is 1 and the next marker 2; asking again with marker
          // 2 gives part 5, no remainder and a next marker of 0.
          int last = 0;
          size_t remaining = 0;
          for (const auto& p : all) {
            if (p.partNumber <= marker) continue;
            if (static_cast<int>(parts.size()) == *maxParts) {
              ++remaining;
              continue;
            }
            parts.push_back({{"partNumber", p.partNumber},
                             {"lastModified", util::FormatISO8601(p.lastModified)},
                             {"eTag", p.etag},
                             {"size", p.size}});
            last = p.partNumber;
          }
          resp = JsonReply(200, json{{"bucket", a.bucket},
                                     {"key", a.key},
                                     {"uploadId", params["uploadId"]},
                                     {"initiated", util::FormatISO8601(up.lastModified)},
                                     {"storageClass", up.storageClass.empty() ? "STANDARD" : up.storageClass},
                                     {"partNumberMarker", marker},
                                     {"nextPartNumberMarker", remaining > 0 ? last : 0},
                                     {"maxParts", *maxParts},
                                     {"isTruncated", remaining > 0},
                                     {"parts", parts}});
        }
      }
    } else if (m == "GET" && params.count("acl")) {
      auto meta = store_.Head(a.bucket, a.key);
      // Two separate tests are needed: the result itself fails on store trouble, while an empty
      // optional inside a good result means there is no such key.
      if (!meta) {
        resp = StoreError(meta.error(), requestId);
      } else if (!meta.value()) {
        resp = ErrorReply(404, "NoSuchKey", "The specified key does not exist.", requestId);
      } else {
        const ObjectMeta& om = **meta;
        json grants = json::array();
        // The owner always gets full control, whatever the canned ACL. json::array is spelled out
        // because the library otherwise decides from the contents whether a braced list is an
        // array or an object.
        grants.push_back({{"grantee", json::array({json{{"id", om.owner}}})},
                          {"permission", json::array({"FULL_CONTROL"})},
                          {"effect", "Allow"}});
        if (om.acl == "public-read" || om.acl == "public-read-write") {
          json perms = json::array({"READ"});
          if (om.acl == "public-read-write") perms.push_back("WRITE");
          grants.push_back({{"grantee", json::array({json{{"id", "*"}}})}, {"permission", perms}, {"effect", "Allow"}});
        }
        resp = JsonReply(200, json{{"owner", {{"id", om.owner}}}, {"accessControlList", grants}});
      }
    } else if (m == "GET" || m == "HEAD") {
      bool head = m == "HEAD";
      auto meta = store_.Head(a.bucket, a.key);
      if (!meta) {
        resp = StoreError(meta.error(), requestId);
      } else if (!meta.value()) {
        resp = ErrorReply(404, "NoSuchKey", "The specified key does not exist.", requestId);
      } else if (!head && ArchivedWithoutCopy(**meta)) {
        // HEAD is let through, so a client can still see the storage class and follow the restore.
        resp = ErrorReply(403, "InvalidObjectState", "The object is archived; restore it before reading.", requestId);
      } else {
        const ObjectMeta& om = **meta;
        ByteRange range;
        RangeKind kind = RangeKind::kNone;
        // A HEAD ignores Range and describes the whole object. While kind stays kNone, the reply
        // is a full 200.
        if (auto rh = req.headers.Get("Range"); rh && !head) kind = ParseSingleRange(*rh, om.size, &range);
        if (kind == RangeKind::kUnsatisfiable) {
          resp = ErrorReply(416, "InvalidRange", "The requested range is not satisfiable.", requestId);
          resp.headers.Set("Content-Range", "bytes */" + std::to_string(om.size));
        } else {
          // Opened only after every refusal above, because the caller must close these descriptors
          // and an error reply has no place for them. A HEAD needs no bytes and opens nothing.
          auto segs = head ? Result<std::vector<OpenSegment>>(std::vector<OpenSegment>()) : store_.OpenData(om);
          if (!segs) {
            resp = StoreError(segs.error(), requestId);
          } else {
            resp.status = kind == RangeKind::kSatisfiable ? 206 : 200;
            AddObjectHeaders(resp, om, head);
            if (head) {
              // The reply to a HEAD has no body to measure, so the length comes from the record.
              resp.headers.Set("Content-Length", std::to_string(om.size));
              if (!om.contentMd5.empty()) resp.headers.Set("Content-Md5", om.contentMd5);
            } else {
              uint64_t first = kind == RangeKind::kSatisfiable ? range.first : 0;
              uint64_t length = kind == RangeKind::kSatisfiable ? range.Length() : om.size;
              resp.files = SliceSegments(*segs, first, length);
              if (kind == RangeKind::kSatisfiable) {
                // The last position is inclusive: bytes 2 to 5 of a 10-byte object read "bytes
                // 2-5/10" and are 4 bytes.
                resp.headers.Set("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                      std::to_string(range.last) + "/" + std::to_string(om.size));
              } else if (!om.contentMd5.empty()) {
                // The digest covers the whole object, so a partial reply must not carry it.
                // Multipart objects have none.
                resp.headers.Set("Content-Md5", om.contentMd5);
              }
            }
          }
        }
      }
    } else {
      resp = ErrorReply(405, "MethodNotAllowed", "The specified method is not allowed against this resource.", requestId);
    }
  }

  if (fault && fault->after) return faultReply();
  if (fault && fault->mode == FaultMode::kDelay) resp.delay = std::chrono::milliseconds(fault->delayMs);
  // A PUT is left out because its flip already went into the stored body; other methods get one
  // byte of the reply changed, past any headers that describe the correct bytes.
  if (fault && fault->mode == FaultMode::kFlip && req.method != "PUT" && resp.BodyLength() > 0) {
    resp.flipAt = resp.BodyLength() / 2;
  }
  if (fault && fault->mode == FaultMode::kTruncate) {
    if (resp.BodyLength() == 0) {
      // Nothing to cut: announce a body that never comes.
      resp.files.clear();
      resp.body = "{\"truncated\":true}";
      resp.headers.Set("Content-Type", "application/json");
      // The headers announce the 18-byte body above, and none of it is sent.
      resp.truncateAt = 0;
    } else {
      // A 10-byte body stops after 5, so the client receives less than was announced.
      resp.truncateAt = resp.BodyLength() / 2;
    }
  }
  return resp;
}

HttpResponse StoreService::HandleAdmin(HttpRequest& req, const std::string& requestId) {
  // No configured token means the endpoints do not exist at all, rather than being open to
  // everyone.
  if (opts_.adminToken.empty()) {
    return ErrorReply(404, "NotFound", "The admin endpoints are off (start with --admin-token).", requestId);
  }
  auto given = req.headers.Get("X-Devstack-Admin-Token");
  // CRYPTO_memcmp reads the same number of bytes from both buffers, so the sizes must match first.
  // Its running time does not depend on where the bytes differ.
  if (!given || given->size() != opts_.adminToken.size() ||
      CRYPTO_memcmp(given->data(), opts_.adminToken.data(), given->size()) != 0) {
    return ErrorReply(403, "AccessDenied", "Wrong or missing X-Devstack-Admin-Token.", requestId);
  }
  // The rest of the raw path must match an endpoint exactly: "/_devstack/stats" gives "stats",
  // while "stats/" is unknown.
  std::string what = req.path.substr(std::string(kAdminPrefix).size());
  auto body = req.body.ReadAll();
  if (!body) return ErrorReply(500, "InternalError", "cannot read the request body", requestId);

  if (what == "faults") {
    if (req.method == "POST" || req.method == "PUT") {
      if (auto st = faults_.Replace(*body); !st) return ErrorReply(400, "InvalidArgument", st.error().text, requestId);
    } else if (req.method == "DELETE") {
      faults_.Clear();
    } else if (req.method != "GET") {
      return ErrorReply(405, "MethodNotAllowed", "GET, POST or DELETE", requestId);
    }
    // GET and each successful change end here, so a caller that replaces or clears the rules sees
    // the resulting list at once.
    json rules = json::array();
    for (const auto& r : faults_.Rules()) rules.push_back({{"rule", r.ToString()}, {"seen", r.seen}, {"fired", r.fired}});
    return JsonReply(200, json{{"rules", rules}, {"fired", faults_.Fired()}});
  }
  if (what == "stats") {
    // Held until the reply is built, so the count and the list belong to the same moment;
    // finishing store requests wait meanwhile in Remember.
    std::lock_guard<std::mutex> lk(statsMu_);
    if (req.method == "DELETE") {
      // Resets only the request count and the log; the upload counts and the number of fired
      // faults go on. The reply shows the state after the reset.
      requests_ = 0;
      recent_.clear();
    } else if (req.method != "GET") {
      return ErrorReply(405, "MethodNotAllowed", "GET or DELETE", requestId);
    }
    json recent = json::array();
    for (const auto& r : recent_) {
      recent.push_back({{"method", r.method}, {"path", r.path}, {"query", r.query}, {"status", r.status},
                        {"fault", r.fault}, {"requestId", r.requestId}, {"bodyBytes", r.bodyBytes},
                        {"bodyMd5", r.bodyMd5}});
    }
    return JsonReply(200, json{{"requests", requests_}, {"faultsFired", faults_.Fired()}, {"recent", recent}});
  }
  if (what == "uploads") {
    if (req.method != "GET") return ErrorReply(405, "MethodNotAllowed", "GET", requestId);
    std::lock_guard<std::mutex> lk(statsMu_);
    json list = json::array();
    for (const auto& [id, c] : uploadCounts_) {
      list.push_back({{"uploadId", id}, {"bucket", c.bucket}, {"key", c.key}, {"partUploads", c.partUploads}});
    }
    return JsonReply(200, json{{"uploads", list}});
  }
  if (what == "upload") {
    if (req.method != "POST") return ErrorReply(405, "MethodNotAllowed", "POST", requestId);
    auto q = ParseQuery(req.rawQuery);
    std::string uploadId;
    // A query that cannot be parsed leaves the id empty, so it is refused below together with a
    // missing one.
    if (q) {
      for (auto& [k, v] : *q) {
        if (k == "uploadId") uploadId = v;
      }
    }
    json j = json::parse(*body, nullptr, false);
    // is_discarded must be tested before the lookups, and contains before the type test, since
    // each step relies on the one before.
    if (uploadId.empty() || j.is_discarded() || !j.is_object() || !j.contains("initiated") ||
        !j["initiated"].is_number_integer()) {
      return ErrorReply(400, "InvalidArgument", "want ?uploadId=U and a body {\"initiated\": unix seconds}", requestId);
    }
    auto st = store_.SetUploadInitiated(uploadId, j["initiated"].get<int64_t>());
    if (!st) return StoreError(st.error(), requestId);
    HttpResponse r;
    r.status = 204;
    return r;
  }
  if (what == "object") {
    if (req.method != "POST") return ErrorReply(405, "MethodNotAllowed", "POST", requestId);
    auto q = ParseQuery(req.rawQuery);
    if (!q) return ErrorReply(400, "InvalidURI", "bad query", requestId);
    std::string bucket, key;
    for (auto& [k, v] : *q) {
      if (k == "bucket") bucket = v;
      if (k == "key") key = v;
    }
    json j = json::parse(*body, nullptr, false);
    if (bucket.empty() || key.empty() || j.is_discarded() || !j.is_object()) {
      return ErrorReply(400, "InvalidArgument", "want ?bucket=B&key=K and a JSON object body", requestId);
    }
    // Optionals let SetState tell a field that was left out from one that was given. A field that
    // is present must be a string, so an explicit null is refused.
    std::optional<std::string> sc, restore;
    if (j.contains("storageClass")) {
      if (!j["storageClass"].is_string()) return ErrorReply(400, "InvalidArgument", "storageClass must be a string", requestId);
      sc = j["storageClass"].get<std::string>();
    }
    if (j.contains("restore")) {
      if (!j["restore"].is_string()) return ErrorReply(400, "InvalidArgument", "restore must be a string", requestId);
      restore = j["restore"].get<std::string>();
    }
    // The restore text set here is what ArchivedWithoutCopy later searches, so this call decides
    // whether a GET may read an archived object.
    auto st = store_.SetState(bucket, key, sc, restore);
    if (!st) return StoreError(st.error(), requestId);
    HttpResponse r;
    r.status = 204;
    return r;
  }
  return ErrorReply(404, "NotFound", "unknown admin endpoint", requestId);
}

}  // namespace tidemark::devstack::vexstore
