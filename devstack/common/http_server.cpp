/*
 * Serves HTTP/1.x over TCP with asio coroutines on a pool of threads sharing one io_context. The
 * accept loop gives each connection its own strand and starts two coroutines on it: one closes the
 * socket when it idles too long, the other loops over requests, parsing the head, settling the
 * body framing, receiving the body, calling the handler and sending the reply. Bodies collect in
 * memory and move to a spool file past a limit. A request the server itself refuses ends the
 * connection, because its unread bytes can no longer be framed. Shutdown joins the threads before
 * it frees what they use.
 */
#include "common/http_server.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace tidemark::devstack {

namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

// Size of each connection's read buffer and of the blocks in which Send reads files.
constexpr size_t kIoChunk = 256 * 1024;
constexpr size_t kMaxChunkLine = 4096;

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating NUL of the list, so '\0' has to be excluded by hand.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Parses a decimal length without overflow; rejects anything but digits.
std::optional<uint64_t> ParseDecimal(std::string_view s) {
  // Nineteen digits always fit 64 bits. The pointer check below catches text such as "12x", where
  // from_chars stops early without an error.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A refusal of the request by the server itself.
struct Refusal {
  // Status 0 marks a peer that closed inside the body; Serve then ends without a reply.
  int status;
  std::string message;
};

// Parses the request head (without the terminating empty line).
std::optional<Refusal> ParseHead(std::string_view head, const HttpServerOptions& opts, HttpRequest& req) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // "GET /a?b=1 HTTP/1.1" has its spaces at 3 and 10. A third space is refused, so a blank inside
  // the target cannot shift the version.
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Refusal{400, "malformed request line"};
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method)) return Refusal{400, "malformed method"};
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return Refusal{400, "malformed HTTP version"};
  }
  if (version[5] != '1') return Refusal{505, "unsupported HTTP version"};
  // Refusals above this line leave the default of 1, so their error reply goes out as HTTP/1.1.
  req.versionMinor = version[7] - '0';
  if (target.empty()) return Refusal{400, "empty request target"};
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return Refusal{400, "invalid byte in request target"};
  }
  req.method = std::string(method);
  req.target = std::string(target);
  std::string_view pathAndQuery = target;
  if (target[0] != '/') {
    // absolute-form: scheme://authority/path?query
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return Refusal{400, "unsupported request target form"};
    size_t slash = target.find('/', scheme + 3);
    pathAndQuery = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = pathAndQuery.find('?');
  req.path = std::string(pathAndQuery.substr(0, q));
  req.rawQuery = q == std::string_view::npos ? "" : std::string(pathAndQuery.substr(q + 1));
  size_t fragment = req.rawQuery.find('#');
  if (fragment != std::string::npos) req.rawQuery.resize(fragment);

  size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
  size_t count = 0;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    // The last field has no CRLF, because the caller cuts the head before the empty line. pos then
    // lands past the end, which stops the loop.
    if (e == std::string_view::npos) e = head.size();
    std::string_view h = head.substr(pos, e - pos);
    pos = e + 2;
    if (h.empty()) continue;
    if (h[0] == ' ' || h[0] == '\t') return Refusal{400, "obsolete header folding"};
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) return Refusal{400, "malformed header field"};
    std::string_view name = h.substr(0, colon);
    // A blank before the colon, as in "Host : x", fails here too, since a blank is no token
    // character.
    if (!IsToken(name)) return Refusal{400, "malformed header name"};
    std::string_view value = h.substr(colon + 1);
    // Lines are split at CRLF only, so a lone CR or LF can still sit inside a value.
    for (char c : value) {
      if (c == '\0' || c == '\n' || c == '\r') return Refusal{400, "invalid byte in header value"};
    }
    if (++count > opts.maxHeaderCount) return Refusal{431, "too many header fields"};
    req.headers.Add(std::string(name), TrimSpace(value));
  }
  if (req.versionMinor >= 1 && !req.headers.Has("Host")) return Refusal{400, "missing Host header"};
  return std::nullopt;
}

