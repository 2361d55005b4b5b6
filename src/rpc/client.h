#pragma once
// The calling end of the RPC connection: dials with "CONNECT /_goRPC_", then
// multiplexes any number of concurrent calls on the one connection, matching replies
// by sequence number.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "util/result.h"

namespace tidemark::rpc {

// Thread safety: a plain value.
struct ClientOptions {
  // Largest reply frame accepted; a larger announcement breaks the connection.
  size_t max_reply_bytes = 64u << 20;
  // Time limit of the TCP connect and the handshake, in milliseconds (0: none).
  int dial_timeout_ms = 10000;
  // Time limit of each call from sending the request to its reply, in milliseconds (0: none).
  // A call past it fails; the connection and the other calls on it go on.
  int64_t call_timeout_ms = 60000;
};

// Thread safety: thread-safe; Call may run on any number of threads at once.
class Client {
 public:
  // Connects to "host:port" and performs the handshake on `path`.
  static Result<std::shared_ptr<Client>> Dial(const std::string& addr, std::string_view path, ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and waits for its reply body. Fails with the reply's error text,
  // with the read error that broke the connection while the call was pending, with
  // "connection is shut down" on a connection already broken or closed, or when no reply
  // came within call_timeout_ms.
  Result<std::string> Call(std::string_view method, std::string_view body);
  // Closes the connection; pending calls fail with "connection is shut down".
  void Close();
  bool IsShutdown() const { return shutdown_.load(); }

 private:
  struct Pending;
  Client(int fd, std::string initial, ClientOptions opts);
  void ReadLoop();
  void FailAll(const std::string& why);

  int fd_;
  ClientOptions opts_;
  std::string rbuf_;
  std::mutex write_mu_;
  std::mutex mu_;
  uint64_t next_seq_ = 1;
  std::unordered_map<uint64_t, std::shared_ptr<Pending>> pending_;
  std::atomic<bool> shutdown_{false};
  std::atomic<bool> closing_{false};
  std::thread reader_;
};

}  // namespace tidemark::rpc
