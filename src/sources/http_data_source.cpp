/*
 * Reads a source object from a plain URL. Two constructors, one per task type, each send a GET,
 * take what they need from the status and headers, and close the body unread. They differ in the
 * client they use and in how much they take over from the answer, but both end in the same
 * HTTPDataSource. That source keeps the URL and a send function, and getBodyStream issues a fresh
 * GET through it for the whole object or for one range.
 */
#include "sources/http_data_source.h"

#include "log/log.h"
#include "util/format.h"

namespace tidemark::sources {

Result<DataSourcePtr> NewHTTPDataSource(dispatch::TaskInfo& taskInfo, uint32_t logID) {
  auto& log = log::WorkerLogger();
  log.Trace("[logid:%d] object url is %s, object name is %s", logID, taskInfo.SrcObjectURL, taskInfo.SrcObjectName);
  auto client = sharedSafeClient(logID);
  if (!client.ok()) return client.error();
  net::HttpRequest req;
  req.method = "GET";
  req.url = taskInfo.SrcObjectURL;
  auto resp = (*client)->Do(req);
  if (!resp.ok()) {
    log.Warn("[logid:%d] Do http request error: %s", logID, resp.error().text);
    return resp.error();
  }
  // Closes the response on every return below. It is declared after resp and so destroyed before
  // it, which keeps the reference valid.
  struct Closer {
    net::HttpResponse& r;
    ~Closer() { (void)r.Body().Close(); }
  } closer{*resp};
  log.Trace("[logid:%d] res.contentlenth:%d", logID, resp->contentLength);
  std::optional<Error> refusal;
  // 404 is tested before the general 4xx range, which would otherwise swallow it and lose the
  // object's name from the message. A 403 gives "http request error, status code: 403", a 503 the
  // server error text; anything below 400 goes on.
  if (resp->statusCode == 404) {
    refusal = util::Errorf("source object: %s not exits", taskInfo.SrcObjectName);
  } else if (resp->statusCode >= 400 && resp->statusCode <= 499) {
    refusal = util::Errorf("http request error, status code: %d", resp->statusCode);
  } else if (resp->statusCode >= 500) {
    refusal = util::Errorf("resource server error, status code: %d", resp->statusCode);
  }
  if (refusal) {
    log.Warn("[logid:%d] %s", logID, refusal->text);
    return *refusal;
  }
  log.Debug("[logid:%d] head object success", logID);
  auto args = std::make_shared<PutObjectArgs>();
  if (auto v = resp->Header("Content-Disposition"); !v.empty()) args->ContentDisposition = v;
  if (auto v = resp->Header("Content-Type"); !v.empty()) args->ContentType = v;
  args->ContentMD5 = NormalizeContentMD5(resp->Header("Content-Md5"));
  log.Debug("[logid:%d] get object Content-Md5: %s", logID, args->ContentMD5);
  args->UserMeta.clear();
  args->ContentLength = resp->contentLength;
  // The size the task was listed with is replaced by the one the server states, so a caller must
  // read ObjectSize after this call, not before.
  taskInfo.ObjectSize = resp->contentLength;
  // The lambda holds its own share of the client, so the client lives as long as the source that
  // sends through it.
  HttpSender send = [c = *client](const net::HttpRequest& r) { return c->Do(r); };
  auto src = std::make_shared<HTTPDataSource>(logID, taskInfo.SrcObjectName, resp->Header("Last-Modified"),
                                              taskInfo.SrcObjectURL, args, send);
  // A Content-MD5 is a digest of the bytes; an HTTP server's entity tag is opaque and proves nothing.
  if (!args->ContentMD5.empty()) {
    // The claim uses the normalised digest, the same value the put arguments carry; a header that
    // normalises to nothing makes no claim.
    ContentClaims claims;
    claims.md5Base64 = args->ContentMD5;
    claims.md5Origin = "Content-MD5";
    src->setContentClaims(std::move(claims));
  }
  return DataSourcePtr(std::move(src));
}

namespace {
// A client with default settings; like a default client of the platform's HTTP library it
// shares one default pool (process-wide, never destroyed: responses stream from it).
Result<net::HttpResponse> sendWithDefaultClient(const net::HttpRequest& r) {
  // A local static is initialised once even when several threads arrive together, so part threads
  // share this one client.
  static net::HttpClient* client = new net::HttpClient();
  return client->Do(r);
}
}  // namespace

// Unlike NewHTTPDataSource, this needs no shared client from the settings, leaves the task's
// ObjectSize as it was, and sets no content claims. Content-Length and Last-Modified are the only
// headers it keeps.
Result<DataSourcePtr> NewAPAASDataSource(dispatch::TaskInfo& taskInfo, uint32_t logID) {
  auto& log = log::WorkerLogger();
  log.Trace("[logid:%d] object url is %s,  object name is %s", logID, taskInfo.SrcObjectURL, taskInfo.SrcObjectName);
  net::HttpRequest req;
  req.method = "GET";
  req.url = taskInfo.SrcObjectURL;
  auto resp = sendWithDefaultClient(req);
  if (!resp.ok()) {
    log.Warn("[logid:%d] Do http request error: %#v", logID, util::Format("&errors.errorString{s:%q}", resp.error().text));
    return resp.error();
  }
  struct Closer {
    net::HttpResponse& r;
    ~Closer() { (void)r.Body().Close(); }
  } closer{*resp};
  // Headers are left out of the printed record: they may carry the platform's cookies.
  log.Trace("[logid:%d] get apaas object response:%#v", logID,
            util::Format("&http.Response{Status:%q, StatusCode:%d, Proto:%q, ContentLength:%d}", resp->statusText,
                         resp->statusCode, resp->proto, resp->contentLength));
  if (resp->statusCode == 404) {
    Error err = util::Errorf("source object: %s not exits", taskInfo.SrcObjectName);
    log.Warn("[logid:%d] %s", logID, err.text);
    return err;
  }
  log.Debug("[logid:%d] head object success", logID);
  auto args = std::make_shared<PutObjectArgs>();
  log.Debug("[logid:%d] get object Content-Md5: %s", logID, args->ContentMD5);
  args->ContentLength = 0;
  const std::string len = resp->Header("Content-Length");
  // Digits only and at most 18 of them: the largest such value, 999999999999999999, fits in 64
  // bits, so std::stoll cannot throw. A missing header or any other text leaves the length at 0.
  if (!len.empty() && len.find_first_not_of("0123456789") == std::string::npos && len.size() < 19) {
    args->ContentLength = std::stoll(len);
  }
  return DataSourcePtr(std::make_shared<HTTPDataSource>(logID, taskInfo.SrcObjectName, resp->Header("Last-Modified"),
                                                        taskInfo.SrcObjectURL, args, sendWithDefaultClient));
}

Result<kvo::Body> HTTPDataSource::getBodyStream(const VexUploadInfo& info) {
  net::HttpRequest req;
  req.method = "GET";
  req.url = privateAccessURL_;
  // A range is requested only for a part of a multipart upload; without an uploadID the whole
  // object is read.
  if (!info.uploadID.empty()) req.headers.push_back({"Range", RangeHeader(info)});
  auto resp = send_(req);
  if (!resp.ok()) return util::Errorf("http GET privateAccessURL error: %s", resp.error().text);
  // This path returns without reading the body, so it closes the response itself.
  if (resp->statusCode == 404) {
    (void)resp->Body().Close();
    return util::Errorf("source object: %s not exits", objectName_);
  }
  // One byte more than expected is allowed through, so a longer answer shows up as a size
  // mismatch. For a part of 1000 bytes the limit is 1001: a server that ignores Range and sends
  // 5000 bytes is cut at 1001 and refused, rather than passing as a correct part. A zero or
  // negative length gives a limit of 1.
  const int64_t limit = (info.contentLength > 0 ? info.contentLength : 0) + 1;
  LimitedReader limited(resp->Body(), limit);
  return ReadBodyStream(limited, info.contentLength, -1, std::nullopt);
}

}  // namespace tidemark::sources
