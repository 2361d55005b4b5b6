/*
 * Runs each connection as a small state machine on its own strand, while method handlers run on
 * the shared io threads. Received bytes collect in one buffer, which OnHead reads until the
 * upgrade and OnFrames afterwards. A request passes through Dispatch to its handler, and the reply
 * comes back to the strand, where Enqueue and DoWrite send it. Each finished write calls OnFrames
 * again, and that is how reading resumes after the in-flight or reply-byte limit paused it. The
 * method table is read without a lock, so the order of calls is Register, Listen, Start, Stop.
 */
#include "rpc/server.h"

#include <asio.hpp>

#include <array>
#include <deque>

#include "rpc/frame.h"
#include "util/format.h"
#include "util/thread_name.h"

namespace tidemark::rpc {

namespace {

// One registered method. Thread safety: fixed after Register; the call count is atomic.
struct Method {
  std::string service, name, arg_type, reply_type;
  Handler handler;
  std::atomic<uint64_t> calls{0};
};

// Works on one character at a time, so the ampersands it writes are not escaped again: a<b becomes
// a&lt;b.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Announces "Connection: close", which matches Respond closing the socket after the write. The
// answer to a successful CONNECT is therefore built by hand in OnHead, because that connection
// stays open.
std::string HttpResponse(std::string_view status, std::string_view content_type, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: ";
  out += content_type;
  out += "\r\nX-Content-Type-Options: nosniff\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace

class Conn;

// Thread safety: methods are fixed before Start; the connection list has its own lock.
struct Server::Impl {
  ServerOptions opts;
  // Declared before the io_context: connections still queued in it are destroyed with it.
  std::atomic<size_t> live_conns{0};
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  // Used by DoAccept to wait before the next accept after a failed one.
  asio::steady_timer accept_retry{io};
  std::map<std::string, std::unique_ptr<Method>> methods;
  std::vector<std::thread> threads;
  std::mutex conns_mu;
  // Weak, so the list never keeps a finished connection alive; it exists for Stop to reach those
  // still open.
  std::vector<std::weak_ptr<Conn>> conns;
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};

  void DoAccept();
  // Runs on the server's threads, possibly for several connections at once, so the callback must
  // tolerate concurrent calls.
  void Report(const std::string& peer, const std::string& why) {
    if (opts.on_conn_error) opts.on_conn_error(peer, why);
  }
  std::string DebugPage() const;
};

// One accepted connection. Thread safety: every member is used on the connection's
// strand only (the socket's executor), except CloseNow after the threads have stopped.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // The deadline timer takes its executor from sock_, so sock_ has to stay declared before
  // deadline_. If the peer is already gone, remote_endpoint fails and peer_ stays empty.
  Conn(Server::Impl* srv, asio::ip::tcp::socket sock)
      : srv_(srv), sock_(std::move(sock)), deadline_(sock_.get_executor()) {
    srv_->live_conns.fetch_add(1);
    std::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) peer_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  ~Conn() { srv_->live_conns.fetch_sub(1); }

  // Separate from the constructor because shared_from_this needs an owning shared_ptr. The accept
  // handler that calls this is not on the connection's strand, hence the dispatch.
  void Start() {
    asio::dispatch(sock_.get_executor(), [self = shared_from_this()] {
      self->ArmDeadline();  // the handshake
      self->DoRead();
    });
  }

  // Safe to repeat: closed_ makes later calls return at once. Closing the socket ends the pending
  // read and write with an error, and the object goes away when the last handler holding it is
  // released.
  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    // The waiting timer handler owns a reference to this object. Without the cancel, a closed
    // connection would stay alive, and count in live_conns, until the timeout ran out.
    DisarmDeadline();
    std::error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

 private:
  enum class Mode { Head, Frames };

  void Fail(const std::string& why) {
    srv_->Report(peer_, why);
    CloseNow();
  }

