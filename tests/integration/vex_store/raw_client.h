/*
 * Writes request bytes exactly as given and splits what comes back into status, headers and body,
 * with transport trouble reported as text in the result. Connect must succeed before Send or Read.
 * Read pulls from the socket through Fill into buf_, and bytes beyond one reply stay there for the
 * next, so replies on a kept-alive connection come out in arrival order.
 */
#pragma once
// A deliberately small HTTP/1.1 client over a plain socket, so tests control every byte that
// goes to the server (malformed requests included) and see exactly what comes back.
// Thread safety: one RawConn per thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/http_message.h"

namespace tidemark::testsupport {

struct RawResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error;  // transport failure: "reset", "closed", "truncated", ...

  // The first match wins, so repeated headers have to be looked up in the headers vector itself.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (devstack::EqualsIgnoreCase(n, name)) return v;
    }
    return std::nullopt;
  }
  std::string HeaderOr(std::string_view name, std::string fallback = "") const {
    auto v = Header(name);
    return v ? *v : fallback;
  }
};

class RawConn {
 public:
  RawConn() = default;
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  ~RawConn() { Close(); }

  // Connects to host:port; a receive time-out keeps a broken server from hanging a test.
  bool Connect(const std::string& host, int port, std::string* error = nullptr) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      // errno is read before Close, which could overwrite it.
      if (error) *error = std::strerror(errno);
      Close();
      return false;
    }
    // The limit applies to each recv, not to the whole reply: 30 seconds of silence make Fill
    // fail.
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Small pieces sent by separate Send calls go out at once instead of waiting to be merged.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Leftover bytes of an earlier connection would otherwise be parsed as the start of the first
    // reply.
    buf_.clear();
    return true;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool open() const { return fd_ >= 0; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would end the
      // test process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response. `headRequest`: the reply carries no body whatever its length says.
  // Interim 1xx replies are skipped unless `stopAtInterim`.
  RawResponse Read(bool headRequest = false, bool stopAtInterim = false) {
    RawResponse r;
    for (;;) {
      size_t end;
      while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill(&r.error)) {
          // Fill leaves the error empty at end of stream, so buffered bytes decide whether the
          // peer closed between replies or in the middle of a head.
          if (r.error.empty()) r.error = buf_.empty() ? "closed" : "closed inside the head";
          return r;
        }
      }
      std::string head = buf_.substr(0, end);
      buf_.erase(0, end + 4);
      // Starts afresh so that headers of a skipped 1xx reply do not leak into the final one.
      r = RawResponse();
      size_t eol = head.find("\r\n");
      std::string line = head.substr(0, eol);
      // "HTTP/1.1 200" is 12 characters: the code sits at offsets 9 to 11 and the reason starts at
      // 13.
      if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0) {
        r.error = "bad status line: " + line;
        return r;
      }
      r.status = std::atoi(line.substr(9, 3).c_str());
      r.reason = line.size() > 13 ? line.substr(13) : "";
      size_t pos = eol == std::string::npos ? head.size() : eol + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string h = head.substr(pos, e - pos);
        pos = e + 2;
        size_t colon = h.find(':');
        if (colon == std::string::npos) continue;
        r.headers.emplace_back(h.substr(0, colon), devstack::TrimSpace(h.substr(colon + 1)));
      }
      if (r.status >= 100 && r.status < 200) {
        if (stopAtInterim) return r;
        continue;
      }
      break;
    }
    // Must come before the length check, or a HEAD reply with Content-Length 1000 would wait for
    // bytes that never come.
    if (headRequest || r.status == 204 || r.status == 304) return r;
    auto cl = r.Header("Content-Length");
    if (cl) {
      size_t want = std::stoull(*cl);
      while (buf_.size() < want) {
        std::string err;
        if (!Fill(&err)) {
          // The partial body is kept: 500 bytes of a promised 1000 give a 500-byte body and
          // "truncated".
          r.body = buf_;
          buf_.clear();
          r.error = err.empty() ? "truncated" : err;
          return r;
        }
      }
      r.body = buf_.substr(0, want);
      buf_.erase(0, want);
    } else {
      // With no Content-Length the end of the connection marks the end of the body.
      std::string err;
      while (Fill(&err)) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // One request and its response on this connection.
  RawResponse RoundTrip(std::string_view request, bool headRequest = false) {
    RawResponse r;
    if (!Send(request)) {
      r.error = "send failed";
      return r;
    }
    return Read(headRequest);
  }

  // True when the peer has closed the connection (reads end of stream).
  bool PeerClosed() {
    // Bytes that arrive instead of an end of stream stay in buf_ for the next Read.
    std::string err;
    return !Fill(&err);
  }

 private:
  // Appends one recv's worth to buf_. False with the error untouched means an orderly end of
  // stream, so callers pass in an empty string to tell the two apart.
  bool Fill(std::string* error) {
    char tmp[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = errno == ECONNRESET ? "reset" : std::strerror(errno);
        return false;
      }
      if (n == 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_ = -1;
  std::string buf_;
};

}  // namespace tidemark::testsupport
