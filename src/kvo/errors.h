#pragma once
// The two failure kinds of the service client: a failure on this side (KvoClientError) and an
// error reply of the service (KvoServiceError), told apart by kind; KvoResult carries either.
// Thread safety: plain values.
#include <optional>
#include <string>
#include <utility>

#include "util/format.h"
#include "util/result.h"

namespace tidemark::kvo {

// Error kinds as seen through tidemark::Error.
inline constexpr int kKvoClientError = 0x6b01;
inline constexpr int kKvoServiceError = 0x6b02;

struct KvoClientError {
  std::string Message;
  std::string Error() const { return Message; }
};

struct KvoServiceError {
  std::string Code;
  std::string Message;
  std::string RequestId;
  int StatusCode = 0;
  // "[Code: C; Message: M; RequestId: R]"
  std::string Error() const { return "[Code: " + Code + "; Message: " + Message + "; RequestId: " + RequestId + "]"; }
};

class KvoError {
 public:
  static KvoError Client(std::string message, bool transport = false) {
    KvoError e;
    e.client_ = KvoClientError{std::move(message)};
    e.transport_ = transport;
    return e;
  }
  static KvoError Service(KvoServiceError s) {
    KvoError e;
    e.service_ = std::move(s);
    return e;
  }
  // Carries a foreign error as a client error.
  static KvoError From(const tidemark::Error& err) { return Client(err.text); }

  bool IsClientError() const { return client_.has_value(); }
  bool IsServiceError() const { return service_.has_value(); }
  // A failure below HTTP (refused, reset, time-out, broken transfer); retryable.
  bool IsTransport() const { return transport_; }
  const KvoServiceError* service() const { return service_ ? &*service_ : nullptr; }
  const KvoClientError* client() const { return client_ ? &*client_ : nullptr; }
  int StatusCode() const { return service_ ? service_->StatusCode : 0; }
  std::string Code() const { return service_ ? service_->Code : ""; }

  std::string text() const { return service_ ? service_->Error() : client_->Error(); }
  int kind() const { return service_ ? kKvoServiceError : kKvoClientError; }
  tidemark::Error ToError() const { return tidemark::Error(text(), kind()); }
  operator tidemark::Error() const { return ToError(); }

 private:
  KvoError() = default;
  std::optional<KvoClientError> client_;
  std::optional<KvoServiceError> service_;
  bool transport_ = false;
};

inline std::string FormatValue(const KvoError& e, const util::FormatSpec&) { return e.text(); }

// Converts to Result<T> / Status, the error becoming a tidemark::Error of the kinds above.
template <typename T>
using KvoResult = Result<T, KvoError>;
using KvoStatus = KvoResult<void>;

}  // namespace tidemark::kvo