// Receives a request body into memory or, past the memory limit, into a spool file.
class BodySink {
 public:
  // Keeps references, so opts and body must outlive the sink. Call Expect first when the length is
  // known, then Append for each piece, then Finish; md5 is filled in only by Finish.
  BodySink(const HttpServerOptions& opts, RequestBody& body) : opts_(opts), body_(body) {
    if (opts_.digestMd5) {
      md5_ = EVP_MD_CTX_new();
      EVP_DigestInit_ex(md5_, EVP_md5(), nullptr);
    }
  }
  // Closes the descriptor of a body given up halfway. The file itself is left to SpoolGuard.
  ~BodySink() {
    if (fd_ >= 0) ::close(fd_);
    if (md5_) EVP_MD_CTX_free(md5_);
  }

  // Reserves at most memoryBodyLimit, so an announced length alone cannot claim more memory than
  // that. A larger body goes to disk from its first byte.
  Status Expect(uint64_t length) {
    if (length > opts_.memoryBodyLimit) return OpenSpool();
    body_.memory.reserve(length);
    return Ok();
  }

  Status Append(const char* data, size_t n) {
    if (n == 0) return Ok();
    if (md5_) EVP_DigestUpdate(md5_, data, n);
    body_.size += n;
    // Matters for chunked bodies, whose length is unknown in advance. With a limit of 1000 and 900
    // bytes held, a piece of 200 opens the spool, writes the 900 first and then the 200, which
    // keeps the byte order.
    if (fd_ < 0 && body_.memory.size() + n > opts_.memoryBodyLimit) {
      if (auto st = OpenSpool(); !st) return st;
      std::string pending = std::move(body_.memory);
      body_.memory.clear();
      if (auto st = WriteAll(pending.data(), pending.size()); !st) return st;
    }
    if (fd_ >= 0) return WriteAll(data, n);
    body_.memory.append(data, n);
    return Ok();
  }

  Status Finish() {
    if (fd_ >= 0) {
      if (::close(fd_) != 0) {
        // Marked as closed even on failure: a second close in the destructor could hit a
        // descriptor another thread has been given meanwhile.
        fd_ = -1;
        return Error(std::string("close spool file: ") + std::strerror(errno));
      }
      fd_ = -1;
    }
    if (md5_) {
      unsigned char out[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_DigestFinal_ex(md5_, out, &len);
      body_.md5.assign(reinterpret_cast<char*>(out), len);
    }
    return Ok();
  }

 private:
  Status OpenSpool() {
    if (fd_ >= 0) return Ok();
    std::string dir = opts_.spoolDir;
    if (dir.empty()) {
      std::error_code ec;
      dir = std::filesystem::temp_directory_path(ec).string();
      if (ec || dir.empty()) dir = "/tmp";
    }
    std::string tmpl = dir + "/spool-XXXXXX";
    // mkostemp writes the chosen name over the X characters, so it needs a mutable, NUL-terminated
    // buffer.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Error("create spool file in " + dir + ": " + std::strerror(errno));
    fd_ = fd;
    // Recorded at once, so SpoolGuard can remove the file even when a later write fails.
    body_.file = name.data();
    return Ok();
  }

  Status WriteAll(const char* data, size_t n) {
    while (n > 0) {
      // write may take only part of the data; the loop goes on with the rest.
      ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error(std::string("write spool file: ") + std::strerror(errno));
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return Ok();
  }

  const HttpServerOptions& opts_;
  RequestBody& body_;
  int fd_ = -1;
  EVP_MD_CTX* md5_ = nullptr;
};

// Deletes a spool file the handler left behind.
struct SpoolGuard {
  explicit SpoolGuard(RequestBody& b) : body(b) {}
  RequestBody& body;
  ~SpoolGuard() {
    if (!body.file.empty()) ::unlink(body.file.c_str());
  }
};

}  // namespace

// State shared by the server's threads. opts, handler and errorResponder are read without a lock,
// so they must not change once Start has run, and the handler must cope with calls from several
// connections at the same time.
struct HttpServer::Impl {
  HttpServerOptions opts;
  HttpHandler handler;
  HttpErrorResponder errorResponder;
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::string host;
  uint16_t port = 0;
  bool started = false;
  bool stopped = false;

