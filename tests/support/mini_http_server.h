/*
 * Runs one accepting thread plus one thread per connection, which parses requests from a byte
 * buffer, records them, calls the handler and writes its reply. The constructor already listens
 * and starts accepting, so the port is usable as soon as the object exists. One mutex guards the
 * open sockets, the connection threads and the recorded requests, while atomics carry the stop
 * flag and the body-cutting settings. Stopping shuts the sockets down to wake blocked threads and
 * then joins them, so a handler must return for it to finish.
 */
#pragma once
// A small scripted HTTP/1.1 server for wire tests: listens on 127.0.0.1 with an ephemeral port,
// keeps connections alive, records every request it receives (with its body), and answers with
// whatever the test's handler returns - including a reset connection or a body cut short.
// Thread safety: Start/Stop from the test thread; requests() and connections() from any thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tidemark::testsupport {

struct MiniRequest {
  std::string method, target, path, query, version;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  bool chunked = false;
  int connectionIndex = 0;

  // Names compare without regard to case and the first match wins. An absent header and an empty
  // one both give an empty string; HasHeader tells them apart.
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return v;
    }
    return "";
  }
  bool HasHeader(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return true;
    }
    return false;
  }
};

struct MiniReply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Truncate sends fewer body bytes than announced and closes; Stall sends them and then keeps
  // the connection open without sending more.
  enum class Action { Normal, Reset, Truncate, Silent, Stall } action = Action::Normal;
  // For Truncate and Stall: the Content-Length announced (more than body.size()).
  long long announcedLength = -1;
};

class MiniHttpServer {
 public:
  using Handler = std::function<MiniReply(const MiniRequest&)>;

  // The handler is called on connection threads, so with several connections open it can run
  // concurrently and must guard whatever it shares.
  explicit MiniHttpServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    // Port 0 let the kernel choose, so the real port has to be read back from the bound socket.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~MiniHttpServer() { Stop(); }

  void Stop() {
    // The flag is set before the listening socket is shut down, so the accept loop sees it when
    // accept fails and returns. A second call, such as the destructor's after an explicit Stop,
    // does nothing.
    if (stopped_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Joined first, so that no connection or thread can be added once the lists are processed
    // below.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
      // The threads are moved out and joined without the lock, because each one takes it in Finish
      // and would otherwise deadlock with this call.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + address(); }
  std::vector<MiniRequest> requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  int connections() const { return connections_.load(); }
  // The next `times` requests are cut short: the server reads `afterBytes` bytes of the body
  // as they come on the wire (chunk framing included), records them and resets the
  // connection, as a server failing half-way through an upload does.
  void CutBodies(size_t afterBytes, int times) {
    // The size is stored before the count, so a connection thread that sees the new count also
    // sees its size.
    cutAfter_.store(afterBytes);
    cutTimes_.store(times);
  }

 private:
  void AcceptLoop() {
    while (!stopped_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stopped_) return;
        continue;
      }
      // Connection indexes start at 1, in order of acceptance.
      int idx = ++connections_;
      std::lock_guard<std::mutex> l(mu_);
      conns_.push_back(c);
      threads_.emplace_back([this, c, idx] { Serve(c, idx); });
    }
  }

