#pragma once
// A small HTTP/1.1 server for the dev-stack stand-ins: keep-alive, chunked request bodies,
// "Expect: 100-continue", size limits on the request head and body, large bodies streamed
// to a spool file instead of memory, and many connections at once on a pool of threads.
// Handlers run on a pool thread and may block (disk I/O); each connection is served in order.
//
//   HttpServer server(opts, [](HttpRequest& req) { HttpResponse r; r.body = "hi"; return r; });
//   if (auto st = server.Start(); !st) ...;
//   printf("listening on %s\n", server.Address().c_str());
//   ...
//   server.Stop();
//
// Thread safety: Start/Stop from one thread; the handler is called from many threads at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/http_message.h"
#include "util/result.h"

namespace tidemark::devstack {

struct HttpServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;                              // 0: an ephemeral port
  int threads = 0;                                // 0: a default sized for blocking handlers
  size_t maxHeadBytes = 64 * 1024;                // request line plus header fields
  size_t maxHeaderCount = 256;
  uint64_t maxBodyBytes = 8ULL << 30;             // larger bodies get 413
  size_t memoryBodyLimit = 1 << 20;               // larger bodies go to a spool file
  std::string spoolDir;                           // empty: the system temp directory
  bool digestMd5 = false;                         // fill RequestBody::md5 while receiving
  int idleTimeoutSeconds = 300;                   // an idle keep-alive connection is closed
};

using HttpHandler = std::function<HttpResponse(HttpRequest&)>;
// Builds the reply for a request the server refuses itself (malformed, too large).
using HttpErrorResponder = std::function<HttpResponse(int status, const std::string& message)>;

class HttpServer {
 public:
  HttpServer(HttpServerOptions options, HttpHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Optional; set before Start.
  void SetErrorResponder(HttpErrorResponder responder);

  // Binds and starts serving. Fails when the address cannot be bound.
  Status Start();
  // Closes the listener and every connection and joins the pool. Idempotent.
  void Stop();

  std::string Host() const;
  uint16_t Port() const;
  std::string Address() const;  // "HOST:PORT"

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tidemark::devstack
