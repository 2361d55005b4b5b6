/*
 * Opens a Kodo object for copying and reads its bytes, whole or by range. Opening signs one
 * download URL, sends a small probe GET for the headers, then asks the bucket manager's stat for
 * the size, file type and hash. The results go into a source object whose later reads send their
 * own requests to the same signed URL. Reads that line up with the qetag blocks also produce block
 * digests while the bytes pass through.
 */
#include "sources/kodo_data_source.h"

#include <strings.h>

#include <ctime>
#include <regex>

#include "log/log.h"
#include "providers/kodo/kodo_auth.h"
#include "providers/kodo/qetag.h"
#include "util/format.h"

namespace tidemark::sources {
namespace {

// Counts from the signing when the source is opened, not from the start of each read.
constexpr int64_t kDeadlineSeconds = 1800;

// Parses as an absolute URL: a scheme, "://", a host and nothing a URL may not hold.
Status parseURL(const std::string& url) {
  // The scheme is required, so a domain given as a bare host name is refused. The dot does not
  // match line breaks, so a key holding one is refused as well. Being static, the pattern is
  // compiled once.
  static const std::regex kURL(R"(^[A-Za-z][A-Za-z0-9+.-]*://[^/?#\s]+(/.*)?$)");
  if (!std::regex_match(url, kURL)) return util::Errorf("parse %q: invalid URL", url);
  return Ok();
}

// Without a '?' find gives npos, and substr then returns the whole URL.
std::string bareURL(const std::string& url) { return url.substr(0, url.find('?')); }

// Takes the qetag block digests of the bytes as they arrive, while they are still in cache.
class QetagReader : public net::ReadCloser {
 public:
  // Keeps references only: the inner reader and the hasher must outlive this object, as the locals
  // of getBodyStream do.
  QetagReader(net::ReadCloser& inner, providers::kodo::QetagHasher& hasher) : inner_(inner), hasher_(hasher) {}
  Result<size_t> Read(char* buf, size_t n) override {
    auto r = inner_.Read(buf, n);
    // Only the bytes actually delivered are hashed, *r of them and not n, since a read may fill
    // just part of the buffer.
    if (r.ok() && *r > 0) hasher_.Update(buf, *r);
    return r;
  }
  Status Close() override { return inner_.Close(); }

 private:
  net::ReadCloser& inner_;
  providers::kodo::QetagHasher& hasher_;
};

}  // namespace

// Cuts from "?e=" up to the next quote or white space, so the text around a quoted URL survives:
// `Get "U?e=17&token=x": timeout` becomes `Get "U": timeout`. A query that does not begin with
// "e=" is left in place.
std::string WithoutURLQuery(std::string text) {
  static const std::regex kQuery(R"(\?e=[^"\s]*)");
  return std::regex_replace(text, kQuery, "");
}

// Type 2 gives "COLD", for example. An unknown number is an error rather than a default class, and
// it stops NewKodoDataSource.
Result<std::string> kodoStorageClass(int64_t fileType) {
  switch (fileType) {
    case 0: return std::string("STANDARD");
    case 1: return std::string("STANDARD_IA");
    case 2: return std::string("COLD");
    case 3: return std::string("ARCHIVE");
    default: return util::Errorf("source storage class: %d not support", fileType);
  }
}

Result<std::shared_ptr<KodoMac>> getKodoClient(const std::string& ak, const std::string& sk, ClientMaps& maps) {
  return maps.LoadOrBuild<KodoMac>({"kodo", ak, sk}, [&]() -> Result<std::shared_ptr<KodoMac>> {
    return std::make_shared<KodoMac>(KodoMac{ak, sk});
  });
}

Result<std::shared_ptr<providers::kodo::BucketManager>> getKodoBucketManager(const std::string& ak, const std::string& sk,
                                                                             const std::string& bucket, ClientMaps& maps) {
  // The management host is a process setting; in the key it keeps tests on their own stand-ins.
  const ClientKey key{"kodobucket", ak, sk, bucket, CurrentSourceSettings().KodoManagementHost};
  // The bucket is part of the key only; the manager gets it with each Stat call. The builder reads
  // the management host again, and it must be the same setting as in the key, or a manager for one
  // host would be filed under another.
  return maps.LoadOrBuild<providers::kodo::BucketManager>(
      key, [&]() -> Result<std::shared_ptr<providers::kodo::BucketManager>> {
        auto m = providers::kodo::BucketManager::New(
            {ak, sk, CurrentSourceSettings().KodoManagementHost, ProviderTransport(), nullptr});
        if (!m.ok()) return util::Errorf("wrong source information, init error: %s", m.error().text);
        return *m;
      });
}

