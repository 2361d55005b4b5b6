// The HTTP layer of vex-store over real sockets: malformed requests get a clear refusal and
// never take the server down; keep-alive, pipelining, chunked bodies and 100-continue work.
#include <gtest/gtest.h>

#include <random>

#include "common/http_server.h"
#include "integration/vex_store/store_fixture.h"

namespace tidemark::testsupport {
namespace {

using json = nlohmann::json;

// These tests talk to a running store in two ways: the fixture's Put and Get for ordinary traffic,
// and RawConn for exact bytes, so that a test decides what goes into each write and when.
// BuildRequest turns a SignedRequest into request text, which a test can extend, cut in two or
// join to others before sending. Most tests end with an ordinary request to show that the store
// still serves. The last test leaves the fixture out and drives an in-process HttpServer with its
// own handler.
class StoreProtocolTest : public StoreFixture {};

TEST_F(StoreProtocolTest, MalformedRequestsAreRefusedAndTheServerLivesOn) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  // Rows that carry this line cannot be refused merely for a missing Host, which has a row of its
  // own.
  const std::string h = "Host: 127.0.0.1\r\n";
  // The rows with NUL bytes pass an explicit length, because std::string would otherwise stop at
  // the first NUL. In "nul in header" the 12 bytes are "X-A: a", the NUL, "b" and two CRLFs; a
  // changed literal needs a new count.
  std::vector<Case> cases = {
      {"garbage line", "GARBAGE\r\n\r\n", 400},
      {"double space", "GET  /b/k HTTP/1.1\r\n" + h + "\r\n", 400},
      {"unknown version", "GET /b/k HTTP/9.9\r\n" + h + "\r\n", 505},
      {"not http", "GET /b/k FTP/1.1\r\n" + h + "\r\n", 400},
      {"header without colon", "GET /b/k HTTP/1.1\r\n" + h + "NoColon\r\n\r\n", 400},
      {"space in header name", "GET /b/k HTTP/1.1\r\n" + h + "Bad Name: x\r\n\r\n", 400},
      {"missing host", "GET /b/k HTTP/1.1\r\n\r\n", 400},
      {"folded header", "GET /b/k HTTP/1.1\r\n" + h + "X-A: 1\r\n continued\r\n\r\n", 400},
      {"nul in header", "GET /b/k HTTP/1.1\r\n" + h + std::string("X-A: a\0b\r\n\r\n", 12), 400},
      {"control byte in target", "GET /b/\x01k HTTP/1.1\r\n" + h + "\r\n", 400},
      {"bad escape in path", "GET /b/%zz HTTP/1.1\r\n" + h + "\r\n", 400},
      {"bad escape in query", "GET /b/k?a=%4 HTTP/1.1\r\n" + h + "\r\n", 400},
      {"huge head", "GET /b/k HTTP/1.1\r\n" + h + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"non-numeric length", "PUT /b/k HTTP/1.1\r\n" + h + "Content-Length: abc\r\n\r\n", 400},
      {"negative length", "PUT /b/k HTTP/1.1\r\n" + h + "Content-Length: -1\r\n\r\n", 400},
      {"overflowing length", "PUT /b/k HTTP/1.1\r\n" + h + "Content-Length: 99999999999999999999999\r\n\r\n", 400},
      {"conflicting lengths", "PUT /b/k HTTP/1.1\r\n" + h + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"length and chunked", "PUT /b/k HTTP/1.1\r\n" + h + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"unknown coding", "PUT /b/k HTTP/1.1\r\n" + h + "Transfer-Encoding: gzip\r\n\r\n", 501},
      {"bad chunk size", "PUT /b/k HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\nZZ\r\n", 400},
      {"chunk without CRLF", "PUT /b/k HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n2\r\nabXX\r\n", 400},
      {"unknown expectation", "PUT /b/k HTTP/1.1\r\n" + h + "Expect: teapot\r\nContent-Length: 1\r\n\r\n", 417},
      {"binary junk", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh connection, since the server hangs up after most of these refusals.
    RawConn conn;
    ASSERT_TRUE(conn.Connect(store_->host(), store_->port()));
    auto r = conn.RoundTrip(c.bytes);
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.status, c.status) << r.body;
    // The status alone is not enough: the refusal must also carry an error code that a client can
    // read.
    EXPECT_FALSE(ErrorCode(r).empty()) << r.body;
    // After a framing error the connection is not reused.
    if (c.status != 400 || std::string(c.name).find("escape") == std::string::npos) {
      // Two rows skip this check, the 400s with "escape" in their name: their heads are well
      // framed, so the end of the request is still known. The other rows must end in a close, the
      // 417, 431, 501 and 505 ones included. Because the name decides, renaming a row can change
      // what is checked.
      EXPECT_TRUE(conn.PeerClosed());
    }
  }
  // Half a request, then the client goes away.
  {
    RawConn conn;
    ASSERT_TRUE(conn.Connect(store_->host(), store_->port()));
    // The head promises 100 bytes and 9 follow, so the server is left waiting for a body that
    // never completes.
    conn.Send("PUT /b/k HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part");
  }
  ASSERT_EQ(Put("/bkt/alive", "yes").status, 200);
  EXPECT_EQ(Get("/bkt/alive").body, "yes");
}

TEST_F(StoreProtocolTest, RandomBytesNeverTakeTheServerDown) {
  // The fixed seed gives the same byte sequences on every run, so a failure can be repeated.
  std::mt19937 rng(20261215);
  const std::vector<std::string> pieces = {"GET ", "PUT ", " HTTP/1.1", "\r\n", "\r\n\r\n", "Host: h", ":", " ",
                                           "Content-Length: ", "Transfer-Encoding: chunked", "Expect: 100-continue",
                                           "/bkt/k", "?uploads", "%", "0", "ffffffffffff", "-1"};
  for (int i = 0; i < 150; ++i) {
    std::string req;
    int n = 1 + static_cast<int>(rng() % 12);
    for (int j = 0; j < n; ++j) {
      // About a third of the pieces are single random bytes. The rest are real HTTP fragments,
      // which get the input past the first parsing steps more often than pure noise would.
      if (rng() % 3 == 0) {
        req.push_back(static_cast<char>(rng() & 0xff));
      } else {
        req += pieces[rng() % pieces.size()];
      }
    }
    RawConn conn;
    ASSERT_TRUE(conn.Connect(store_->host(), store_->port()));
    // Neither the result nor a reply is checked: the server may already have hung up, and an
    // unfinished head would get no prompt answer.
    conn.Send(req);
  }
  auto put = Put("/bkt/after-noise", "still serving");
  ASSERT_EQ(put.status, 200) << put.error;
  EXPECT_EQ(Get("/bkt/after-noise").body, "still serving");
}

TEST_F(StoreProtocolTest, IdleConnectionsAreClosed) {
  StartStore({"--idle-timeout", "1"});
  RawConn idle;
  ASSERT_TRUE(idle.Connect(store_->host(), store_->port()));
  // Also one that stops in the middle of a request head.
  RawConn stalled;
  ASSERT_TRUE(stalled.Connect(store_->host(), store_->port()));
  // The blank line that ends a head is left out, so the server cannot start on the request.
  ASSERT_TRUE(stalled.Send("GET /bkt/k HTTP/1.1\r\nHost: x\r\n"));
  // Each read returns once the server closes the connection (the client's own receive
  // time-out is far longer).
  EXPECT_TRUE(idle.PeerClosed());
  EXPECT_TRUE(stalled.PeerClosed());
  EXPECT_EQ(Put("/bkt/k", "v").status, 200);
}

TEST_F(StoreProtocolTest, BodyLimit) {
  StartStore({"--max-body", "10"});
  // The limit is inclusive: 11 bytes are refused, while the 10 bytes sent further down are stored.
  auto big = Put("/bkt/big", "12345678901");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(ErrorCode(big), "EntityTooLarge");
  EXPECT_EQ(Put("/bkt/fits", "1234567890").status, 200);
}

TEST_F(StoreProtocolTest, KeepAliveAndPipelining) {
  ASSERT_EQ(Put("/bkt/a", "AAA").status, 200);
  ASSERT_EQ(Put("/bkt/b", "BB").status, 200);
  RawConn conn;
  ASSERT_TRUE(conn.Connect(store_->host(), store_->port()));
  SignedRequest head;
  head.method = "HEAD";
  head.uri = "/bkt/a";
  SignedRequest a;
  a.uri = "/bkt/a";
  SignedRequest b;
  b.uri = "/bkt/b";
  // Three requests in one write; the HEAD reply must carry no body bytes.
  ASSERT_TRUE(conn.Send(BuildRequest(head, Address()) + BuildRequest(a, Address()) + BuildRequest(b, Address())));
  // The reader has to know this answers a HEAD. Content-Length says 3 but no body follows, so it
  // would otherwise take the first three bytes of the next reply as the body.
  auto r1 = conn.Read(/*headRequest=*/true);
  auto r2 = conn.Read();
  auto r3 = conn.Read();
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.HeaderOr("Content-Length"), "3");
  EXPECT_EQ(r2.body, "AAA");
  EXPECT_EQ(r3.body, "BB");
  EXPECT_EQ(r3.HeaderOr("Connection"), "keep-alive");
  // "Connection: close" is honoured.
  a.headers = {{"Connection", "close"}};
  // Sent on the same connection, which the three pipelined replies must have left open and in
  // step.
  auto last = conn.RoundTrip(BuildRequest(a, Address()));
  EXPECT_EQ(last.body, "AAA");
  EXPECT_EQ(last.HeaderOr("Connection"), "close");
  EXPECT_TRUE(conn.PeerClosed());
}