  // Shared by Session and Watchdog, which both run on the socket's strand, so the fields need no
  // lock. pos never passes buf.size().
  struct Conn {
    // The timer takes its executor from sock, so sock must stay declared before deadline.
    explicit Conn(tcp::socket s) : sock(std::move(s)), deadline(sock.get_executor()) {}
    tcp::socket sock;
    asio::steady_timer deadline;
    std::string buf;  // bytes read but not yet consumed
    size_t pos = 0;   // consumed prefix of buf
    std::vector<char> chunk = std::vector<char>(kIoChunk);
  };

  HttpResponse ErrorReply(int status, const std::string& message) {
    HttpResponse r;
    if (errorResponder) {
      r = errorResponder(status, message);
    } else {
      r.status = status;
      r.headers.Set("Content-Type", "text/plain; charset=utf-8");
      r.body = message + "\n";
    }
    // Set after the responder has run, so a custom error reply cannot keep the connection open.
    r.close = true;
    return r;
  }

  // Moving the expiry also cancels the pending wait, which wakes Watchdog to wait for the new
  // time.
  void ArmIdle(Conn& c) { c.deadline.expires_after(std::chrono::seconds(opts.idleTimeoutSeconds)); }
  void DisarmIdle(Conn& c) { c.deadline.expires_at(asio::steady_timer::time_point::max()); }

  // Closes the socket once the deadline passes, which makes a pending read or write fail and so
  // ends the session. The shared_ptr is taken by value so that the coroutine frame keeps the
  // connection alive.
  static awaitable<void> Watchdog(std::shared_ptr<Conn> c) {
    while (c->sock.is_open()) {
      std::error_code ec;
      co_await c->deadline.async_wait(asio::redirect_error(use_awaitable, ec));
      // The wait ends on expiry and also whenever the deadline is moved, so the clock decides here
      // and not ec.
      if (c->deadline.expiry() <= asio::steady_timer::clock_type::now()) {
        c->sock.close(ec);
        co_return;
      }
    }
  }

  // Reads more bytes into the connection buffer; false on end of stream or error.
  awaitable<bool> ReadMore(Conn& c) {
    // A fully consumed buffer is simply cleared; otherwise the remainder is moved only after more
    // than 1 MiB is consumed. Either way pos changes, so a caller may keep only offsets relative
    // to it across this call.
    if (c.pos > 0 && c.pos == c.buf.size()) {
      c.buf.clear();
      c.pos = 0;
    } else if (c.pos > (1 << 20)) {
      c.buf.erase(0, c.pos);
      c.pos = 0;
    }
    // Each read gets the full idle time again, so the timeout limits silence and not the total
    // length of a request.
    ArmIdle(c);
    std::error_code ec;
    size_t n = co_await c.sock.async_read_some(asio::buffer(c.chunk), asio::redirect_error(use_awaitable, ec));
    if (ec || n == 0) co_return false;
    c.buf.append(c.chunk.data(), n);
    co_return true;
  }

  // Reads one CRLF-terminated line of at most `limit` bytes (without the CRLF).
  awaitable<std::optional<std::string>> ReadLine(Conn& c, size_t limit) {
    for (;;) {
      size_t e = c.buf.find("\r\n", c.pos);
      if (e != std::string::npos) {
        if (e - c.pos > limit) co_return std::nullopt;
        std::string line = c.buf.substr(c.pos, e - c.pos);
        c.pos = e + 2;
        co_return line;
      }
      // The one extra byte may be the CR of a CRLF whose LF has not arrived yet. With limit 0 a
      // lone CR keeps waiting, while two bytes other than CRLF fail.
      if (c.buf.size() - c.pos > limit + 1) co_return std::nullopt;
      if (!co_await ReadMore(c)) co_return std::nullopt;
    }
  }

