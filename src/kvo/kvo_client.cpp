/*
 * Sends a service request and repeats it while the retry policy allows. Both public send calls end
 * in sendLoop, which completes and signs the request, checks its headers and runs one exchange
 * through execute and ExecuteOn; it then returns, or waits, restores the body and signs again. The
 * body comes from shared bytes, from a stream that rewinds, or from a copy that TeeReader collects
 * during the first attempt. Clients without an HTTP client of their own share the process-wide
 * one, which the first InitClient call creates.
 */
#include "kvo/kvo_client.h"

#include <cstring>
#include <mutex>
#include <thread>

#include "util/crypto.h"
#include "util/uuid.h"

namespace tidemark::kvo {

namespace {

// Written once inside call_once and not deleted here, so references from InitClient stay valid
// until the process ends.
net::HttpClient* g_http = nullptr;
std::once_flag g_httpOnce;

}  // namespace

net::HttpClientOptions ServiceHttpOptions(bool redirectDisabled) {
  net::HttpClientOptions o;
  o.connectTimeoutMs = 30000;
  o.responseHeaderTimeoutMs = 60000;
  o.stallTimeoutSeconds = 600;
  o.maxIdleConnections = 500;
  o.followRedirects = !redirectDisabled;
  o.verifyPeer = true;
  o.proxyFromEnvironment = false;
  return o;
}

namespace {

// Copies every byte read from a stream that cannot rewind, so a retry can send them again.
// Not thread-safe: belongs to one send loop.
class TeeReader : public ReadCloser {
 public:
  TeeReader(ReadCloserPtr inner, std::shared_ptr<std::string> copy) : inner_(std::move(inner)), copy_(std::move(copy)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    auto r = inner_->Read(buf, n);
    if (r.ok() && *r > 0) copy_->append(buf, *r);
    return r;
  }
  Status Close() override { return inner_->Close(); }