  // A peer that starts a handshake or a frame must finish it in time; without the limit a
  // connection holding a few bytes would be kept for ever. The clock runs from the first byte
  // of the unfinished part, not from the last read, so trickling bytes does not extend it.
  void ArmDeadline() {
    // Returning when already armed is what keeps later reads from moving the deadline.
    if (deadline_armed_ || closed_ || srv_->opts.read_timeout_ms <= 0) return;
    deadline_armed_ = true;
    // Cancelling cannot recall a handler that has expired and is already queued, so each handler
    // carries its generation. Armed as 1, disarmed to 2 and armed again as 3, the old handler
    // still holds 1 and does nothing.
    const uint64_t gen = ++deadline_gen_;
    deadline_.expires_after(std::chrono::milliseconds(srv_->opts.read_timeout_ms));
    deadline_.async_wait([self = shared_from_this(), gen](std::error_code ec) {
      if (ec || !self->deadline_armed_ || gen != self->deadline_gen_) return;
      self->deadline_armed_ = false;
      self->Fail(self->mode_ == Mode::Head ? "handshake not completed in time" : "frame not completed in time");
    });
  }

  void DisarmDeadline() {
    if (!deadline_armed_) return;
    deadline_armed_ = false;
    ++deadline_gen_;
    deadline_.cancel();
  }