  // Moves exactly n body bytes from the connection into the sink.
  awaitable<std::optional<Refusal>> ReadExact(Conn& c, uint64_t n, BodySink& sink) {
    while (n > 0) {
      size_t avail = c.buf.size() - c.pos;
      if (avail > 0) {
        // Body bytes that arrived together with the head or a chunk line are used up before the
        // socket is read.
        size_t take = static_cast<size_t>(std::min<uint64_t>(avail, n));
        if (auto st = sink.Append(c.buf.data() + c.pos, take); !st) co_return Refusal{500, st.error().text};
        c.pos += take;
        n -= take;
        continue;
      }
      c.buf.clear();
      c.pos = 0;
      ArmIdle(c);
      std::error_code ec;
      // Asks for no more than the body still needs. These bytes bypass buf, so reading further
      // would feed the start of the next request into this body.
      size_t want = static_cast<size_t>(std::min<uint64_t>(c.chunk.size(), n));
      size_t got = co_await c.sock.async_read_some(asio::buffer(c.chunk.data(), want),
                                                   asio::redirect_error(use_awaitable, ec));
      if (ec || got == 0) co_return Refusal{0, "connection closed inside the body"};
      if (auto st = sink.Append(c.chunk.data(), got); !st) co_return Refusal{500, st.error().text};
      n -= got;
    }
    co_return std::nullopt;
  }

  awaitable<std::optional<Refusal>> ReadChunked(Conn& c, BodySink& sink, uint64_t& total) {
    for (;;) {
      auto line = co_await ReadLine(c, kMaxChunkLine);
      if (!line) co_return Refusal{400, "malformed chunk size line"};
      std::string_view sizeText = *line;
      // A chunk extension is cut off, so "1a;x=y" is read as 26. Fifteen hex digits stay below
      // 2^60 and cannot overflow the parse.
      size_t semi = sizeText.find(';');
      if (semi != std::string_view::npos) sizeText = sizeText.substr(0, semi);
      std::string trimmed = TrimSpace(sizeText);
      if (trimmed.empty() || trimmed.size() > 15) co_return Refusal{400, "malformed chunk size"};
      uint64_t size = 0;
      auto [p, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), size, 16);
      if (ec != std::errc() || p != trimmed.data() + trimmed.size()) co_return Refusal{400, "malformed chunk size"};
      if (size == 0) break;
      total += size;
      // Tested before the data is read, so an oversized chunk is refused on its size line alone.
      if (total > opts.maxBodyBytes) co_return Refusal{413, "request body too large"};
      if (auto r = co_await ReadExact(c, size, sink)) co_return r;
      // Limit 0 accepts only an empty line, so the CRLF must follow the chunk data directly.
      auto crlf = co_await ReadLine(c, 0);
      if (!crlf) co_return Refusal{400, "missing CRLF after chunk data"};
    }
    // Trailer fields, up to the empty line; they are read and dropped.
    size_t trailerBytes = 0;
    for (;;) {
      auto line = co_await ReadLine(c, opts.maxHeadBytes);
      if (!line) co_return Refusal{400, "malformed chunked trailer"};
      if (line->empty()) break;
      trailerBytes += line->size();
      if (trailerBytes > opts.maxHeadBytes) co_return Refusal{431, "chunked trailer too large"};
    }
    co_return std::nullopt;
  }

  // The buffers only point at memory, which the caller must keep alive and unchanged until the
  // await is over.
  awaitable<bool> WriteAll(Conn& c, std::vector<asio::const_buffer> bufs) {
    std::error_code ec;
    co_await asio::async_write(c.sock, bufs, asio::redirect_error(use_awaitable, ec));
    co_return !ec;
  }

  // Sends a reply; returns false when the connection must not be reused.
  // Closes the descriptors handed over in file bodies (and those opened here), whatever way
  // Send leaves.
  struct FdGuard {
    std::vector<int> fds;
    ~FdGuard() {
      // Slices may share a descriptor. Closing it twice could close one that another thread has
      // just opened under the same number.
      std::sort(fds.begin(), fds.end());
      fds.erase(std::unique(fds.begin(), fds.end()), fds.end());
      for (int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
    }
  };

