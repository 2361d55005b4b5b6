#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "raw_conn.h"
#include "rpc/client.h"
#include "rpc/frame.h"
#include "rpc/server.h"

namespace tidemark::rpc {
namespace {

using tidemark::testing::RawConn;

// A gate the test opens to let held requests finish.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void Wait() {
    std::unique_lock<std::mutex> l(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  void WaitForWaiters(int n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return waiting >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};

class RpcTest : public ::testing::Test {
 protected:
  void StartServer(ServerOptions opts = {}) {
    server_ = std::make_unique<Server>(opts);
    server_->Register("Echo", "Echo", "string", "string", [](std::string_view b) -> Result<std::string> {
      return std::string(b);
    });
    server_->Register("Echo", "Fail", "string", "string", [](std::string_view b) -> Result<std::string> {
      return Error("failed: " + std::string(b));
    });
    server_->Register("Echo", "Slow", "string", "string", [this](std::string_view b) -> Result<std::string> {
      gate_.Wait();
      return "slow:" + std::string(b);
    });
    auto port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port.ok()) << port.error().text;
    port_ = *port;
    server_->Start();
  }
  void TearDown() override {
    gate_.Open();
    if (server_) server_->Stop();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  Gate gate_;
};

TEST_F(RpcTest, CallsAndErrors) {
  StartServer();
  auto c = Client::Dial(Addr(), kRPCPath);
  ASSERT_TRUE(c.ok()) << c.error().text;
  auto r = (*c)->Call("Echo.Echo", std::string("hi\0there", 8));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, std::string("hi\0there", 8));
  auto e = (*c)->Call("Echo.Fail", "x");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text, "failed: x");
  auto u = (*c)->Call("Echo.Nope", "x");
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().text, "rpc: can't find method Echo.Nope");
  // The connection is still usable after error replies.
  EXPECT_TRUE((*c)->Call("Echo.Echo", "again").ok());
  EXPECT_EQ(server_->CallCount("Echo.Echo"), 2u);
  EXPECT_EQ(server_->CallCount("Echo.Fail"), 1u);
}

TEST_F(RpcTest, RepliesArriveOutOfOrderUnderConcurrentCalls) {
  StartServer();
  auto c = Client::Dial(Addr(), kRPCPath);
  ASSERT_TRUE(c.ok());
  std::vector<std::thread> slow;
  std::vector<std::string> slow_results(3);
  for (int i = 0; i < 3; ++i) {
    slow.emplace_back([&, i] {
      auto r = (*c)->Call("Echo.Slow", std::to_string(i));
      slow_results[i] = r.ok() ? *r : r.error().text;
    });
  }
  gate_.WaitForWaiters(3);
  // Later calls on the same connection complete while earlier ones are still held.
  for (int i = 0; i < 20; ++i) {
    auto r = (*c)->Call("Echo.Echo", "fast" + std::to_string(i));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "fast" + std::to_string(i));
  }
  gate_.Open();
  for (auto& t : slow) t.join();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(slow_results[i], "slow:" + std::to_string(i));
}