  void DoRead() {
    // Both finished reads and finished writes lead here through OnFrames. Only one read may be
    // outstanding, as all reads fill the same chunk_.
    if (reading_ || closed_) return;
    reading_ = true;
    sock_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](std::error_code ec, size_t n) {
      self->reading_ = false;
      if (ec == asio::error::eof && self->mode_ == Mode::Frames) {
        // The peer sent its last request: answer what was asked, then close.
        self->read_closed_ = true;
        self->MaybeFinish();
        return;
      }
      // During the handshake an end of stream lands here too: there is no request to answer, so
      // the connection closes without a report.
      if (ec) {
        self->CloseNow();
        return;
      }
      self->rbuf_.append(self->chunk_.data(), n);
      if (self->mode_ == Mode::Head) {
        self->OnHead();
      } else {
        self->OnFrames();
      }
    });
  }

  void OnHead() {
    // Accepts a head ended by CRLF pairs or by bare line feeds, whichever comes first. The two
    // searches cannot match the same spot, since CRLF CRLF holds no two adjacent line feeds.
    size_t end = rbuf_.find("\r\n\r\n");
    size_t term = 4;
    size_t lf = rbuf_.find("\n\n");
    if (lf != std::string::npos && (end == std::string::npos || lf < end)) {
      end = lf;
      term = 2;
    }
    if (end == std::string::npos) {
      if (rbuf_.size() > srv_->opts.max_header_bytes) {
        srv_->Report(peer_, "request head too large");
        Respond(HttpResponse("431 Request Header Fields Too Large", "text/plain; charset=utf-8",
                             "431 Request Header Fields Too Large\n"));
        return;
      }
      DoRead();
      return;
    }
    // The end may arrive in the same read that passes the limit: with a limit of 8192, a
    // 10000-byte head can come complete in one 16384-byte chunk, and the check above would not see
    // it.
    if (end > srv_->opts.max_header_bytes) {
      srv_->Report(peer_, "request head too large");
      Respond(HttpResponse("431 Request Header Fields Too Large", "text/plain; charset=utf-8",
                           "431 Request Header Fields Too Large\n"));
      return;
    }
    std::string line = rbuf_.substr(0, rbuf_.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Drops just the head. Bytes after it are frames the peer sent without waiting for the answer,
    // and OnFrames reads them from the same buffer. The request line was copied out first for this
    // reason.
    rbuf_.erase(0, end + term);
    size_t sp1 = line.find(' ');
    // For "GET /x HTTP/1.1" the spaces are at 3 and 6, the target is the two characters from 4,
    // and the protocol check starts at 7.
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos || line.compare(sp2 + 1, 5, "HTTP/") != 0) {
      srv_->Report(peer_, "malformed request line");
      Respond(HttpResponse("400 Bad Request", "text/plain; charset=utf-8", "400 Bad Request\n"));
      return;
    }
    std::string method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Cuts off a query string; with no '?' find gives npos and substr keeps the whole target.
    std::string path = target.substr(0, target.find('?'));
    if (path == kRPCPath) {
      if (method != "CONNECT") {
        Respond(HttpResponse("405 Method Not Allowed", "text/plain; charset=utf-8", "405 must CONNECT\n"));
        return;
      }
      mode_ = Mode::Frames;
      DisarmDeadline();
      // Counts as zero replies because no request was added to pending_ for it. It is queued
      // before OnFrames runs, so no reply frame can overtake it.
      Enqueue("HTTP/1.0 " + std::string(kConnectedStatus) + "\r\n\r\n", 0);
      OnFrames();
      return;
    }
    if (path == "/debug/rpc") {
      Respond(HttpResponse("200 OK", "text/html; charset=utf-8", srv_->DebugPage()));
      return;
    }
    Respond(HttpResponse("404 Not Found", "text/plain; charset=utf-8", "404 page not found\n"));
  }

  // The handshake deadline stays armed here, so a peer that does not read the answer is still
  // dropped when it expires. Nothing more is read from this connection.
  void Respond(std::string http) {
    close_after_write_ = true;
    Enqueue(std::move(http), 0);
  }

  // pending_ covers replies until they are written, but not the handshake answer, which is why the
  // write state and the queue are checked as well.
  void MaybeFinish() {
    if (read_closed_ && pending_ == 0 && !writing_ && wq_.empty()) CloseNow();
  }

  // With a limit of 256, the 256th unanswered request stops parsing and reading, and one written
  // reply allows the next. The byte limit is tested before a request is taken, so replies to
  // requests already accepted can still go past it.
  bool CanTakeMore() const {
    return pending_ < srv_->opts.max_inflight_per_conn && queued_bytes_ <= srv_->opts.max_queued_reply_bytes;
  }

  void OnFrames() {
    while (!closed_ && CanTakeMore()) {
      Frame f;
      auto took = ParseFrame(std::string_view(rbuf_).substr(roff_), srv_->opts.max_request_bytes, f);
      if (!took.ok()) {
        Fail(took.error().text);
        return;
      }
      if (*took == 0) break;
      // Advances an offset instead of erasing each frame, which would move the rest of the buffer
      // every time. Frame owns its strings, so nothing taken from it points into rbuf_.
      roff_ += *took;
      if (f.kind != kKindRequest) {
        Fail("rpc: reply frame sent to the server");
        return;
      }
      Dispatch(std::move(f));
    }
    // Reclaims the consumed front when the buffer is used up or the offset passes 65536. With
    // 70000 of 100000 bytes consumed, the remaining 30000 move to the front; with 40000 of 50000
    // nothing moves yet.
    if (roff_ > 0 && (roff_ == rbuf_.size() || roff_ > 65536)) {
      rbuf_.erase(0, roff_);
      roff_ = 0;
    }
    // After the peer's end of stream no more bytes come, so a partial frame left over is not
    // waited for.
    if (read_closed_) {
      MaybeFinish();
    } else if (!closed_ && CanTakeMore()) {
      // Unparsed bytes here are the start of a frame the peer has yet to finish.
      if (roff_ < rbuf_.size()) {
        ArmDeadline();
      } else {
        DisarmDeadline();
      }
      DoRead();
    } else {
      DisarmDeadline();  // waiting on our own replies, not on the peer
    }
  }

  void Dispatch(Frame f) {
    // Counted before the lookup, so an unknown method takes up a slot too; its error reply gives
    // the slot back once written.
    ++pending_;
    auto it = srv_->methods.find(f.name);
    if (it == srv_->methods.end()) {
      Enqueue(EncodeFrame(kKindReply, f.seq, "rpc: can't find method " + f.name, ""), 1);
      return;
    }
    // The raw pointer stays valid in the posted handler because the table does not change after
    // Start and the threads are joined before it is destroyed.
    Method* m = it->second.get();
    m->calls.fetch_add(1, std::memory_order_relaxed);
    // Each request runs on a pool thread of its own; the reply comes back to the strand.
    asio::post(srv_->io, [self = shared_from_this(), m, seq = f.seq, body = std::move(f.body)] {
      std::string frame;
      try {
        // The view passed to the handler points into this lambda's body and is valid only during
        // the call. Handlers of one connection may run at the same time and finish in any order;
        // the sequence number ties a reply to its request.
        auto res = m->handler(body);
        if (!res.ok() && res.error().kind == kErrKindUndecodable) {
          // Fail touches connection state, so it must run on the strand. No reply is queued and
          // the slot is not given back, as the connection ends here.
          asio::dispatch(self->sock_.get_executor(), [self, why = res.error().text] { self->Fail(why); });
          return;
        }
        if (res.ok()) {
          frame = EncodeFrame(kKindReply, seq, "", *res);
        } else {
          // A successful reply has an empty name field, so an error without text needs a
          // substitute to remain recognisable as an error.
          frame = EncodeFrame(kKindReply, seq, res.error().text.empty() ? "rpc: error" : res.error().text, "");
        }
      } catch (const std::exception& e) {
        // An exception leaving this handler would come out of io.run and end the thread, so it is
        // turned into an error reply for this request alone.
        frame = EncodeFrame(kKindReply, seq, std::string("rpc: internal error: ") + e.what(), "");
      }
      asio::dispatch(self->sock_.get_executor(), [self, frame = std::move(frame)]() mutable {
        self->Enqueue(std::move(frame), 1);
      });
    });
  }

  // Queues bytes for the peer; `replies` of them count against the in-flight limit
  // until written, so a peer that does not read cannot grow the queue without bound.
  void Enqueue(std::string bytes, size_t replies) {
    if (closed_) return;
    queued_bytes_ += bytes.size();
    wq_.push_back(std::move(bytes));
    wq_replies_ += replies;
    // Only one async_write may be active on the socket. While one runs, new bytes wait in wq_ and
    // its completion starts the next.
    if (!writing_) DoWrite();
  }

  void DoWrite() {
    writing_ = true;
    out_.clear();
    // Takes the whole queue as one batch. The strings must stay put until the write completes,
    // since the buffers only point at them; replies arriving meanwhile go to the now empty wq_.
    out_.swap(wq_);
    // The totals of this batch travel with the handler, because the members already count later
    // replies by then. If three replies queue up during a write, the next batch lowers pending_ by
    // 3 in one step.
    size_t replies = wq_replies_;
    wq_replies_ = 0;
    size_t bytes = 0;
    for (const auto& s : out_) bytes += s.size();
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(out_.size());
    for (const auto& s : out_) bufs.push_back(asio::buffer(s));
    asio::async_write(sock_, bufs, [self = shared_from_this(), replies, bytes](std::error_code ec, size_t) {
      self->writing_ = false;
      self->out_.clear();
      self->pending_ -= replies;
      self->queued_bytes_ -= bytes;
      if (ec) {
        self->CloseNow();
        return;
      }
      if (!self->wq_.empty()) {
        self->DoWrite();
      } else if (self->close_after_write_) {
        self->CloseNow();
        return;
      }
      // Written replies have freed room, so frames already buffered are parsed and reading
      // restarts if it was paused. After the peer's end of stream this is also where the last
      // reply leads to the close.
      if (self->mode_ == Mode::Frames) self->OnFrames();
    });
  }

  // Not owned. What keeps a connection alive is handlers held by the Impl's io_context, so
  // connections are gone before the Impl is.
  Server::Impl* srv_;
  asio::ip::tcp::socket sock_;
  asio::steady_timer deadline_;
  bool deadline_armed_ = false;
  uint64_t deadline_gen_ = 0;
  std::string peer_;
  std::array<char, 16384> chunk_{};
  std::string rbuf_;
  // Start of the unparsed bytes in rbuf_; everything before it has been consumed.
  size_t roff_ = 0;
  Mode mode_ = Mode::Head;
  bool reading_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool close_after_write_ = false;
  bool read_closed_ = false;
  // Requests taken from the peer whose replies are not fully written yet, whether running, queued
  // or being sent.
  size_t pending_ = 0;
  // Covers both wq_ and out_; a batch is subtracted only when its write has completed.
  size_t queued_bytes_ = 0;
  std::vector<std::string> wq_;
  size_t wq_replies_ = 0;
  std::vector<std::string> out_;
};

