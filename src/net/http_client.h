#pragma once
// The libcurl layer under every outbound HTTP(S) call: one HttpClient is one connection pool
// (a curl share holding the connection cache, DNS cache and TLS sessions) that any number of
// threads send through at once. Each exchange drives its own easy handle, returns as soon as the
// response headers are in, and hands the body out as a pull stream, so a large reply is never
// held in memory unless the caller asks for it.
// Thread safety: HttpClient is thread-safe; an HttpResponse (and its body) belongs to one thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/body_stream.h"
#include "util/result.h"

namespace tidemark::net {

// Error kind of failures below HTTP: refused or reset connections, name resolution failures,
// time-outs, broken transfers, refusals of the dial hook. Callers may retry these.
inline constexpr int kTransportError = 0x4e45;

// Lets the caller decide where a connection may go. `resolve` runs before the exchange with the
// URL's host (without port) and port and returns the addresses to connect to, in order; the
// connection is pinned to them (the host is never resolved by curl itself). `allowAddress` is
// asked for every socket curl opens (redirect targets and proxies included) with the numeric
// address; returning false refuses that address.
struct DialHook {
  std::function<Result<std::vector<std::string>>(const std::string& host, int port)> resolve;
  std::function<bool(const std::string& ip)> allowAddress;
};

struct HttpClientOptions {
  long connectTimeoutMs = 30000;
  // Time allowed between the end of the request and the response headers; 0 disables.
  long responseHeaderTimeoutMs = 60000;
  // A connection on which nothing moves for this long fails (and idle pooled connections older
  // than this are not reused); 0 disables.
  long stallTimeoutSeconds = 600;
  // Idle connections kept in the pool in all (libcurl's cache is per pool, not per host).
  long maxIdleConnections = 500;
  bool followRedirects = true;
  long maxRedirects = 10;
  bool verifyPeer = true;
  // Honour http_proxy/https_proxy/no_proxy when a request names no proxy.
  bool proxyFromEnvironment = false;
  bool tcpKeepAlive = true;
  // How long to wait for "100 Continue" after an "Expect: 100-continue" header; 0 sends the
  // body at once.
  long expectContinueTimeoutMs = 0;
  std::optional<DialHook> dial;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute, already encoded
  // Sent exactly as given (name case kept). Content-Length and Transfer-Encoding are derived
  // from the body and dropped from here.
  std::vector<std::pair<std::string, std::string>> headers;

  // Body: a stream (not owned; must outlive the exchange) or, when no stream is set, the buffer
  // (not copied; must outlive the exchange). With neither, PUT and POST send Content-Length 0.
  ReadCloser* bodyStream = nullptr;
  int64_t bodyLength = -1;  // for a stream: exact length, or < 0 for chunked transfer
  std::optional<std::string_view> bodyBuffer;

  long timeoutMs = 0;  // overall limit of the exchange including the body read; 0 means none
  std::string proxy;   // "" means none (or the environment's, see the client options)
  std::optional<bool> followRedirects;
  std::optional<bool> verifyPeer;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

class Transfer;

// The response headers and the open body. Destroying it (or Close on the body) abandons the rest
// of the body; a fully read body leaves its connection in the pool.
class HttpResponse {
 public:
  HttpResponse();
  ~HttpResponse();
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;

  int statusCode = 0;
  std::string statusText;  // e.g. "404 Not Found"
  std::string proto;       // e.g. "HTTP/1.1"
  std::vector<HttpHeader> headers;  // as received, in order
  int64_t contentLength = -1;       // -1 when unknown
  double elapsedSeconds = 0;        // start of exchange until the headers arrived
  std::string effectiveUrl;

  // First value of a header, matched without regard to case; empty when missing.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The body stream (never null); reading drives the transfer.
  ReadCloser& Body();
  std::shared_ptr<ReadCloser> BodyPtr();

 private:
  friend class HttpClient;
  std::shared_ptr<ReadCloser> body_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange; returns when the response headers are in. Transport failures come back as an
  // Error of kind kTransportError whose text names the method and URL.
  Result<HttpResponse> Do(const HttpRequest& request);
  // Do, then read the whole body into *body.
  Result<HttpResponse> DoAndRead(const HttpRequest& request, std::string* body);
  // Do, then hand the body to `sink` piece by piece; a sink returning false stops the transfer
  // with an error. The response comes back with its body consumed.
  Result<HttpResponse> DoToSink(const HttpRequest& request, const std::function<bool(const char*, size_t)>& sink);

  // Drops the pooled connections that are not in use; exchanges in flight keep theirs.
  void CloseIdleConnections();

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Pool;
  std::shared_ptr<Pool> currentPool();

  HttpClientOptions options_;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tidemark::net
