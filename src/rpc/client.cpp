/*
 * Runs many concurrent calls over one TCP connection. Dial connects, performs an HTTP CONNECT
 * exchange and hands the socket, plus any bytes read past the answer, to a Client whose reader
 * thread starts at once. Call registers a Pending under a fresh sequence number, writes its frame
 * and sleeps until the reader finds that number in a reply. mu_ guards the table of pending calls
 * and write_mu_ keeps frames whole on the wire. Any read, parse or write failure ends the
 * connection for all calls, whereas a call timeout ends just that call.
 */
#include "rpc/client.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include <chrono>
#include <optional>

#include "rpc/frame.h"
#include "util/format.h"
#include "util/thread_name.h"

namespace tidemark::rpc {

// One call waiting for its reply. Thread safety: guarded by its own mutex.
struct Client::Pending {
  std::mutex mu;
  std::condition_variable cv;
  // Set together with result under mu; it is the wait predicate, so a reply that arrives before
  // the caller starts waiting is not lost.
  bool done = false;
  std::optional<Result<std::string>> result;
};

namespace {

// Splits at the port colon without validating the port. "[::1]:80" gives "::1" and "80", ":80"
// gives an empty host, and an unbracketed "::1:80" is refused because its port would be ambiguous.
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& addr) {
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return util::Errorf("address %s: missing port in address", addr);
    }
    return std::make_pair(addr.substr(1, close - 1), addr.substr(close + 2));
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return util::Errorf("address %s: missing port in address", addr);
  if (addr.find(':') != colon) return util::Errorf("address %s: too many colons in address", addr);
  return std::make_pair(addr.substr(0, colon), addr.substr(colon + 1));
}

// Connect with a time limit: non-blocking connect, then back to blocking mode.
Status ConnectWithTimeout(int fd, const sockaddr* sa, socklen_t len, int timeout_ms) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (timeout_ms > 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, sa, len);
  // EINPROGRESS is the normal answer of a non-blocking connect; the socket turns writable once the
  // attempt has ended, well or badly.
  if (rc != 0 && errno == EINPROGRESS && timeout_ms > 0) {
    pollfd p{fd, POLLOUT, 0};
    rc = ::poll(&p, 1, timeout_ms);
    if (rc == 0) {
      ::fcntl(fd, F_SETFL, flags);
      return Error("i/o timeout");
    }
    // Writability alone does not mean success, so the outcome is fetched from SO_ERROR.
    int err = 0;
    socklen_t el = sizeof(err);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) {
      ::fcntl(fd, F_SETFL, flags);
      return Error(std::strerror(err));
    }
    rc = 0;
  } else if (rc != 0) {
    int e = errno;
    ::fcntl(fd, F_SETFL, flags);
    return Error(std::strerror(e));
  }
  ::fcntl(fd, F_SETFL, flags);
  return Ok();
}