void Server::Impl::DoAccept() {
  // Gives each socket a strand of its own, which becomes the executor of all work on that
  // connection. One accept is outstanding at a time, so every path that carries on must call
  // DoAccept again.
  acceptor.async_accept(asio::make_strand(io), [this](std::error_code ec, asio::ip::tcp::socket sock) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open() || stopped.load()) return;
      // Out of descriptors or similar: try again shortly instead of spinning.
      accept_retry.expires_after(std::chrono::milliseconds(50));
      accept_retry.async_wait([this](std::error_code) {
        if (!stopped.load()) DoAccept();
      });
      return;
    }
    std::error_code ignore;
    // live_conns counts Conn objects until they are destroyed, including closed ones with handlers
    // left. At a cap of 1024, the next socket is reported and closed without becoming a Conn.
    if (opts.max_connections > 0 && live_conns.load() >= opts.max_connections) {
      auto ep = sock.remote_endpoint(ignore);
      Report(ignore ? std::string() : ep.address().to_string() + ":" + std::to_string(ep.port()),
             "too many connections");
      sock.close(ignore);
      DoAccept();
      return;
    }
    sock.set_option(asio::ip::tcp::no_delay(true), ignore);
    auto c = std::make_shared<Conn>(this, std::move(sock));
    {
      std::lock_guard<std::mutex> lock(conns_mu);
      // Sweeping out expired entries at each accept keeps the list from growing with every
      // connection ever served.
      conns.erase(std::remove_if(conns.begin(), conns.end(), [](const auto& w) { return w.expired(); }), conns.end());
      conns.push_back(c);
    }
    c->Start();
    DoAccept();
  });
}