TEST_F(StoreProtocolTest, ChunkedUpload) {
  SignedRequest s;
  s.method = "PUT";
  s.uri = "/bkt/chunked";
  s.afterSign = [](kvo::Request& r) { r.SetHeader("Transfer-Encoding", "chunked"); };
  std::string req = BuildRequest(s, Address());
  // The chunks of 5, 1 and 6 bytes decode to the 12 bytes "hello chunks". The first size line has
  // an extension and a trailer follows the zero chunk; neither may end up in the object.
  req += "5;ext=1\r\nhello\r\n1\r\n \r\n6\r\nchunks\r\n0\r\nX-Trailer: t\r\n\r\n";
  RawConn conn;
  ASSERT_TRUE(conn.Connect(store_->host(), store_->port()));
  auto r = conn.RoundTrip(req);
  EXPECT_EQ(r.status, 200) << r.body;
  // The entity tag is the MD5 of the decoded bytes, so chunk framing that leaked into the body
  // would show here.
  EXPECT_EQ(r.HeaderOr("ETag"), "\"" + Md5Hex("hello chunks") + "\"");
  // The connection stays usable after the trailer.
  SignedRequest g;
  g.uri = "/bkt/chunked";
  // Trailer bytes left unread would be taken for the start of this request.
  EXPECT_EQ(conn.RoundTrip(BuildRequest(g, Address())).body, "hello chunks");
}