  static bool ReadMore(int c, std::string& buf) {
    char tmp[65536];
    ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  static void SendAll(int c, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // Serves one connection until the peer closes, the server stops or a reply ends it. Bytes read
  // past one request stay in buf and begin the next, so pipelined requests are answered in order.
  void Serve(int c, int idx) {
    std::string buf;
    while (!stopped_) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadMore(c, buf)) return Finish(c);
      }
      MiniRequest req;
      req.connectionIndex = idx;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t lineEnd = head.find("\r\n");
      std::string first = head.substr(0, lineEnd);
      // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, giving the target "/a?x=1", which
      // splits into path "/a" and query "x=1".
      size_t s1 = first.find(' '), s2 = first.rfind(' ');
      req.method = first.substr(0, s1);
      req.target = first.substr(s1 + 1, s2 - s1 - 1);
      req.version = first.substr(s2 + 1);
      size_t q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string v = line.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
          req.headers.emplace_back(line.substr(0, colon), v);
        }
        pos = e + 2;
      }
      if (req.Header("Expect") == "100-continue") SendAll(c, "HTTP/1.1 100 Continue\r\n\r\n");
      // The compare-exchange lets just one request consume each remaining cut, even when several
      // connections arrive together. A cut request never reaches the handler.
      if (int left = cutTimes_.load(); left > 0 && cutTimes_.compare_exchange_strong(left, left - 1)) {
        const size_t want = cutAfter_.load();
        while (buf.size() < want && ReadMore(c, buf)) {
        }
        req.body = buf.substr(0, std::min(buf.size(), want));
        {
          std::lock_guard<std::mutex> l(mu_);
          requests_.push_back(req);
        }
        // Lingering with a zero timeout makes close send a reset instead of an orderly end of
        // stream.
        linger lg{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        return Finish(c);
      }
      if (req.Header("Transfer-Encoding") == "chunked") {
        req.chunked = true;
        // Each round takes one chunk: "5\r\nhello\r\n" gives size 5, then waits for 7 bytes, keeps
        // 5 and drops the line end. The zero-size chunk consumes its own line end and finishes the
        // body.
        while (true) {
          size_t le;
          while ((le = buf.find("\r\n")) == std::string::npos) {
            if (!ReadMore(c, buf)) return Finish(c);
          }
          size_t sz = std::stoul(buf.substr(0, le), nullptr, 16);
          buf.erase(0, le + 2);
          while (buf.size() < sz + 2) {
            if (!ReadMore(c, buf)) return Finish(c);
          }
          req.body.append(buf, 0, sz);
          buf.erase(0, sz + 2);
          if (sz == 0) break;
        }
      } else if (!req.Header("Content-Length").empty()) {
        size_t len = std::stoull(req.Header("Content-Length"));
        while (buf.size() < len) {
          if (!ReadMore(c, buf)) return Finish(c);
        }
        req.body = buf.substr(0, len);
        buf.erase(0, len);
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        // Recorded before the handler runs, so a test that has received the reply finds the
        // request in requests(). The lock is released first, which lets the handler call
        // requests() itself.
        requests_.push_back(req);
      }
      MiniReply r = handler_(req);
      if (r.action == MiniReply::Action::Reset) {
        linger lg{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        return Finish(c);
      }
      if (r.action == MiniReply::Action::Silent) {
        // Never answers; waits for the peer (or Stop) to close.
        while (ReadMore(c, buf)) {
        }
        return Finish(c);
      }
      std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
      bool hasLen = false;
      for (const auto& [k, v] : r.headers) {
        out += k + ": " + v + "\r\n";
        if (k == "Content-Length") hasLen = true;
      }
      bool cut = r.action == MiniReply::Action::Truncate || r.action == MiniReply::Action::Stall;
      long long announced = cut ? r.announcedLength : static_cast<long long>(r.body.size());
      if (!hasLen) out += "Content-Length: " + std::to_string(announced) + "\r\n";
      out += "\r\n";
      // A HEAD reply still announces the body's length but carries no body, as HTTP requires;
      // sending it would corrupt the next reply on this connection.
      if (req.method != "HEAD") out += r.body;
      SendAll(c, out);
      if (r.action == MiniReply::Action::Truncate) return Finish(c);
      if (r.action == MiniReply::Action::Stall) {
        // Holds the connection open, discarding input, until the peer closes or Stop shuts the
        // socket down.
        while (ReadMore(c, buf)) {
        }
        return Finish(c);
      }
    }
    Finish(c);
  }

  void Finish(int c) {
    std::lock_guard<std::mutex> l(mu_);
    // Removed and closed under one lock, so Stop cannot shut down a descriptor number that was
    // already closed and reused.
    conns_.erase(std::remove(conns_.begin(), conns_.end(), c), conns_.end());
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<int> connections_{0};
  std::atomic<size_t> cutAfter_{0};
  std::atomic<int> cutTimes_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> conns_;
  // Finished threads stay here until Stop joins them.
  std::vector<std::thread> threads_;
  std::vector<MiniRequest> requests_;
};

}  // namespace tidemark::testsupport