std::string Server::Impl::DebugPage() const {
  // Regroups the table by service; the sorted maps keep the page in a stable order.
  std::map<std::string, std::vector<const Method*>> by_service;
  for (const auto& [full, m] : methods) by_service[m->service].push_back(m.get());
  std::string out = "<html>\n<body>\n<title>Services</title>\n";
  for (const auto& [service, ms] : by_service) {
    out += "<hr>\nService " + HtmlEscape(service) + "\n<hr>\n<table>\n";
    out += "<th align=center>Method</th><th align=center>Calls</th>\n";
    for (const Method* m : ms) {
      out += "<tr>\n<td align=left font=fixed>" + HtmlEscape(m->name) + "(" + HtmlEscape(m->arg_type) + ", *" +
             HtmlEscape(m->reply_type) + ") error</td>\n<td align=center>" +
             std::to_string(m->calls.load(std::memory_order_relaxed)) + "</td>\n</tr>\n";
    }
    out += "</table>\n";
  }
  out += "</body>\n</html>";
  return out;
}

Server::Server(ServerOptions opts) : impl_(std::make_shared<Impl>()) { impl_->opts = std::move(opts); }

Server::~Server() { Stop(); }

// Registering the same service and method again replaces the entry, and its call count starts from
// 0.
void Server::Register(const std::string& service, const std::string& method, const std::string& arg_type,
                      const std::string& reply_type, Handler h) {
  auto m = std::make_unique<Method>();
  m->service = service;
  m->name = method;
  m->arg_type = arg_type;
  m->reply_type = reply_type;
  m->handler = std::move(h);
  impl_->methods[service + "." + method] = std::move(m);
}