Result<std::string> getPrivateAccessURL(const KodoMac& mac, const std::string& domain, const std::string& key) {
  // Trailing slashes are dropped for the check only; the signing call below gets the domain as it
  // was given.
  std::string_view d = domain;
  while (!d.empty() && d.back() == '/') d.remove_suffix(1);
  // Checked before signing, so the URL quoted in a refusal holds no deadline or token yet.
  if (Status st = parseURL(std::string(d) + "/" + key); !st.ok()) return st.error();
  const int64_t deadline = static_cast<int64_t>(std::time(nullptr)) + kDeadlineSeconds;
  std::string url = providers::kodo::PrivateDownloadURL(mac.AccessKey, mac.SecretKey, domain, key, deadline);
  // An empty string is how the signing call reports failure.
  if (url.empty()) return Error("get privateAccessURL error");
  return url;
}

// The probe runs before the stat, so a missing or forbidden object is refused with its own text
// before the management host is asked about it.
Result<DataSourcePtr> NewKodoDataSource(dispatch::TaskInfo& taskInfo, uint32_t logID) {
  auto& log = log::WorkerLogger();
  auto mac = getKodoClient(taskInfo.SrcAk, taskInfo.SrcSk);
  if (!mac.ok()) {
    log.Warn("[logid:%d] get kodoClient error: %s", logID, mac.error().text);
    return mac.error();
  }
  auto manager = getKodoBucketManager(taskInfo.SrcAk, taskInfo.SrcSk, taskInfo.SrcBucketName);
  if (!manager.ok()) {
    log.Warn("[logid:%d] get kod693oBucketManager error: %s", logID, manager.error().text);
    return manager.error();
  }
  auto url = getPrivateAccessURL(**mac, taskInfo.SrcEndpoint, taskInfo.SrcObjectName);
  if (!url.ok()) {
    log.Warn("[logid:%d] get privateAccessURL error: %s", logID, url.error().text);
    return url.error();
  }
  auto client = sharedSafeClient(logID);
  if (!client.ok()) return client.error();
  net::HttpRequest req;
  req.method = "GET";
  req.url = *url;
  // Asks for the first byte only: the headers are wanted here, not the content.
  req.headers.push_back({"Range", "bytes=0-0"});
  auto resp = (*client)->Do(req);
  if (!resp.ok()) {
    // The request error may quote the signed URL, so its query is cut before the text is logged or
    // returned. The error kind is kept.
    Error err(WithoutURLQuery(resp.error().text), resp.error().kind);
    log.Warn("[logid:%d] Do http request error: %s", logID, err.text);
    return err;
  }
  // Closes the probe's body on every way out below, refusals and stat errors included. It is
  // declared after resp and so is destroyed before it.
  struct Closer {
    net::HttpResponse& r;
    ~Closer() { (void)r.Body().Close(); }
  } closer{*resp};
  // Only 404 and 403 are refused. Another status, such as 416 for an empty object, which has no
  // byte 0, goes on to the stat.
  std::optional<Error> refusal;
  if (resp->statusCode == 404) refusal = util::Errorf("source object: %s not exits", taskInfo.SrcObjectName);
  if (resp->statusCode == 403) refusal = util::Errorf("head source object: %s ret code: %s", taskInfo.SrcObjectName, resp->statusText);
  if (refusal) {
    log.Warn("[logid:%d] %s", logID, refusal->text);
    return *refusal;
  }
  log.Debug("[logid:%d] head object success", logID);
  auto args = std::make_shared<PutObjectArgs>();
  args->ContentMD5 = NormalizeContentMD5(resp->Header("Content-Md5"));
  // User metadata is only logged; nothing of it enters the put arguments. The 9 is the length of
  // "X-Qn-Meta".
  for (const auto& h : resp->headers) {
    if (h.name.size() >= 9 && strncasecmp(h.name.c_str(), "X-Qn-Meta", 9) == 0) {
      log.Debug("[logid:%d] resource user meta %s: X-Qn-Meta-%s", logID, h.name, h.value);
    }
  }
  auto info = (*manager)->Stat(taskInfo.SrcBucketName, taskInfo.SrcObjectName);
  if (!info.ok()) {
    log.Warn("[logid:%d] kodo get file info error: %s", logID, info.error().text);
    return info.error();
  }
  // The size must come from the stat: the probe asked for one byte, so the length of its answer
  // says nothing about the object.
  args->ContentLength = info->Fsize;
  auto cls = kodoStorageClass(info->Type);
  if (!cls.ok()) return cls.error();
  args->StorageClass = *cls;
  // The raw type number, as text, is what getMeta reports as the source class: a type 2 object
  // reports "2" while its put arguments say "COLD".
  auto src = std::make_shared<KodoDataSource>(logID, taskInfo.SrcObjectName, resp->Header("Last-Modified"), *url, args,
                                              *client, std::to_string(info->Type));
  ContentClaims claims;
  if (!args->ContentMD5.empty()) {
    claims.md5Base64 = args->ContentMD5;
    claims.md5Origin = "Content-MD5";
  }
  // When the hash is not accepted for this size, the qetag claim stays unset and getBodyStream
  // takes no block digests.
  if (providers::kodo::IsBytesQetag(info->Hash, info->Fsize)) {
    claims.qetag = info->Hash;
    claims.qetagOrigin = "stat hash";
  }
  src->setContentClaims(std::move(claims));
  return DataSourcePtr(std::move(src));
}