// Loops because send may accept only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an EPIPE error instead of a process-killing SIGPIPE.
Status SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Result<std::shared_ptr<Client>> Client::Dial(const std::string& addr, std::string_view path, ClientOptions opts) {
  auto hp = SplitHostPort(addr);
  if (!hp) return util::Errorf("dial tcp %s: %s", addr, hp.error().text);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string host = hp->first.empty() ? "127.0.0.1" : hp->first;
  int gai = ::getaddrinfo(host.c_str(), hp->second.c_str(), &hints, &res);
  if (gai != 0) return util::Errorf("dial tcp %s: lookup %s: %s", addr, host, ::gai_strerror(gai));
  std::string last_err = "no address";
  int fd = -1;
  // Tries the resolved addresses in order and keeps the first that connects. The time limit
  // applies to each address anew, so with 10000 ms two silent addresses take about 20 s. If none
  // connects, the last error is reported.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_err = std::strerror(errno);
      continue;
    }
    auto st = ConnectWithTimeout(fd, ai->ai_addr, ai->ai_addrlen, opts.dial_timeout_ms);
    if (st) break;
    last_err = st.error().text;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return util::Errorf("dial tcp %s: connect: %s", addr, last_err);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

  std::string req = "CONNECT " + std::string(path) + " HTTP/1.0\r\n\r\n";
  if (auto st = SendAll(fd, req); !st) {
    ::close(fd);
    return util::Errorf("dial tcp %s: %s", addr, st.error().text);
  }
  // Read the answer's head; bytes after it already belong to the frame stream.
  std::string head;
  char buf[4096];
  // A fixed deadline for the whole answer: the time left is recomputed before each read, so a peer
  // sending byte by byte cannot stretch it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.dial_timeout_ms);
  size_t end = std::string::npos;
  size_t term = 0;
  while (true) {
    size_t crlf = head.find("\r\n\r\n");
    size_t lf = head.find("\n\n");
    // Both CRLF and bare LF endings are accepted, and the earlier blank line wins, because a later
    // match may lie inside frame data.
    if (crlf != std::string::npos && (lf == std::string::npos || crlf <= lf)) {
      end = crlf;
      term = 4;
    } else if (lf != std::string::npos) {
      end = lf;
      term = 2;
    }
    if (end != std::string::npos) break;
    if (head.size() > 8192) {
      ::close(fd);
      return util::Errorf("dial tcp %s: answer head too large", addr);
    }
    if (opts.dial_timeout_ms > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) {
        ::close(fd);
        return util::Errorf("dial tcp %s: i/o timeout", addr);
      }
    }
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return util::Errorf("dial tcp %s: %s", addr, n == 0 ? "unexpected EOF" : std::strerror(errno));
    }
    head.append(buf, static_cast<size_t>(n));
  }
  std::string status = head.substr(0, head.find('\n'));
  if (!status.empty() && status.back() == '\r') status.pop_back();
  // "HTTP/1.x 200 ..."
  size_t sp = status.find(' ');
  // Requires the code to be exactly 200: "HTTP/1.0 200 Connected" and "HTTP/1.0 200" pass,
  // "HTTP/1.0 2000" does not.
  if (status.rfind("HTTP/", 0) != 0 || sp == std::string::npos || status.compare(sp + 1, 3, "200") != 0 ||
      (status.size() > sp + 4 && status[sp + 4] != ' ')) {
    ::close(fd);
    return util::Errorf("unexpected HTTP response: %s", status.substr(sp == std::string::npos ? 0 : sp + 1));
  }
  // term is the length of the blank-line marker found, 4 or 2, so rest starts at the first frame
  // byte. Losing these bytes would put the reader out of step with the frame stream.
  std::string rest = head.substr(end + term);
  return std::shared_ptr<Client>(new Client(fd, std::move(rest), opts));
}

Client::Client(int fd, std::string initial, ClientOptions opts) : fd_(fd), opts_(opts), rbuf_(std::move(initial)) {
  // Started in the constructor body, once fd_, opts_ and rbuf_ hold the values the loop reads.
  reader_ = std::thread([this] {
    util::NameThisThread("rpc-reader");
    ReadLoop();
  });
}