TEST_F(RpcTest, ManyThreadsShareOneConnection) {
  StartServer();
  auto c = Client::Dial(Addr(), kRPCPath);
  ASSERT_TRUE(c.ok());
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        std::string want = std::to_string(t) + "/" + std::to_string(i) + std::string(i % 7 * 100, 'x');
        auto r = (*c)->Call("Echo.Echo", want);
        if (!r.ok() || *r != want) ++bad;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(RpcTest, HttpPaths) {
  StartServer();
  struct Case {
    std::string request;
    std::string want_status;
    std::string want_body;
  };
  const Case cases[] = {
      {"GET /_goRPC_ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "\r\n\r\n405 must CONNECT\n"},
      {"POST /_goRPC_ HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "\r\n\r\n405 must CONNECT\n"},
      {"GET /elsewhere HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"CONNECT /other HTTP/1.0\r\n\r\n", "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET /" + std::string(20000, 'a'), "HTTP/1.1 431", ""},
  };
  for (const auto& c : cases) {
    RawConn raw(port_);
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(raw.Send(c.request));
    std::string got = raw.ReadToClose();
    EXPECT_EQ(got.rfind(c.want_status, 0), 0u) << got.substr(0, 200);
    EXPECT_NE(got.find(c.want_body), std::string::npos) << got.substr(0, 200);
  }
}

TEST_F(RpcTest, DebugPageCountsCalls) {
  StartServer();
  auto c = Client::Dial(Addr(), kRPCPath);
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*c)->Call("Echo.Echo", "x").ok());
  RawConn raw(port_);
  raw.Send("GET /debug/rpc HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string page = raw.ReadToClose();
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_NE(page.find("text/html"), std::string::npos);
  EXPECT_NE(page.find("Service Echo"), std::string::npos);
  EXPECT_NE(page.find("Echo(string, *string) error</td>\n<td align=center>3</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("Fail(string, *string) error</td>\n<td align=center>0</td>"), std::string::npos) << page;
}

TEST_F(RpcTest, BadFramesCloseOnlyThatConnection) {
  ServerOptions opts;
  opts.max_request_bytes = 4096;
  StartServer(opts);
  auto good = Client::Dial(Addr(), kRPCPath);
  ASSERT_TRUE(good.ok());
  const std::string connect = "CONNECT /_goRPC_ HTTP/1.0\r\n\r\n";
  const std::string answer = "HTTP/1.0 200 Connected to tidemark RPC\r\n\r\n";
  const std::string cases[] = {
      std::string("\x7f\xff\xff\xf0", 4) + "tiny",                    // announces ~2 GiB
      EncodeFrame(kKindRequest, 1, "Echo.Echo", std::string(5000, 'x')),  // over the 4 KiB limit
      std::string("\x00\x00\x00\x0c\x09\x01", 6) + std::string(10, '\0'),  // unknown version
      EncodeFrame(kKindReply, 1, "", "x"),                                // a reply sent to the server
  };
  for (const auto& bytes : cases) {
    RawConn raw(port_);
    ASSERT_TRUE(raw.Send(connect + bytes));
    std::string got = raw.ReadToClose();
    EXPECT_EQ(got, answer);  // handshake answer, then closed without a reply
    auto r = (*good)->Call("Echo.Echo", "still here");
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(*r, "still here");
  }
}

TEST_F(RpcTest, BrokenConnectionsEndOnlyThemselves) {
  StartServer();
  auto good = Client::Dial(Addr(), kRPCPath);
  ASSERT_TRUE(good.ok());
  const std::string connect = "CONNECT /_goRPC_ HTTP/1.0\r\n\r\n";
  const std::string slow = EncodeFrame(kKindRequest, 1, "Echo.Slow", "gone");
  {
    // Peers that vanish: with a request held in service, mid-frame, mid-head.
    RawConn held(port_);
    ASSERT_TRUE(held.Send(connect + slow));
    gate_.WaitForWaiters(1);
    RawConn partial(port_);
    ASSERT_TRUE(partial.Send(connect + slow.substr(0, slow.size() / 2)));
    RawConn head(port_);
    ASSERT_TRUE(head.Send("CONNECT /_go"));
  }
  gate_.Open();  // the held reply now goes to a closed socket
  for (int i = 0; i < 50; ++i) {
    auto r = (*good)->Call("Echo.Echo", std::to_string(i));
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(*r, std::to_string(i));
  }
  auto fresh = Client::Dial(Addr(), kRPCPath);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE((*fresh)->Call("Echo.Slow", "x").ok());
}

TEST_F(RpcTest, PipelinedRequestsAfterHandshakeAreServed) {
  StartServer();
  RawConn raw(port_);
  std::string bytes = "CONNECT /_goRPC_ HTTP/1.0\r\n\r\n";
  for (uint64_t s = 1; s <= 3; ++s) bytes += EncodeFrame(kKindRequest, s, "Echo.Echo", "p" + std::to_string(s));
  ASSERT_TRUE(raw.Send(bytes));
  std::string answer = "HTTP/1.0 200 Connected to tidemark RPC\r\n\r\n";
  EXPECT_EQ(raw.ReadN(answer.size()), answer);
  std::string rest = raw.ReadN(3 * EncodeFrame(kKindReply, 1, "", "p1").size());
  std::set<std::string> bodies;
  size_t off = 0;
  while (off < rest.size()) {
    Frame f;
    auto took = ParseFrame(std::string_view(rest).substr(off), 1 << 20, f);
    ASSERT_TRUE(took.ok());
    ASSERT_GT(*took, 0u);
    off += *took;
    EXPECT_EQ(f.kind, kKindReply);
    EXPECT_EQ(f.body, "p" + std::to_string(f.seq));
    bodies.insert(f.body);
  }
  EXPECT_EQ(bodies.size(), 3u);
}

TEST_F(RpcTest, PeerThatDoesNotReadIsNotBufferedWithoutBound) {
  ServerOptions opts;
  opts.max_queued_reply_bytes = 512 << 10;
  opts.max_inflight_per_conn = 8;
  server_ = std::make_unique<Server>(opts);
  server_->Register("Big", "Get", "string", "bytes", [](std::string_view) -> Result<std::string> {
    return std::string(256 << 10, 'z');
  });
  auto port = server_->Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  port_ = *port;
  server_->Start();
  const int kRequests = 200;
  std::string bytes = "CONNECT /_goRPC_ HTTP/1.0\r\n\r\n";
  for (int s = 1; s <= kRequests; ++s) bytes += EncodeFrame(kKindRequest, s, "Big.Get", "");
  RawConn raw(port_);
  ASSERT_TRUE(raw.Send(bytes));
  // Give the server every chance to run ahead of this silent peer.
  uint64_t before = 0;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    before = server_->CallCount("Big.Get");
  }
  // 50 MiB of replies were asked for; only what the kernel buffers hold plus the
  // budget may have been produced.
  EXPECT_LT(before, 120u);
  // Reading resumes serving, and every reply arrives.
  const std::string answer = "HTTP/1.0 200 Connected to tidemark RPC\r\n\r\n";
  EXPECT_EQ(raw.ReadN(answer.size()), answer);
  size_t reply = EncodeFrame(kKindReply, 1, "", std::string(256 << 10, 'z')).size();
  std::string all = raw.ReadN(reply * kRequests);
  EXPECT_EQ(all.size(), reply * kRequests);
  EXPECT_EQ(server_->CallCount("Big.Get"), uint64_t(kRequests));
}

TEST_F(RpcTest, RequestsBeforeHalfCloseAreStillAnswered) {
  StartServer();
  RawConn raw(port_);
  std::string bytes = "CONNECT /_goRPC_ HTTP/1.0\r\n\r\n";
  for (uint64_t s = 1; s <= 3; ++s) bytes += EncodeFrame(kKindRequest, s, "Echo.Echo", "h" + std::to_string(s));
  ASSERT_TRUE(raw.Send(bytes));
  raw.ShutdownWrite();
  std::string got = raw.ReadToClose();
  const std::string answer = "HTTP/1.0 200 Connected to tidemark RPC\r\n\r\n";
  ASSERT_EQ(got.rfind(answer, 0), 0u);
  std::string_view rest = std::string_view(got).substr(answer.size());
  int replies = 0;
  while (!rest.empty()) {
    Frame f;
    auto took = ParseFrame(rest, 1 << 20, f);
    ASSERT_TRUE(took.ok());
    ASSERT_GT(*took, 0u);
    rest.remove_prefix(*took);
    EXPECT_EQ(f.body, "h" + std::to_string(f.seq));
    ++replies;
  }
  EXPECT_EQ(replies, 3);
}

TEST_F(RpcTest, InflightLimitHoldsBackReading) {
  ServerOptions opts;
  opts.max_inflight_per_conn = 2;
  StartServer(opts);
  auto c = Client::Dial(Addr(), kRPCPath);
  ASSERT_TRUE(c.ok());
  std::vector<std::thread> ts;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    ts.emplace_back([&] {
      if ((*c)->Call("Echo.Slow", "x").ok()) ++done;
    });
  }
  gate_.WaitForWaiters(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> l(gate_.mu);
    EXPECT_EQ(gate_.waiting, 2);  // the other three wait unread on the socket
  }
  gate_.Open();
  for (auto& t : ts) t.join();
  EXPECT_EQ(done.load(), 5);
}

TEST_F(RpcTest, ServerStopFailsPendingAndLaterCalls) {
  StartServer();
  auto c = Client::Dial(Addr(), kRPCPath);
  ASSERT_TRUE(c.ok());
  std::string pending_err;
  std::thread t([&] {
    auto r = (*c)->Call("Echo.Slow", "x");
    pending_err = r.ok() ? *r : r.error().text;
  });
  gate_.WaitForWaiters(1);
  std::thread stopper([&] { server_->Stop(); });
  gate_.Open();
  stopper.join();
  t.join();
  // Either the reply made it out before the close, or the call saw the broken connection.
  EXPECT_TRUE(pending_err == "slow:x" || pending_err == "unexpected EOF") << pending_err;
  for (int i = 0; i < 200 && !(*c)->IsShutdown(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto r = (*c)->Call("Echo.Echo", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "connection is shut down");
}

TEST_F(RpcTest, ClientCloseFailsPendingWithShutdown) {
  StartServer();
  auto c = Client::Dial(Addr(), kRPCPath);
  ASSERT_TRUE(c.ok());
  std::string err;
  std::thread t([&] {
    auto r = (*c)->Call("Echo.Slow", "x");
    err = r.ok() ? "ok" : r.error().text;
  });
  gate_.WaitForWaiters(1);
  (*c)->Close();
  t.join();
  EXPECT_EQ(err, "connection is shut down");
}

TEST_F(RpcTest, UnfinishedHandshakeOrFrameIsClosedAtTheDeadline) {
  ServerOptions opts;
  opts.read_timeout_ms = 200;
  StartServer(opts);
  const std::string connect = "CONNECT /_goRPC_ HTTP/1.0\r\n\r\n";
  const std::string connected = "HTTP/1.0 200 Connected to tidemark RPC\r\n\r\n";
  const std::string frame = EncodeFrame(kKindRequest, 1, "Echo.Echo", "x");
  struct Case {
    const char* name;
    std::string sent;
    std::string answered;  // before the close
  } cases[] = {
      {"nothing sent", "", ""},
      {"half a request head", "CONNECT /_goRPC_ HTTP/1.0\r\n", ""},
      {"half a frame length", connect + frame.substr(0, 2), connected},
      {"half a frame", connect + frame.substr(0, frame.size() - 1), connected},
      {"a frame, then half of the next", connect + frame + frame.substr(0, 5),
       connected + EncodeFrame(kKindReply, 1, "", "x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn raw(port_);
    ASSERT_TRUE(raw.ok());
    if (!c.sent.empty()) {
      ASSERT_TRUE(raw.Send(c.sent));
    }
    EXPECT_EQ(raw.ReadToClose(), c.answered);
  }
  // A connection idle between frames is kept past the deadline.
  auto client = Client::Dial(Addr(), kRPCPath);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE((*client)->Call("Echo.Echo", "a").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * opts.read_timeout_ms));
  auto again = (*client)->Call("Echo.Echo", "b");
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(*again, "b");
}

TEST_F(RpcTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  ServerOptions opts;
  opts.max_connections = 2;
  StartServer(opts);
  auto a = Client::Dial(Addr(), kRPCPath);
  auto b = Client::Dial(Addr(), kRPCPath);
  ASSERT_TRUE(a.ok() && b.ok());
  {
    RawConn third(port_);
    ASSERT_TRUE(third.ok());
    third.Send("CONNECT /_goRPC_ HTTP/1.0\r\n\r\n");
    EXPECT_EQ(third.ReadToClose(), "");  // no answer, just the close
  }
  EXPECT_TRUE((*a)->Call("Echo.Echo", "a").ok());
  EXPECT_TRUE((*b)->Call("Echo.Echo", "b").ok());
  // Once one is gone its place is free again.
  (*a)->Close();
  a->reset();
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    auto c = Client::Dial(Addr(), kRPCPath);
    served = c.ok() && (*c)->Call("Echo.Echo", "c").ok();
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
}

TEST_F(RpcTest, CallPastItsDeadlineFailsAndTheConnectionGoesOn) {
  StartServer();
  ClientOptions co;
  co.call_timeout_ms = 200;
  auto c = Client::Dial(Addr(), kRPCPath, co);
  ASSERT_TRUE(c.ok());
  auto held = (*c)->Call("Echo.Slow", "x");  // the gate stays shut
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().text, "rpc: call Echo.Slow timed out after 200ms");
  EXPECT_FALSE((*c)->IsShutdown());
  gate_.Open();  // the late reply is dropped
  auto next = (*c)->Call("Echo.Echo", "y");
  ASSERT_TRUE(next.ok()) << next.error().text;
  EXPECT_EQ(*next, "y");
}

TEST_F(RpcTest, DialFailures) {
  StartServer();
  auto wrong_path = Client::Dial(Addr(), "/nope");
  ASSERT_FALSE(wrong_path.ok());
  EXPECT_NE(wrong_path.error().text.find("unexpected HTTP response: 404"), std::string::npos) << wrong_path.error().text;
  uint16_t closed_port = port_;
  server_->Stop();
  server_.reset();
  auto refused = Client::Dial("127.0.0.1:" + std::to_string(closed_port), kRPCPath);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text.find("connect"), std::string::npos) << refused.error().text;
  EXPECT_FALSE(Client::Dial("no-port", kRPCPath).ok());
}

TEST_F(RpcTest, ListenOnBusyPortFails) {
  StartServer();
  Server other;
  auto r = other.Listen("127.0.0.1", port_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("address already in use"), std::string::npos) << r.error().text;
}

}  // namespace
}  // namespace tidemark::rpc

namespace tidemark::rpc {
namespace {

TEST(RpcListenTest, EmptyHostListensOnAllAddresses) {
  Server server;
  server.Register("S", "M", "a", "b", [](std::string_view b) -> Result<std::string> { return std::string(b); });
  auto port = server.Listen("", 0);
  ASSERT_TRUE(port.ok()) << port.error().text;
  server.Start();
  auto c = Client::Dial("127.0.0.1:" + std::to_string(*port), kRPCPath);
  ASSERT_TRUE(c.ok()) << c.error().text;
  auto r = (*c)->Call("S.M", "x");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "x");
  server.Stop();
}

}  // namespace
}  // namespace tidemark::rpc
