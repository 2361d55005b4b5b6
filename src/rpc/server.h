#pragma once
// RPC over an HTTP connection upgrade: a TCP listener that answers HTTP requests,
// switches a connection to multiplexed request/reply frames after "CONNECT /_goRPC_",
// serves "/debug/rpc" with per-method call counts, refuses other methods on the RPC
// path with 405 and every other path with 404.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/result.h"

namespace tidemark::rpc {

// Thread safety: a plain value.
struct ServerOptions {
  // Largest request frame accepted; a peer announcing more is disconnected before
  // anything is allocated for it.
  size_t max_request_bytes = 1 << 20;
  // Requests of one connection being served at once; reading pauses at the limit.
  size_t max_inflight_per_conn = 256;
  // Reply bytes of one connection waiting to be written; reading pauses above it, so a
  // peer that sends but never reads holds at most this much (plus one reply).
  size_t max_queued_reply_bytes = 16u << 20;
  // Largest HTTP request head before the upgrade.
  size_t max_header_bytes = 8192;
  // Time a connection has to complete its handshake, and a started frame, in milliseconds
  // (0: no limit). An idle connection between frames is not limited.
  int64_t read_timeout_ms = 30000;
  // Connections served at once; a connection beyond the cap is closed as soon as it is accepted
  // (0: no cap).
  size_t max_connections = 1024;
  // Threads serving connections and requests.
  int threads = 4;
  // Told why a connection was dropped (malformed frame, oversized head, ...).
  std::function<void(const std::string& peer, const std::string& why)> on_conn_error;
};

// Error kind a handler returns for a request it cannot decode: the server then ends
// that connection instead of replying.
inline constexpr int kErrKindUndecodable = 0x5250;

// Serves one request body; the error text, if any, travels in the reply.
using Handler = std::function<Result<std::string>(std::string_view body)>;

// Thread safety: Register before Start; everything else is thread-safe.
class Server {
 public:
  explicit Server(ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds "service.method"; the type names appear on the debug page.
  void Register(const std::string& service, const std::string& method, const std::string& arg_type,
                const std::string& reply_type, Handler h);

  // Binds and listens; port 0 picks a free port. Returns the bound port or the
  // listen error's text.
  Result<uint16_t> Listen(const std::string& host, uint16_t port);
  // Starts serving on threads of its own.
  void Start();
  // Closes the listener and every connection and joins the threads.
  void Stop();

  uint64_t CallCount(const std::string& full_method) const;
  std::string DebugPage() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tidemark::rpc