TEST_F(StoreProtocolTest, ExpectContinue) {
  const std::string body(2 << 20, 'e');
  SignedRequest s;
  s.method = "PUT";
  s.uri = "/bkt/expect";
  s.body = body;
  s.headers = {{"Expect", "100-continue"}};
  std::string full = BuildRequest(s, Address());
  // The body is the tail of the built text, so cutting off its length leaves the complete head,
  // blank line included.
  std::string head = full.substr(0, full.size() - body.size());
  RawConn conn;
  ASSERT_TRUE(conn.Connect(store_->host(), store_->port()));
  ASSERT_TRUE(conn.Send(head));
  // The read must stop at the 100 reply: the final one cannot come before the body, which is sent
  // only after this.
  auto interim = conn.Read(false, /*stopAtInterim=*/true);
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(conn.Send(body));
  auto r = conn.Read();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.HeaderOr("ETag"), "\"" + Md5Hex(body) + "\"");
}

// The server core on its own: small bodies stay in memory, large ones are spooled to disk, and
// the handler's view of the body is complete either way.
TEST(HttpServerCore, BodiesInMemoryOrSpooled) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/http-server-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string spool = tmpl;
  devstack::HttpServerOptions opts;
  opts.memoryBodyLimit = 1024;
  opts.spoolDir = spool;
  opts.digestMd5 = true;
  opts.threads = 2;
  // The handler runs on the server's threads while the test reads the list, hence the lock. Both
  // are declared before the server, so that on an early return the server is destroyed before the
  // things its handler refers to.
  std::mutex mu;
  std::vector<std::tuple<bool, uint64_t, std::string, std::string>> seen;  // in file, size, md5, content
  devstack::HttpServer server(opts, [&](devstack::HttpRequest& req) {
    auto all = req.body.ReadAll();
    {
      std::lock_guard<std::mutex> lk(mu);
      // A failed read is recorded as empty content, which the comparison below catches for every
      // body that is not empty itself.
      seen.emplace_back(req.body.InFile(), req.body.size, util::HexEncode(req.body.md5), all.ok() ? *all : "");
    }
    devstack::HttpResponse r;
    r.body = req.method + " " + req.path + " " + std::to_string(req.body.size);
    return r;
  });
  ASSERT_TRUE(server.Start().ok());
  struct Case {
    std::string body;
    bool chunked;
    bool inFile;
  };
  // 1024 bytes still fit in memory and 1025 go to a file. The chunked body announces no total, so
  // the server can only find out while reading that it has passed the limit.
  std::vector<Case> cases = {{"small", false, false}, {std::string(1024, 's'), false, false},
                             {std::string(1025, 'l'), false, true}, {std::string(5000, 'c'), true, true},
                             {"", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.body.size()) + (c.chunked ? " chunked" : ""));
    RawConn conn;
    ASSERT_TRUE(conn.Connect("127.0.0.1", server.Port()));
    std::string req = "POST /p HTTP/1.1\r\nHost: x\r\n";
    if (c.chunked) {
      req += "Transfer-Encoding: chunked\r\n\r\n";
      // 5000 bytes make seven chunks of 700 (size line "2bc") and one of 100 ("64"); the limit is
      // crossed inside the second.
      for (size_t off = 0; off < c.body.size(); off += 700) {
        std::string piece = c.body.substr(off, 700);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", piece.size());
        req += std::string(size) + "\r\n" + piece + "\r\n";
      }
      req += "0\r\n\r\n";
    } else {
      req += "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    }
    auto r = conn.RoundTrip(req);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "POST /p " + std::to_string(c.body.size()));
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_FALSE(seen.empty());
    // The handler adds its entry before it returns the response, and requests go one at a time, so
    // once the reply is in, the last entry belongs to this case.
    auto [inFile, size, md5, content] = seen.back();
    EXPECT_EQ(inFile, c.inFile);
    EXPECT_EQ(size, c.body.size());
    EXPECT_EQ(md5, util::HexEncode(util::Md5(c.body)));
    // A plain truth check keeps thousands of body bytes out of the failure message.
    EXPECT_TRUE(content == c.body);
  }
  // Stopping comes before the directory check, since a reply can reach the client while the server
  // is still finishing that request.
  server.Stop();
  // Spool files the handler did not keep are removed.
  EXPECT_TRUE(std::filesystem::is_empty(spool));
  std::filesystem::remove_all(spool);
}

}  // namespace
}  // namespace tidemark::testsupport