Result<kvo::Body> KodoDataSource::getBodyStream(const VexUploadInfo& info) {
  net::HttpRequest req;
  req.method = "GET";
  req.url = privateAccessURL_;
  // An empty uploadID means a read of the whole object, sent without a Range header.
  if (!info.uploadID.empty()) req.headers.push_back({"Range", RangeHeader(info)});
  auto resp = client_->Do(req);
  if (!resp.ok()) {
    return util::Errorf("http GET privateAccessURL: %s error: %s", bareURL(privateAccessURL_), WithoutURLQuery(resp.error().text));
  }
  if (resp->statusCode == 404) {
    (void)resp->Body().Close();
    return util::Errorf("source object: %s not exits", objectName_);
  }
  // One byte beyond the expected length is read, so that a longer answer (a range answered
  // with the whole object, an error page) fails the size check instead of passing cut short.
  LimitedReader limited(resp->Body(), (info.contentLength > 0 ? info.contentLength : 0) + 1);
  // The qetag's block digests are taken for a read that covers whole blocks of the object: it
  // starts on a block boundary and ends on one or at the object's end. Other ranges are fed to
  // the content proof in order instead.
  const int64_t size = args_->ContentLength;
  // The range is turned into a half-open one, as rangeEnd is inclusive. With block size B and an
  // object of 2.5 B, the range 0 to B-1 gives end = B and qualifies, and 2B to the last byte
  // qualifies through end == size. A range starting at B/2 does not.
  const int64_t start = info.uploadID.empty() ? 0 : info.rangeStart;
  const int64_t end = info.uploadID.empty() ? size : info.rangeEnd + 1;
  const bool wholeBlocks = !contentClaims().qetag.empty() && SourceBodyDigests() == kvo::BodyDigests::kMd5Crc64 &&
                           start % providers::kodo::kQetagBlockSize == 0 &&
                           (end % providers::kodo::kQetagBlockSize == 0 || end == size);
  if (!wholeBlocks) return ReadBodyStream(limited, info.contentLength, -1, std::nullopt);
  providers::kodo::QetagHasher hasher;
  // Wraps the limited reader, so the hasher sees exactly the bytes that ReadBodyStream takes.
  QetagReader hashing(limited, hasher);
  auto body = ReadBodyStream(hashing, info.contentLength, -1, std::nullopt);
  // The digests are finished only for a body that was read successfully; after a failed read they
  // would describe a partial one.
  if (body.ok()) {
    body->hasQetagBlocks = true;
    body->qetagBlocks = hasher.FinishBlocks();
  }
  return body;
}

}  // namespace tidemark::sources