// Close wakes the reader out of recv, and the descriptor is released only after the join;
// otherwise the reader could read from a reused descriptor number.
Client::~Client() {
  Close();
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

void Client::Close() {
  // closing_ is set before the socket is shut down, so the woken reader reports a deliberate close
  // rather than an EOF. Repeated calls return here.
  if (closing_.exchange(true)) return;
  shutdown_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
  FailAll(std::string(kErrShutdown));
}

void Client::FailAll(const std::string& why) {
  std::unordered_map<uint64_t, std::shared_ptr<Pending>> all;
  {
    // Setting the flag and emptying the table under one lock means a concurrent Call either is in
    // the swapped map or sees the flag and refuses.
    std::lock_guard<std::mutex> lock(mu_);
    shutdown_.store(true);
    all.swap(pending_);
  }
  // Works on the private map with mu_ released, so mu_ and a call's own mutex are not held
  // together.
  for (auto& [seq, p] : all) {
    std::lock_guard<std::mutex> lock(p->mu);
    p->result.emplace(Error(why));
    p->done = true;
    p->cv.notify_all();
  }
}

void Client::ReadLoop() {
  char buf[65536];
  size_t off = 0;
  std::string why;
  while (true) {
    Frame f;
    // Parses from off, so several frames from one recv are handled without shifting the buffer
    // after each.
    auto took = ParseFrame(std::string_view(rbuf_).substr(off), opts_.max_reply_bytes, f);
    if (!took.ok()) {
      why = took.error().text;
      break;
    }
    if (*took > 0) {
      off += *took;
      if (f.kind != kKindReply) {
        why = "rpc: request frame sent to the client";
        break;
      }
      std::shared_ptr<Pending> p;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Taking the entry out of the table makes this thread its only completer. An unknown
        // number, such as a reply to a timed-out call, is dropped.
        auto it = pending_.find(f.seq);
        if (it != pending_.end()) {
          p = std::move(it->second);
          pending_.erase(it);
        }
      }
      if (p) {
        std::lock_guard<std::mutex> lock(p->mu);
        // In a reply the name field carries the error text; empty means success and the body is
        // the result.
        if (f.name.empty()) {
          p->result.emplace(std::move(f.body));
        } else {
          p->result.emplace(Error(std::move(f.name)));
        }
        p->done = true;
        p->cv.notify_all();
      }
      continue;
    }
    // Only an incomplete frame is left here, so the consumed bytes are dropped once before reading
    // more.
    if (off > 0) {
      rbuf_.erase(0, off);
      off = 0;
    }
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = n == 0 ? "unexpected EOF" : std::strerror(errno);
      break;
    }
    rbuf_.append(buf, static_cast<size_t>(n));
  }
  if (closing_.load()) why = std::string(kErrShutdown);
  ::shutdown(fd_, SHUT_RDWR);
  // Runs on each way out of the loop, so no registered call keeps waiting for a reader that has
  // gone.
  FailAll(why);
}

Result<std::string> Client::Call(std::string_view method, std::string_view body) {
  auto p = std::make_shared<Pending>();
  uint64_t seq;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutdown_.load()) return Error(std::string(kErrShutdown));
    seq = next_seq_++;
    // Registered before the frame is sent, since the reply may arrive before SendAll returns.
    pending_.emplace(seq, p);
  }
  std::string frame = EncodeFrame(kKindRequest, seq, method, body);
  Status sent;
  {
    // Held for the whole frame; interleaved partial sends from two callers would corrupt the
    // stream.
    std::lock_guard<std::mutex> lock(write_mu_);
    sent = SendAll(fd_, frame);
  }
  if (!sent) {
    // The reader notices the broken connection too; make sure this call ends now.
    std::lock_guard<std::mutex> lock(mu_);
    // Shutting the socket down also stops the reader, which then fails the other pending calls.
    pending_.erase(seq);
    shutdown_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
    return sent.error();
  }
  std::unique_lock<std::mutex> lock(p->mu);
  if (opts_.call_timeout_ms <= 0) {
    p->cv.wait(lock, [&] { return p->done; });
  } else if (!p->cv.wait_for(lock, std::chrono::milliseconds(opts_.call_timeout_ms), [&] { return p->done; })) {
    // Forget the call (a late reply is dropped); the connection stays for the other calls.
    lock.unlock();
    {
      std::lock_guard<std::mutex> plock(mu_);
      pending_.erase(seq);
    }
    lock.lock();
    // The reply may have landed between the timeout and this lock; it is then returned instead of
    // the timeout error.
    if (!p->done) return util::Errorf("rpc: call %s timed out after %dms", method, opts_.call_timeout_ms);
  }
  return std::move(*p->result);
}

}  // namespace tidemark::rpc