  awaitable<bool> Send(Conn& c, HttpResponse& resp, bool headRequest, bool keepAlive, int versionMinor) {
    FdGuard fdGuard;
    // Collected before the first co_await, so a reset, a failed write or a coroutine frame
    // destroyed in Stop still closes them.
    for (auto& f : resp.files) {
      if (f.fd >= 0) fdGuard.fds.push_back(f.fd);
    }
    if (resp.delay.count() > 0) {
      // Suspends only this connection; the worker thread is free for others during the delay.
      asio::steady_timer t(c.sock.get_executor());
      t.expires_after(resp.delay);
      std::error_code ec;
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    if (resp.reset) {
      std::error_code ec;
      // Linger with a zero timeout makes close send a TCP reset instead of an orderly end.
      c.sock.set_option(asio::socket_base::linger(true, 0), ec);
      c.sock.close(ec);
      co_return false;
    }
    // A truncated reply must end in a close: on a reused connection the client would take the next
    // reply for the missing bytes.
    bool close = !keepAlive || resp.close || resp.truncateAt.has_value();
    bool bodyAllowed = !(resp.status < 200 || resp.status == 204 || resp.status == 304);
    std::string head = "HTTP/1." + std::to_string(versionMinor) + " " + std::to_string(resp.status) + " " +
                       (resp.reason.empty() ? StatusReason(resp.status) : resp.reason) + "\r\n";
    uint64_t length = resp.BodyLength();
    bool haveLength = false;
    for (const auto& f : resp.headers.fields()) {
      // Framing and connection reuse are decided here, so the handler's own fields of these names
      // are dropped.
      if (EqualsIgnoreCase(f.name, "Connection") || EqualsIgnoreCase(f.name, "Transfer-Encoding")) continue;
      if (EqualsIgnoreCase(f.name, "Content-Length")) {
        // Only a HEAD reply may announce a length it does not carry.
        if (!headRequest || !bodyAllowed) continue;
        // A handler can thus answer HEAD for a 5000-byte object with Content-Length 5000 and an
        // empty body. Without that field, BodyLength() is announced.
        haveLength = true;
      }
      head += f.name + ": " + f.value + "\r\n";
    }
    if (bodyAllowed && !haveLength) head += "Content-Length: " + std::to_string(length) + "\r\n";
    head += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    head += "\r\n";

    uint64_t toSend = (headRequest || !bodyAllowed) ? 0 : length;
    if (resp.truncateAt) toSend = std::min(toSend, *resp.truncateAt);

    // A HEAD reply with file slices also comes this way, so no file is opened for it.
    if (resp.files.empty() || toSend == 0) {
      std::vector<asio::const_buffer> bufs;
      bufs.push_back(asio::buffer(head));
      // Declared outside the branch because the buffer list points into it until the write has
      // finished.
      std::string flipped;
      if (toSend > 0 && resp.flipAt && *resp.flipAt < toSend) {
        flipped = resp.body.substr(0, static_cast<size_t>(toSend));
        flipped[static_cast<size_t>(*resp.flipAt)] ^= 0x01;
        bufs.push_back(asio::buffer(flipped.data(), flipped.size()));
      } else if (toSend > 0) {
        bufs.push_back(asio::buffer(resp.body.data(), static_cast<size_t>(toSend)));
      }
      if (!co_await WriteAll(c, bufs)) co_return false;
    } else {
      std::vector<asio::const_buffer> headBuf;
      headBuf.push_back(asio::buffer(head));
      if (!co_await WriteAll(c, std::move(headBuf))) co_return false;
      std::vector<char> block(kIoChunk);
      uint64_t sent = 0;  // body bytes before `block`
      for (const auto& f : resp.files) {
        if (toSend == 0) break;
        int fd = f.fd;
        if (fd < 0) {
          fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) co_return false;  // the head promised a body: the connection cannot go on
          fdGuard.fds.push_back(fd);
        }
        uint64_t off = f.offset;
        // toSend counts down over all slices: two slices of 100 bytes with toSend 150 send 100 and
        // then 50.
        uint64_t left = std::min(f.length, toSend);
        while (left > 0) {
          size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), left));
          // Reads at an explicit offset and leaves the file position alone, so slices on one
          // descriptor do not disturb each other.
          ssize_t r = ::pread(fd, block.data(), want, static_cast<off_t>(off));
          if (r < 0 && errno == EINTR) continue;
          // Also taken when the file ends before the announced length; closing is then the only
          // way to show the client that the body is short.
          if (r <= 0) co_return false;
          // sent is the body offset of block[0]. With flipAt 300000 the first full block covers 0
          // to 262143; the second starts at 262144, so its byte 37856 is changed.
          if (resp.flipAt && *resp.flipAt >= sent && *resp.flipAt < sent + static_cast<uint64_t>(r)) {
            block[static_cast<size_t>(*resp.flipAt - sent)] ^= 0x01;
          }
          sent += static_cast<uint64_t>(r);
          std::vector<asio::const_buffer> piece;
          piece.push_back(asio::buffer(block.data(), static_cast<size_t>(r)));
          if (!co_await WriteAll(c, std::move(piece))) co_return false;
          off += static_cast<uint64_t>(r);
          left -= static_cast<uint64_t>(r);
          toSend -= static_cast<uint64_t>(r);
        }
      }
    }
    co_return !close;
  }

  awaitable<void> Session(std::shared_ptr<Conn> c) {
    try {
      co_await Serve(*c);
    } catch (const std::exception&) {
      // A failure inside one connection never takes the server down.
    }
    std::error_code ec;
    if (c->sock.is_open()) {
      // Lingering close: stop sending, then read and drop what the client still sends for a
      // moment, so a reply sent before the whole request arrived is not destroyed by a reset.
      c->sock.shutdown(tcp::socket::shutdown_send, ec);
      // The reads below do not arm the timer again, so the watchdog ends the draining after two
      // seconds in all. The loop also stops by itself after 4 MiB.
      c->deadline.expires_after(std::chrono::seconds(2));
      size_t drained = 0;
      while (!ec && drained < (4u << 20)) {
        size_t n = co_await c->sock.async_read_some(asio::buffer(c->chunk), asio::redirect_error(use_awaitable, ec));
        drained += n;
      }
    }
    c->sock.close(ec);
    // Wakes the watchdog, which finds the socket closed and lets go of the connection. After
    // DisarmIdle it would otherwise wait without end, so the close has to come first.
    c->deadline.cancel();
  }

  awaitable<void> Serve(Conn& c) {
    std::string remote;
    {
      std::error_code ec;
      auto ep = c.sock.remote_endpoint(ec);
      if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    for (;;) {
      // Request head.
      size_t headEnd = std::string::npos;
      size_t scanned = 0;  // bytes after c.pos already searched (ReadMore may move c.pos)
      for (;;) {
        // Empty lines before a request line are allowed and skipped.
        while (c.buf.compare(c.pos, 2, "\r\n") == 0) {
          c.pos += 2;
          scanned = 0;
        }
        headEnd = c.buf.find("\r\n\r\n", c.pos + scanned);
        if (headEnd != std::string::npos) break;
        // Stops a head that never ends. The same test after the loop catches one whose end arrived
        // in the very read that passed the limit.
        if (c.buf.size() - c.pos > opts.maxHeadBytes) {
          HttpResponse r = ErrorReply(431, "request head too large");
          co_await Send(c, r, false, false, 1);
          co_return;
        }
        size_t pending = c.buf.size() - c.pos;
        // The last three bytes are searched again because the terminator may be split between
        // reads: with 10 bytes pending that end in CR LF CR, the search resumes at 7.
        scanned = pending >= 3 ? pending - 3 : 0;
        if (!co_await ReadMore(c)) co_return;
      }
      if (headEnd - c.pos > opts.maxHeadBytes) {
        HttpResponse r = ErrorReply(431, "request head too large");
        co_await Send(c, r, false, false, 1);
        co_return;
      }
      HttpRequest req;
      req.remote = remote;
      // A view into buf. ParseHead copies what it keeps, so later reads may overwrite the buffer.
      std::string_view head(c.buf.data() + c.pos, headEnd - c.pos);
      auto refusal = ParseHead(head, opts, req);
      c.pos = headEnd + 4;
      int versionMinor = req.versionMinor;
      if (refusal) {
        HttpResponse r = ErrorReply(refusal->status, refusal->message);
        co_await Send(c, r, false, false, versionMinor);
        co_return;
      }
      bool headRequest = req.method == "HEAD";

      // Body framing.
      auto te = req.headers.GetJoined("Transfer-Encoding");
      auto cl = req.headers.GetJoined("Content-Length");
      bool chunked = false;
      uint64_t length = 0;
      if (te) {
        // With both fields present, client and server could disagree about where the body ends and
        // the next request begins.
        if (cl) refusal = Refusal{400, "both Content-Length and Transfer-Encoding"};
        else if (!EqualsIgnoreCase(TrimSpace(*te), "chunked")) refusal = Refusal{501, "unsupported transfer coding"};
        else chunked = true;
      } else if (cl) {
        // Repeated Content-Length fields must agree.
        std::optional<uint64_t> value;
        std::string_view rest = *cl;
        while (!refusal) {
          // "5, 5" gives 5, while "5,6" and "5," are refused.
          size_t comma = rest.find(',');
          auto v = ParseDecimal(TrimSpace(rest.substr(0, comma)));
          if (!v || (value && *value != *v)) refusal = Refusal{400, "invalid Content-Length"};
          value = v;
          if (comma == std::string_view::npos) break;
          rest = rest.substr(comma + 1);
        }
        if (!refusal) length = *value;
        if (!refusal && length > opts.maxBodyBytes) refusal = Refusal{413, "request body too large"};
      }
      // Comes after the length checks, so a client that waits for the interim reply learns of a
      // 413 before it sends the body. An HTTP/1.0 client gets no interim reply.
      if (!refusal) {
        if (auto expect = req.headers.Get("Expect")) {
          if (!EqualsIgnoreCase(*expect, "100-continue")) {
            refusal = Refusal{417, "unsupported expectation"};
          } else if (versionMinor >= 1 && (chunked || length > 0)) {
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            std::vector<asio::const_buffer> cont;
            cont.push_back(asio::buffer(kContinue));
            if (!co_await WriteAll(c, std::move(cont))) co_return;
          }
        }
      }
      if (refusal) {
        HttpResponse r = ErrorReply(refusal->status, refusal->message);
        co_await Send(c, r, headRequest, false, versionMinor);
        co_return;
      }

      // Declared after req and outside the sink's block: it runs at the end of this loop turn,
      // once the reply is sent, so the reply may still be read from the spool file.
      SpoolGuard guard(req.body);
      {
        BodySink sink(opts, req.body);
        req.body.chunked = chunked;
        std::optional<Refusal> bodyRefusal;
        if (chunked) {
          uint64_t total = 0;
          bodyRefusal = co_await ReadChunked(c, sink, total);
        } else if (length > 0) {
          // Only a Content-Length body can be announced; a chunked one starts in memory and spills
          // over in Append.
          if (auto st = sink.Expect(length); !st) bodyRefusal = Refusal{500, st.error().text};
          else bodyRefusal = co_await ReadExact(c, length, sink);
        }
        // Also runs for an empty body, so md5 is set whenever digests are on. It has to precede
        // the handler, which may read or move the spool file.
        if (!bodyRefusal) {
          if (auto st = sink.Finish(); !st) bodyRefusal = Refusal{500, st.error().text};
        }
        if (bodyRefusal) {
          if (bodyRefusal->status == 0) co_return;  // peer went away
          HttpResponse r = ErrorReply(bodyRefusal->status, bodyRefusal->message);
          co_await Send(c, r, headRequest, false, versionMinor);
          co_return;
        }
      }

      std::string connection = ToLowerAscii(req.headers.GetOr("Connection"));
      // HTTP/1.1 connections persist unless the client says close; HTTP/1.0 ones persist only when
      // it asks for keep-alive.
      bool keepAlive = versionMinor >= 1 ? connection.find("close") == std::string::npos
                                         : connection.find("keep-alive") != std::string::npos;
      // A handler or a test delay may outlast the idle time. With the old deadline still set, the
      // watchdog would close the socket while the reply is being sent.
      DisarmIdle(c);
      HttpResponse resp;
      try {
        // Runs synchronously and holds one worker thread until it returns, which is why the
        // default pool is larger than the core count.
        resp = handler(req);
      } catch (const std::exception& e) {
        resp = ErrorReply(500, std::string("handler failed: ") + e.what());
      }
      // Bytes of a following request may already be in buf; the next turn starts with them.
      if (!co_await Send(c, resp, headRequest, keepAlive, versionMinor)) co_return;
    }
  }

  awaitable<void> AcceptLoop() {
    for (;;) {
      std::error_code ec;
      // The new socket is bound to its own strand, so the two coroutines of a connection never run
      // at the same time although many threads serve the io_context.
      tcp::socket sock = co_await acceptor->async_accept(asio::make_strand(*ioc), asio::redirect_error(use_awaitable, ec));
      if (ec) {
        if (!acceptor->is_open()) co_return;
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors and the like: back off a little instead of spinning.
        asio::steady_timer t(acceptor->get_executor());
        t.expires_after(std::chrono::milliseconds(20));
        co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      // Send writes the head and the file blocks separately; this keeps small writes from being
      // held back.
      sock.set_option(tcp::no_delay(true), ec);
      auto conn = std::make_shared<Conn>(std::move(sock));
      auto ex = conn->sock.get_executor();
      // The timer has no expiry before this call, so it must be armed before the watchdog first
      // waits on it.
      ArmIdle(*conn);
      asio::co_spawn(ex, Watchdog(conn), asio::detached);
      asio::co_spawn(ex, Session(conn), asio::detached);
    }
  }
};

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(options);
  impl_->handler = std::move(handler);
}

