#pragma once
// The service client core: completes a request with the standard headers, signs it once, sends
// it over the process-wide HTTP/1.1 pool, retries transport failures and retryable error replies
// with back-off while replaying the body, and turns error replies into KvoServiceError.
// Thread safety: KvoClient is thread-safe (read-only after construction); InitClient runs once.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kvo/errors.h"
#include "kvo/kvo_request.h"
#include "kvo/retry_policy.h"
#include "kvo/signer.h"
#include "net/http_client.h"

namespace tidemark::kvo {

// Product token, SDK version, build runtime, OS and architecture, as one text.
const std::string& DEFAULT_USER_AGENT();
// The build runtime as user-agent texts name it ("gcc" and the compiler version, no blanks).
const std::string& RuntimeVersionToken();
inline constexpr const char* DEFAULT_CONTENT_TYPE = "application/json;charset=utf-8";

struct KvoClientConfiguration {
  std::string Endpoint;
  std::string ProxyUrl;
  std::string Region;
  std::string UserAgent = DEFAULT_USER_AGENT();
  std::optional<KvoCredentials> Credentials;  // none: requests go out unsigned
  SignOptions SignOption = DefaultSignOptions();
  std::shared_ptr<const RetryPolicy> Retry;
  int64_t ConnectionTimeoutInMillis = 1200000;
  bool CnameEnabled = false;
  std::string BackupEndpoint;
  bool RedirectDisabled = false;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual const KvoClientConfiguration& GetKvoClientConfig() const = 0;
  virtual KvoStatus SendRequest(KvoRequest& request, KvoResponse& response) const = 0;
  virtual KvoStatus SendRequestFromBytes(KvoRequest& request, KvoResponse& response,
                                         std::shared_ptr<const std::string> content) const = 0;
};

// Creates the process-wide HTTP client on the first call; later calls change nothing, so the
// first client built fixes the redirect policy for the whole process.
net::HttpClient& InitClient(bool redirectDisabled);
// The options of that client (time-outs, pool, certificate check), for a pool of its own.
net::HttpClientOptions ServiceHttpOptions(bool redirectDisabled);
// One HTTP exchange on the process-wide client (InitClient(false) when nothing was built yet).
Result<net::HttpResponse> Execute(Request& request);

// A random version 4 UUID in lower-case 8-4-4-4-12 form.
std::string NewUUID();

class KvoClient : public Client {
 public:
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  // Calls InitClient(config.RedirectDisabled). `http` replaces the process-wide HTTP client for
  // this client only (tests, separate pools); null uses the process-wide one.
  explicit KvoClient(KvoClientConfiguration config, net::HttpClient* http = nullptr);

  const KvoClientConfiguration& GetKvoClientConfig() const override { return Config; }
  KvoStatus SendRequest(KvoRequest& request, KvoResponse& response) const override;
  KvoStatus SendRequestFromBytes(KvoRequest& request, KvoResponse& response,
                                 std::shared_ptr<const std::string> content) const override;

  // Replaces the credentials (e.g. with session credentials). Not to be called while requests
  // are in flight on this client.
  void SetCredentials(std::optional<KvoCredentials> credentials) { Config.Credentials = std::move(credentials); }
  // The retry waits go through this; tests record them instead of sleeping.
  void SetSleeper(Sleeper s) { sleeper_ = std::move(s); }

  KvoClientConfiguration Config;
  const Signer* signer = &DefaultSigner();

 private:
  void completeRequest(KvoRequest& request) const;
  // Dates and signs the request (again on every retry).
  void sign(KvoRequest& request) const;
  KvoStatus sendLoop(KvoRequest& request, KvoResponse& response,
                     const std::shared_ptr<const std::string>* content) const;
  Result<net::HttpResponse> execute(Request& request) const;

  net::HttpClient* http_;
  Sleeper sleeper_;
};

}  // namespace tidemark::kvo
