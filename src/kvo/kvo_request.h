#pragma once
// The service request (a Request with its id and a pending client error) and the service reply.
// Thread safety: one request and one response per call; not shared between threads.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kvo/body.h"
#include "kvo/errors.h"
#include "kvo/request.h"
#include "net/http_client.h"

namespace tidemark::kvo {

// Reply documents are read into memory whole; these bound what a peer can make this side hold.
inline constexpr long long kMaxErrorReplyBytes = 1LL << 20;
inline constexpr long long kMaxJsonReplyBytes = 64LL << 20;

class KvoRequest : public Request {
 public:
  std::string requestId;  // empty until first sent
  std::optional<KvoClientError> clientError;

  // Stores the body; a size above 0 also sets "Content-Md5" and "Content-Length".
  void SetBody(Body body);
  const std::string& RequestId() const { return requestId; }
  void SetRequestId(std::string id) { requestId = std::move(id); }
};

class KvoResponse {
 public:
  int statusCode = 0;
  std::string statusText;  // e.g. "404 Not Found"
  std::string requestId;   // "x-kvo-request-id"
  std::string debugId;     // "x-kvo-debug-id"
  std::optional<net::HttpResponse> response;
  double elapsedSeconds = 0;
  std::optional<KvoServiceError> serviceError;

  bool IsFail() const { return statusCode >= 400; }
  int StatusCode() const { return statusCode; }
  const std::string& StatusText() const { return statusText; }
  const std::string& RequestId() const { return requestId; }
  const std::string& DebugId() const { return debugId; }
  // First value of a reply header, matched without regard to case; empty when missing.
  std::string Header(std::string_view name) const;
  // Each header's first value keyed by its canonical form (X-Kvo-Request-Id).
  std::map<std::string, std::string> Headers() const;
  // The reply body (empty when there was no reply); the caller closes it.
  ReadCloser& Body();
  std::chrono::duration<double> ElapsedTime() const { return std::chrono::duration<double>(elapsedSeconds); }
  void CloseBody();

  // Decodes the body as one JSON value and closes it on every way out; a body longer than
  // `limit` bytes is an error.
  Result<nlohmann::json> ParseJsonBody(long long limit = kMaxJsonReplyBytes);

 private:
  BytesReader empty_{std::string()};
};

// Looks a member up without regard to case (exact match preferred); null when absent.
const nlohmann::json* FindKeyFold(const nlohmann::json& object, std::string_view key);
// Case-insensitive typed field readers for reply records: absent keys leave the field unchanged;
// a member of the wrong type is an error, as when decoding into a typed record.
Status JsonField(const nlohmann::json& object, std::string_view key, std::string* out);
Status JsonField(const nlohmann::json& object, std::string_view key, int64_t* out);
Status JsonField(const nlohmann::json& object, std::string_view key, int* out);
Status JsonField(const nlohmann::json& object, std::string_view key, std::vector<std::string>* out);

// Builds the service error of a reply of status 400 or more from its status and body; a body
// longer than kMaxErrorReplyBytes counts as undecodable.
KvoServiceError ParseServiceError(int status, const std::string& statusText, const std::string& requestId,
                                  const std::string& body);

}  // namespace tidemark::kvo
