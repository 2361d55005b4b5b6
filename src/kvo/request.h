#pragma once
// The HTTP request record that the signer reads and the client core sends.
// Thread safety: one request per call; not shared between threads.
#include <cstdint>
#include <string>
#include <string_view>

#include "kvo/headers.h"
#include "kvo/stream.h"

namespace tidemark::kvo {

struct Request {
  std::string protocol;  // "http" or "https"
  std::string host;      // host, with ":port" when one was given
  int port = 0;
  std::string method;  // "GET", "PUT", "POST", "DELETE", "HEAD"
  std::string uri;     // path, unencoded
  std::string proxyUrl;
  int64_t timeout = 0;  // seconds for one attempt; 0 means none
  HeaderMap headers;
  ParamMap params;  // an empty value means a bare key
  ReadCloserPtr body;
  // > 0 sends that many bytes, < 0 sends the body chunked, 0 sends no body even with a stream.
  int64_t length = 0;

  // "https://h:8443" -> protocol "https", host "h:8443", port 8443; without "://" the protocol is http.
  void SetEndpoint(std::string_view endpoint);
  void SetHost(std::string_view host);

  const std::string* Header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  }
  // Replaces any value stored under the same name in another case.
  void SetHeader(std::string_view name, std::string value);
};

}  // namespace tidemark::kvo