HttpServer::~HttpServer() { Stop(); }

// Call it before Start: worker threads read the responder without a lock.
void HttpServer::SetErrorResponder(HttpErrorResponder responder) { impl_->errorResponder = std::move(responder); }

Status HttpServer::Start() {
  Impl& m = *impl_;
  // started stays true after Stop, so a server object cannot be started a second time. After a
  // failed listen it is still false and Start may be tried again.
  if (m.started) return Error("server already started");
  try {
    m.ioc = std::make_unique<asio::io_context>();
    auto addr = asio::ip::make_address(m.opts.host);
    tcp::endpoint ep(addr, m.opts.port);
    m.acceptor = std::make_unique<tcp::acceptor>(*m.ioc);
    m.acceptor->open(ep.protocol());
    m.acceptor->set_option(asio::socket_base::reuse_address(true));
    m.acceptor->bind(ep);
    m.acceptor->listen(asio::socket_base::max_listen_connections);
    // Read back from the socket because port 0 lets the system pick a free port.
    auto bound = m.acceptor->local_endpoint();
    m.host = bound.address().to_string();
    m.port = bound.port();
  } catch (const std::exception& e) {
    m.acceptor.reset();
    m.ioc.reset();
    return Error("listen on " + m.opts.host + ":" + std::to_string(m.opts.port) + ": " + e.what());
  }
  m.started = true;
  // Queued before the threads exist, so run() finds work and does not return at once.
  asio::co_spawn(*m.ioc, m.AcceptLoop(), asio::detached);
  // With 8 hardware threads this gives 32. hardware_concurrency may return 0, and the minimum of
  // 16 covers that.
  int n = m.opts.threads > 0 ? m.opts.threads : static_cast<int>(std::max(16u, 4 * std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) {
    m.threads.emplace_back([&m] {
      // An exception that escapes from run() would otherwise end the thread's function and the
      // process; the loop enters run() again. A normal return means the io_context was stopped or
      // ran out of work.
      for (;;) {
        try {
          m.ioc->run();
          return;
        } catch (const std::exception&) {
          // keep serving
        }
      }
    });
  }
  return Ok();
}

// Does nothing before Start or on a second call. It must not be called from a handler, which runs
// on one of the threads joined here.
void HttpServer::Stop() {
  Impl& m = *impl_;
  if (!m.started || m.stopped) return;
  m.stopped = true;
  asio::post(*m.ioc, [&m] {
    std::error_code ec;
    m.acceptor->close(ec);
  });
  // Makes run() return without finishing queued work, so replies still being sent are abandoned.
  // The join below waits for handlers that are already running.
  m.ioc->stop();
  for (auto& t : m.threads) t.join();
  m.threads.clear();
  // The acceptor is tied to the io_context and must go before it; both must outlive the worker
  // threads.
  m.acceptor.reset();
  m.ioc.reset();  // destroys the pending connections, closing their sockets
}

// Empty, with port 0, until Start has bound the socket; the values stay readable after Stop.
std::string HttpServer::Host() const { return impl_->host; }
uint16_t HttpServer::Port() const { return impl_->port; }
std::string HttpServer::Address() const {
  const std::string& h = impl_->host;
  // An IPv6 address needs brackets to keep its colons apart from the port: "::1" with port 8080
  // gives "[::1]:8080".
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + std::to_string(impl_->port);
  return h + ":" + std::to_string(impl_->port);
}

}  // namespace tidemark::devstack