 private:
  ReadCloserPtr inner_;
  std::shared_ptr<std::string> copy_;
};

// The path keeps its slashes and gets a leading one if it has none, matching getCanonicalURIPath,
// so the signed path is the sent one. Params "a"="x y" and "b"="" give "?a=x%20y&b"; the signer
// writes the latter as "b=".
std::string BuildUrl(const Request& r) {
  std::string path = r.uri.empty() || r.uri.front() != '/' ? "/" + r.uri : r.uri;
  std::string url = r.protocol + "://" + r.host + UriEncode(path, false);
  bool first = true;
  for (const auto& [k, v] : r.params) {
    url += first ? "?" : "&";
    first = false;
    url += UriEncode(k, true);
    if (!v.empty()) url += "=" + UriEncode(v, true);
  }
  return url;
}

// Header names must be tokens and values must not break the line: texts that arrive from a
// source object's metadata never get to add headers of their own.
std::optional<std::string> InvalidHeader(const HeaderMap& headers) {
  for (const auto& [k, v] : headers) {
    if (k.empty()) return std::string("");
    for (unsigned char c : k) {
      bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                   std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
      // strchr also finds the terminating zero of its list, so a zero byte in a name passes as a
      // token and needs the separate test.
      if (!token || c == 0) return util::Format("net/http: invalid header field name %q", k);
    }
    for (unsigned char c : v) {
      if (c == '\r' || c == '\n' || c == 0) return util::Format("net/http: invalid header field value for %q", k);
    }
  }
  return std::nullopt;
}

// A failed exchange, or an error reply to an upload, may leave a connection in a state not worth
// reusing, so the idle pool is dropped.
Result<net::HttpResponse> ExecuteOn(net::HttpClient& http, Request& request) {
  net::HttpRequest hr;
  hr.method = request.method;
  hr.url = BuildUrl(request);
  for (const auto& [k, v] : request.headers) hr.headers.emplace_back(k, v);
  if (request.body && request.length != 0) {
    hr.bodyStream = request.body.get();
    hr.bodyLength = request.length;
  }
  hr.timeoutMs = request.timeout > 0 ? request.timeout * 1000 : 0;
  hr.proxy = request.proxyUrl;
  auto resp = http.Do(hr);
  if (!resp.ok() || (resp->statusCode >= 400 && (request.method == "PUT" || request.method == "POST"))) {
    http.CloseIdleConnections();
  }
  return resp;
}

}  // namespace

const std::string& RuntimeVersionToken() {
  static const std::string kRuntime = [] {
    std::string runtime = "gcc";
#ifdef __VERSION__
    runtime += __VERSION__;
#endif
    std::string compact;
    for (char c : runtime) {
      if (c != ' ') compact.push_back(c);
    }
    return compact;
  }();
  return kRuntime;
}

const std::string& DEFAULT_USER_AGENT() {
  static const std::string kUA = "tidemark-kvo-sdk/0.9.223/" + RuntimeVersionToken() + "/linux/amd64";
  return kUA;
}

net::HttpClient& InitClient(bool redirectDisabled) {
  std::call_once(g_httpOnce, [&] { g_http = new net::HttpClient(ServiceHttpOptions(redirectDisabled)); });
  return *g_http;
}

Result<net::HttpResponse> Execute(Request& request) { return ExecuteOn(InitClient(false), request); }

std::string NewUUID() {
  while (true) {
    auto id = util::NewRandomUUID();
    if (id.ok()) return *id;
  }
}

KvoClient::KvoClient(KvoClientConfiguration config, net::HttpClient* http)
    : Config(std::move(config)), http_(http), sleeper_([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {
  // Runs even when http is given, so this client can still fix the process-wide redirect policy.
  InitClient(Config.RedirectDisabled);
  // sendLoop dereferences Retry without a test, so it must stay set from here on.
  if (!Config.Retry) Config.Retry = DEFAULT_RETRY_POLICY();
}

// The order matters: SetEndpoint fills host and protocol before the Host header is copied from
// them, and sign comes last because the default signature covers Host, Content-Type and the x-kvo-
// headers. An id or host already set by the caller is kept.
void KvoClient::completeRequest(KvoRequest& request) const {
  if (request.requestId.empty()) request.requestId = NewUUID();
  request.SetHeader("x-kvo-request-id", request.requestId);
  if (request.host.empty()) request.SetEndpoint(Config.Endpoint);
  if (request.protocol.empty()) request.protocol = "http";
  if (!Config.ProxyUrl.empty()) request.proxyUrl = Config.ProxyUrl;
  // Whole seconds: 1200000 ms becomes 1200, which ExecuteOn turns back into 1200000 ms.
  request.timeout = Config.ConnectionTimeoutInMillis / 1000;
  request.SetHeader("Host", request.host);
  request.SetHeader("User-Agent", Config.UserAgent);
  const std::string* ct = request.Header("Content-Type");
  if (ct == nullptr || ct->empty()) request.SetHeader("Content-Type", DEFAULT_CONTENT_TYPE);
  sign(request);
}

void KvoClient::sign(KvoRequest& request) const {
  // Set before signing because x-kvo- headers are part of the signed text; on a retry the same
  // call replaces the old date.
  request.SetHeader("x-kvo-date", FormatISO8601Date(NowUTCSeconds()));
  if (Config.Credentials) signer->Sign(&request, &*Config.Credentials, Config.SignOption);
}

Result<net::HttpResponse> KvoClient::execute(Request& request) const {
  return ExecuteOn(http_ ? *http_ : InitClient(Config.RedirectDisabled), request);
}

KvoStatus KvoClient::SendRequest(KvoRequest& request, KvoResponse& response) const {
  return sendLoop(request, response, nullptr);
}

// Each attempt reads the shared bytes from the start. ExecuteOn still goes by request.length, so
// the caller must have set it; at 0 the content is not sent.
KvoStatus KvoClient::SendRequestFromBytes(KvoRequest& request, KvoResponse& response,
                                          std::shared_ptr<const std::string> content) const {
  return sendLoop(request, response, &content);
}

KvoStatus KvoClient::sendLoop(KvoRequest& request, KvoResponse& response,
                              const std::shared_ptr<const std::string>* content) const {
  // The request's own stream is closed on every way out.
  struct CloseBody {
    ReadCloserPtr body;
    ~CloseBody() {
      if (body) (void)body->Close();
    }
  } closer{request.body};

  if (request.clientError) return KvoError::Client(request.clientError->Message);
  completeRequest(request);
  // Checked after completion, so the endpoint's host and the configured user agent are covered as
  // well.
  if (auto bad = InvalidHeader(request.headers)) return KvoError::Client(*bad);

  const RetryPolicy& policy = *Config.Retry;
  int retries = 0;
  ReadCloserPtr original = request.body;
  std::shared_ptr<std::string> replay;
  while (true) {
    // Every attempt carries a signature of its own: a retry after "RequestExpired" (or after a
    // long back-off) must not send the signature the store has already found too old.
    if (retries > 0) sign(request);
    if (content) {
      request.body = std::make_shared<BytesReader>(*content);
    } else if (original && policy.ShouldRetry(nullptr, 0)) {
      // A stream that can rewind is replayed from itself; only one-way streams are copied.
      if (retries == 0 && !original->Rewindable()) {
        replay = std::make_shared<std::string>();
        request.body = std::make_shared<TeeReader>(original, replay);
      }
    }

    auto resp = execute(request);
    KvoError failure = KvoError::Client("");
    if (!resp.ok()) {
      failure = KvoError::Client(resp.error().text, resp.error().kind == net::kTransportError);
      if (!policy.ShouldRetry(&failure, retries)) {
        return KvoError::Client(util::Format("execute http request failed! Retried %d times, error: %v", retries,
                                             resp.error().text));
      }
    } else {
      net::HttpResponse& hr = *resp;
      response.statusCode = hr.statusCode;
      response.statusText = hr.statusText;
      response.requestId = hr.Header("x-kvo-request-id");
      response.debugId = hr.Header("x-kvo-debug-id");
      response.elapsedSeconds = hr.elapsedSeconds;
      // Drops the error of an earlier attempt, so a success after a 503 reports none.
      response.serviceError.reset();
      if (hr.statusCode < 400) {
        response.response = std::move(hr);
        return KvoStatus();
      }
      // One byte over the limit is enough for ParseServiceError to see that the body is too long.
      // If the read fails, the body counts as empty and the error code comes from the status.
      auto all = ReadAll(hr.Body(), kMaxErrorReplyBytes + 1);
      (void)hr.Body().Close();
      std::string body = all.ok() ? *all : std::string();
      response.serviceError =
          ParseServiceError(hr.statusCode, response.statusText, response.requestId, body);
      // Moved last, after everything above has been taken from hr. Its body is already read and
      // closed, so the error details are in serviceError.
      response.response = std::move(hr);
      failure = KvoError::Service(*response.serviceError);
      if (!policy.ShouldRetry(&failure, retries)) return failure;
    }

    // retries is still the count before this one: the default policy waits 300, 600 and 1200 ms,
    // then refuses at 3, which makes four attempts at most.
    sleeper_(policy.GetDelayBeforeNextRetryInMillis(&failure, retries));
    if (!content && original) {
      if (original->Rewindable()) {
        if (!original->Rewind()) return KvoError::Client("request body cannot be replayed");
        request.body = original;
      } else if (replay) {
        // Whatever the failed attempt did not send is read now, so the replay holds it all.
        auto rest = ReadAll(*original);
        if (!rest.ok()) return KvoError::Client(rest.error().text);
        // If 4 of 10 bytes were read for the failed attempt, replay holds those 4 and the other 6
        // are added behind them, in stream order.
        replay->append(*rest);
        original = std::make_shared<BytesReader>(std::shared_ptr<const std::string>(replay));
        request.body = original;
        // The bytes live on in the new reader; clearing this keeps the branch from draining
        // original a second time.
        replay.reset();
      }
    }
    ++retries;
  }
}

}  // namespace tidemark::kvo