namespace {

// Opens, binds and listens; the failing step and its error, if any.
std::error_code OpenAcceptor(asio::ip::tcp::acceptor& a, const asio::ip::tcp::endpoint& ep, const char*& step) {
  std::error_code ec;
  // Names the stage for Listen. Errors from the options below also count as "socket", as the name
  // changes only just before bind.
  step = "socket";
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  // Lets a socket on the IPv6 wildcard address take IPv4 connections too, so one listener serves
  // both.
  if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) a.set_option(asio::ip::v6_only(false), ec);
  if (!ec) {
    step = "bind";
    a.bind(ep, ec);
  }
  if (!ec) {
    step = "listen";
    a.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    std::error_code ignore;
    // Leaves the acceptor closed so that Listen can open it again for the next address.
    a.close(ignore);
  }
  return ec;
}

}  // namespace

Result<uint16_t> Server::Listen(const std::string& host, uint16_t port) {
  std::error_code ec;
  std::vector<asio::ip::address> addrs;
  if (host.empty()) {
    // All local addresses: dual-stack where the host has IPv6, else IPv4 only.
    addrs = {asio::ip::address_v6::any(), asio::ip::address_v4::any()};
  } else {
    // A literal address needs no lookup; otherwise the name is resolved and only its first address
    // is used.
    auto addr = asio::ip::make_address(host, ec);
    if (ec) {
      asio::ip::tcp::resolver r(impl_->io);
      auto res = r.resolve(host, std::to_string(port), ec);
      if (ec || res.empty()) return util::Errorf("listen tcp %s:%d: %s", host, port, ec ? ec.message() : "no address");
      addr = res.begin()->endpoint().address();
    }
    addrs = {addr};
  }
  const char* step = "socket";
  for (const auto& addr : addrs) {
    ec = OpenAcceptor(impl_->acceptor, asio::ip::tcp::endpoint(addr, port), step);
    // Only a missing address family is worth the IPv4 fallback; a busy port is final.
    if (!ec || step != std::string_view("socket")) break;
  }
  if (ec) {
    std::string why = ec.message();
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return util::Errorf("listen tcp %s:%d: %s: %s", host, port, step, why);
  }
  return impl_->acceptor.local_endpoint(ec).port();
}

void Server::Start() {
  if (impl_->started.exchange(true)) return;
  // Must precede the threads: the pending accept is the work that keeps io.run from returning at
  // once. Listen has to have succeeded, because on an unopened acceptor the accept fails and
  // DoAccept gives up.
  impl_->DoAccept();
  int n = impl_->opts.threads < 1 ? 1 : impl_->opts.threads;
  for (int i = 0; i < n; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] {
      util::NameThisThread("rpc-server");
      impl->io.run();
    });
  }
}

// Must not be called from a handler or the error callback, as it joins the threads those run on.
// Repeated calls, including the destructor's, return at once.
void Server::Stop() {
  if (impl_->stopped.exchange(true)) return;
  // Handlers already running finish, but queued ones do not run, so replies not yet written are
  // dropped.
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  std::error_code ignore;
  impl_->acceptor.close(ignore);
  std::lock_guard<std::mutex> lock(impl_->conns_mu);
  for (auto& w : impl_->conns) {
    // With the threads joined nothing else touches the connection, so closing it off its strand is
    // allowed.
    if (auto c = w.lock()) c->CloseNow();
  }
  impl_->conns.clear();
}

uint64_t Server::CallCount(const std::string& full_method) const {
  // The key is "service.method" as built by Register; an unknown name counts 0.
  auto it = impl_->methods.find(full_method);
  return it == impl_->methods.end() ? 0 : it->second->calls.load();
}

std::string Server::DebugPage() const { return impl_->DebugPage(); }

}  // namespace tidemark::rpc
