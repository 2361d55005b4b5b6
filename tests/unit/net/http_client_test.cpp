/*
 * Runs HttpClient against local MiniHttpServer instances and checks both ends of each exchange:
 * the request as the server recorded it, and the response, body or error the caller gets. A test
 * gives its server a handler that turns a MiniRequest into a MiniReply, then sends requests
 * through DoAndRead, Do or DoToSink. Do returns while the body is still to be read, so a fault
 * inside a body appears in the later read and not in Do. Tests that count server.connections()
 * depend on the order of their exchanges, because an idle connection is taken up again by the next
 * one.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "support/mini_http_server.h"

namespace tidemark::net {
namespace {

using testsupport::MiniHttpServer;
using testsupport::MiniReply;
using testsupport::MiniRequest;

// Sends the request body back, so a test can compare an upload with what returns; X-Method carries
// the method as the server saw it. The id header is in lower case on purpose of the lookup check,
// which asks for it in upper case.
MiniReply Echo(const MiniRequest& r) {
  MiniReply rep;
  rep.headers = {{"X-Method", r.method}, {"x-kvo-request-id", "rid-1"}};
  rep.body = r.body;
  return rep;
}

TEST(HttpClient, SendsHeadersVerbatimAndReusesConnection) {
  MiniHttpServer server(Echo);
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    HttpRequest req;
    // The path is already escaped and must reach the server as it is: decoding would give "/a b"
    // and escaping again "/a%2520b".
    req.url = server.url() + "/a%20b?x=1";
    // A value of blanks only is signed as empty text: it must arrive, empty, not be dropped.
    req.headers = {{"x-kvo-date", "2024-01-02T03:04:05Z"}, {"Host", "bucket.example.com"}, {"X-Empty", ""},
                   {"x-kvo-meta-blank", "   "}, {"Content-Type", " \t "}};
    std::string body;
    auto resp = client.DoAndRead(req, &body);
    ASSERT_TRUE(resp.ok()) << resp.error().text;
    EXPECT_EQ(resp->statusCode, 200);
    EXPECT_EQ(resp->statusText, "200 OK");
    EXPECT_EQ(resp->proto, "HTTP/1.1");
    EXPECT_EQ(resp->Header("X-KVO-REQUEST-ID"), "rid-1");
    // The GET has no body, so Echo replies with an empty one, and the length must be a known 0
    // rather than a value for "unknown".
    EXPECT_EQ(resp->contentLength, 0);
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/a%20b");
  EXPECT_EQ(reqs[0].query, "x=1");
  EXPECT_EQ(reqs[0].version, "HTTP/1.1");
  bool lowerDate = false;
  // Compares the recorded names byte for byte, so a client that changed the case of a header name
  // on its way out would fail here.
  for (const auto& [k, v] : reqs[0].headers) lowerDate |= k == "x-kvo-date";
  EXPECT_TRUE(lowerDate);
  EXPECT_EQ(reqs[0].Header("Host"), "bucket.example.com");
  EXPECT_TRUE(reqs[0].HasHeader("X-Empty"));
  // Presence is checked apart from the value because Header also gives "" for a name that was not
  // sent.
  for (const char* blank : {"x-kvo-meta-blank", "Content-Type"}) {
    EXPECT_TRUE(reqs[0].HasHeader(blank)) << blank;
    EXPECT_EQ(reqs[0].Header(blank), "") << blank;
  }
  // The three exchanges ran one after the other on one client, so a second connection would mean
  // the first was not reused.
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, RequestBodiesTable) {
  MiniHttpServer server(Echo);
  HttpClient client;
  // The extra 17 bytes keep the size from being a multiple of a power-of-two buffer, so the last
  // piece sent is a partial one.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The factor 131 is odd, so the pattern runs through all 256 byte values, zero included, before
  // it repeats: 7, 138, then 269 stored as 13. Code that treated the body as text ending at a zero
  // byte would lose most of it.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
  struct Case {
    const char* name;
    std::string method;
    bool stream;
    // A length of -1 stands for a stream of unknown size, which has to go out chunked; 5 for
    // "hello" goes out with a Content-Length.
    int64_t length;  // for streams
    std::string data;
    bool expectChunked;
    std::string expectBody;
  } cases[] = {
      {"buffer put", "PUT", false, 0, big, false, big},
      {"buffer post", "POST", false, 0, "{\"a\":1}", false, "{\"a\":1}"},
      {"stream sized", "PUT", true, 5, "hello", false, "hello"},
      {"stream chunked", "PUT", true, -1, "chunky body", true, "chunky body"},
      {"empty put", "PUT", false, 0, "", false, ""},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.url = server.url() + "/o";
    // The request holds only a pointer to this reader, so the reader must live until the exchange
    // is over. Each case needs a new one, since reading uses it up.
    BytesReader reader(c.data);
    if (c.stream) {
      req.bodyStream = &reader;
      req.bodyLength = c.length;
    } else {
      req.bodyBuffer = std::string_view(c.data);
    }
    std::string body;
    auto resp = client.DoAndRead(req, &body);
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().text;
    EXPECT_EQ(body.size(), c.expectBody.size()) << c.name;
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print 3 MiB of binary data; the size
    // check before it gives the useful numbers.
    EXPECT_TRUE(body == c.expectBody) << c.name;
    auto last = server.requests().back();
    EXPECT_EQ(last.method, c.method) << c.name;
    EXPECT_EQ(last.chunked, c.expectChunked) << c.name;
    // libcurl can add "Expect: 100-continue" to large uploads by itself, which costs a wait for
    // the server's answer; the header may go out only when the caller sets it.
    EXPECT_FALSE(last.HasHeader("Expect")) << c.name;
    if (!c.expectChunked) {
      // This covers the empty PUT too: it must announce "Content-Length: 0", not leave the header
      // out.
      EXPECT_EQ(last.Header("Content-Length"), std::to_string(c.expectBody.size())) << c.name;
    }
  }
}

// The other side of the rule that no Expect header is added: one set by the caller goes out
// unchanged, and the 2 MiB body must still arrive in full after it.
TEST(HttpClient, CallerExpectHeaderIsSent) {
  MiniHttpServer server(Echo);
  HttpClient client;
  HttpRequest req;
  req.method = "PUT";
  req.url = server.url() + "/o";
  std::string data(2 * 1024 * 1024, 'x');
  req.bodyBuffer = std::string_view(data);
  req.headers = {{"Expect", "100-continue"}};
  std::string body;
  auto resp = client.DoAndRead(req, &body);
  ASSERT_TRUE(resp.ok()) << resp.error().text;
  EXPECT_EQ(server.requests().back().Header("Expect"), "100-continue");
  EXPECT_EQ(body.size(), data.size());
}

// Bodies below 64 KiB are sent with the request headers: the request on the wire must be the
// same as through the upload callback (method, length, bytes, no form Content-Type of libcurl's),
// and the caller's Content-Type stays.
TEST(HttpClient, SmallBodiesArriveAsSentOnEitherSideOfTheInlineLimit) {
  MiniHttpServer server(Echo);
  HttpClient client;
  // The last two sizes sit on either side of the limit: 65535 bytes is the largest body that goes
  // with the headers, 65536 the first that goes through the callback. Buffers and streams are both
  // listed because the limit must not depend on where the body comes from.
  struct Case {
    const char* name;
    std::string method;
    bool stream;
    size_t size;
    std::string contentType;  // "" sends none
  } cases[] = {
      {"buffer put", "PUT", false, 16 * 1024, ""},
      {"stream put", "PUT", true, 16 * 1024, ""},
      {"one byte post", "POST", false, 1, ""},
      {"typed put", "PUT", true, 100, "text/plain"},
      {"just below", "PUT", true, 64 * 1024 - 1, ""},
      {"at the limit", "PUT", true, 64 * 1024, ""},
  };
  for (const auto& c : cases) {
    std::string data(c.size, '\0');
    // Adding the size shifts the pattern from case to case: the 100-byte body starts with 100, 131
    // and the 65535-byte one with 255, 30.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + c.size);
    HttpRequest req;
    req.method = c.method;
    req.url = server.url() + "/o";
    if (!c.contentType.empty()) req.headers = {{"Content-Type", c.contentType}};
    BytesReader reader(data);
    if (c.stream) {
      req.bodyStream = &reader;
      req.bodyLength = static_cast<int64_t>(data.size());
    } else {
      req.bodyBuffer = std::string_view(data);
    }
    std::string body;
    auto resp = client.DoAndRead(req, &body);
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().text;
    EXPECT_TRUE(body == data) << c.name;
    auto last = server.requests().back();
    EXPECT_EQ(last.method, c.method) << c.name;
    EXPECT_FALSE(last.chunked) << c.name;
    EXPECT_EQ(last.Header("Content-Length"), std::to_string(data.size())) << c.name;
    EXPECT_EQ(last.Header("Content-Type"), c.contentType) << c.name;
    // The line above can't tell a missing header from an empty one, so this one proves that no
    // Content-Type was invented for the cases without one.
    EXPECT_EQ(last.HasHeader("Content-Type"), !c.contentType.empty()) << c.name;
    EXPECT_FALSE(last.HasHeader("Expect")) << c.name;
  }
}

// A stream that fails, or ends before its announced length, fails the exchange with the stream's
// own account, whichever way its body would have gone out.
TEST(HttpClient, BodyStreamFailuresAreReported) {
  // Hands out a set number of 'f' bytes and then fails. With 10 good bytes and a 1000-byte buffer
  // the first Read returns 10 and the next one returns the error.
  class Failing : public ReadCloser {
   public:
    explicit Failing(size_t good) : good_(good) {}
    Result<size_t> Read(char* buf, size_t n) override {
      // This must come before the copy: with nothing left, k would be 0, and a Read of 0 means a
      // normal end of the stream, not a failure.
      if (good_ == 0) return Error("disk went away");
      const size_t k = std::min(n, good_);
      std::memset(buf, 'f', k);
      good_ -= k;
      return k;
    }

   private:
    // Bytes still to be handed out before the failure.
    size_t good_;
  };
  MiniHttpServer server(Echo);
  HttpClient client;
  struct Case {
    const char* name;
    // 1000 bytes are below the inline limit and 1 << 20 above it, so the two failing cases take
    // different ways out. In each case the stream supplies fewer bytes than announced here.
    int64_t length;
    size_t good;
    bool shortOnly;  // the stream ends (reads 0) instead of failing
    std::string expect;
  } cases[] = {
      {"small fails", 1000, 10, false, "read request body: disk went away"},
      {"large fails", 1 << 20, 4096, false, "read request body: disk went away"},
      {"small ends early", 1000, 10, true, "read request body: the body ended after 10 of 1000 bytes"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = "PUT";
    req.url = server.url() + "/o";
    Failing failing(c.good);
    BytesReader shortReader(std::string(c.good, 's'));
    // The cast gives both arms of the conditional one type; pointers to two unrelated derived
    // classes would not convert to each other.
    req.bodyStream = c.shortOnly ? static_cast<ReadCloser*>(&shortReader) : &failing;
    req.bodyLength = c.length;
    auto resp = client.Do(req);
    ASSERT_FALSE(resp.ok()) << c.name;
    // Searches for a part of the text, so the client may put its own account of the request around
    // the stream's message.
    EXPECT_NE(resp.error().text.find(c.expect), std::string::npos) << c.name << ": " << resp.error().text;
  }
}

TEST(HttpClient, LargeBodyStreamsInSmallReads) {
  std::string payload(6 * 1024 * 1024 + 3, '\0');
  // The shifted term changes every 512 bytes, so equal-looking blocks differ: byte 0 is 0, while
  // byte 512 is 3584 ^ 1, stored as 1. A block that was lost, repeated or swapped would therefore
  // show.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7) ^ (i >> 9));
  // The handler refers to payload without copying it into the closure, so payload has to be
  // declared before the server and outlive it.
  MiniHttpServer server([&](const MiniRequest&) {
    MiniReply r;
    r.body = payload;
    return r;
  });
  HttpClient client;
  HttpRequest req;
  req.url = server.url() + "/big";
  auto resp = client.Do(req);
  ASSERT_TRUE(resp.ok()) << resp.error().text;
  // The length comes from the headers and is known here before a single body byte has been read.
  EXPECT_EQ(resp->contentLength, static_cast<int64_t>(payload.size()));
  std::string got;
  // A buffer this small forces at least 6292 reads for the 6291459 bytes, so the client has to
  // keep what a read leaves over and hand it out next time.
  char buf[1000];
  while (true) {
    auto n = resp->Body().Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().text;
    // A successful read of 0 bytes marks the end of the body; a broken transfer would have come
    // back as an error above.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_TRUE(got == payload);
}

// The reply announces 1234 bytes but a HEAD response carries none. The client must report the
// announced length and still finish at once, without waiting for a body or calling it cut short.
TEST(HttpClient, HeadReportsLengthWithoutBody) {
  MiniHttpServer server([](const MiniRequest&) {
    MiniReply r;
    r.headers = {{"Content-Length", "1234"}};
    return r;
  });
  HttpClient client;
  HttpRequest req;
  req.method = "HEAD";
  req.url = server.url() + "/h";
  std::string body;
  auto resp = client.DoAndRead(req, &body);
  ASSERT_TRUE(resp.ok()) << resp.error().text;
  EXPECT_EQ(resp->contentLength, 1234);
  EXPECT_TRUE(body.empty());
}

TEST(HttpClient, RedirectsFollowOrReturn) {
  MiniHttpServer server([](const MiniRequest& r) {
    MiniReply rep;
    if (r.path == "/from") {
      rep.status = 302;
      rep.reason = "Found";
      rep.headers = {{"Location", "/to"}};
    } else {
      rep.body = "arrived";
    }
    return rep;
  });
  // An unset request value leaves the choice to the client's option; a set one wins in both
  // directions, as the last two rows show. A redirect that isn't followed is an ordinary
  // successful response with status 302.
  struct Case {
    bool clientFollows;
    std::optional<bool> requestFollows;
    int expectStatus;
  } cases[] = {{true, std::nullopt, 200}, {false, std::nullopt, 302}, {true, false, 302}, {false, true, 200}};
  for (const auto& c : cases) {
    HttpClientOptions o;
    o.followRedirects = c.clientFollows;
    HttpClient client(o);
    HttpRequest req;
    req.url = server.url() + "/from";
    req.followRedirects = c.requestFollows;
    std::string body;
    auto resp = client.DoAndRead(req, &body);
    ASSERT_TRUE(resp.ok()) << resp.error().text;
    EXPECT_EQ(resp->statusCode, c.expectStatus);
    if (c.expectStatus == 200) {
      EXPECT_EQ(body, "arrived");
    }
    if (c.expectStatus == 302) {
      EXPECT_EQ(resp->Header("Location"), "/to");
    }
  }
}

// A followed 301 or 302 repeats an upload with its method and body, whichever way the body goes
// out (with the headers below 64 KiB, through the upload callback above).
TEST(HttpClient, FollowedRedirectsRepeatUploadsWithTheirBodies) {
  MiniHttpServer server([](const MiniRequest& r) {
    MiniReply rep;
    if (r.path == "/from301" || r.path == "/from302") {
      rep.status = r.path == "/from301" ? 301 : 302;
      rep.reason = "Moved";
      rep.headers = {{"Location", "/to"}};
    } else {
      // Reports the method of the second request. libcurl by default turns a redirected POST into
      // a GET on 301 and 302, and such a change would show here.
      rep.headers = {{"X-Method", r.method}};
      rep.body = r.body;
    }
    return rep;
  });
  HttpClient client;
  for (const std::string method : {"PUT", "POST"}) {
    for (const std::string from : {"/from301", "/from302"}) {
      // 10 bytes go out with the headers, 102400 through the callback. In the second case the
      // client has to supply the body again from its first byte for the repeated request.
      for (size_t size : {size_t{10}, size_t{100 * 1024}}) {
        std::string data(size, 'r');
        HttpRequest req;
        req.method = method;
        req.url = server.url() + from;
        req.bodyBuffer = std::string_view(data);
        std::string body;
        auto resp = client.DoAndRead(req, &body);
        const std::string name = method + " " + from + " " + std::to_string(size);
        ASSERT_TRUE(resp.ok()) << name << ": " << resp.error().text;
        EXPECT_EQ(resp->statusCode, 200) << name;
        EXPECT_EQ(resp->Header("X-Method"), method) << name;
        EXPECT_TRUE(body == data) << name;
      }
    }
  }
}

TEST(HttpClient, TransportFailuresTable) {
  MiniHttpServer server([](const MiniRequest& r) {
    MiniReply rep;
    if (r.path == "/reset") rep.action = MiniReply::Action::Reset;
    if (r.path == "/silent") rep.action = MiniReply::Action::Silent;
    return rep;
  });
  int deadPort;
  {
    // A server is started and destroyed only to learn a port number on which nothing listens any
    // more, so that a connection to it is refused.
    MiniHttpServer gone(Echo);
    deadPort = gone.port();
  }
  // Only one limit is short in each timeout case: the overall limit of 300 ms runs against a
  // header limit of 60000 ms, and the header limit of 300 ms against no overall limit. This way
  // the failure shows which limit ended the wait.
  struct Case {
    const char* name;
    std::string url;
    long timeoutMs;
    long headerTimeoutMs;
    std::string expectFragment;
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(deadPort) + "/x", 0, 60000, "Get \"http://127.0.0.1:"},
      {"reset", server.url() + "/reset", 0, 60000, "Get \"" + server.url() + "/reset\": "},
      {"overall limit", server.url() + "/silent", 300, 60000, "/silent\": "},
      {"header timeout", server.url() + "/silent", 0, 300, "timeout awaiting response headers"},
  };
  for (const auto& c : cases) {
    HttpClientOptions o;
    o.responseHeaderTimeoutMs = c.headerTimeoutMs;
    HttpClient client(o);
    HttpRequest req;
    req.url = c.url;
    req.timeoutMs = c.timeoutMs;
    // Do itself has to fail here, because none of these exchanges gets as far as response headers.
    auto resp = client.Do(req);
    ASSERT_FALSE(resp.ok()) << c.name;
    EXPECT_EQ(resp.error().kind, kTransportError) << c.name;
    EXPECT_NE(resp.error().text.find(c.expectFragment), std::string::npos) << c.name << ": " << resp.error().text;
  }
}

// The reply announces 100 bytes and delivers 5. Its headers are complete, so Do succeeds; the loss
// can only be found while reading, and must be an error and not a short body that looks whole.
TEST(HttpClient, TruncatedBodyFailsTheRead) {
  MiniHttpServer server([](const MiniRequest&) {
    MiniReply r;
    r.body = "short";
    r.announcedLength = 100;
    r.action = MiniReply::Action::Truncate;
    return r;
  });
  HttpClient client;
  HttpRequest req;
  req.url = server.url() + "/t";
  auto resp = client.Do(req);
  ASSERT_TRUE(resp.ok()) << resp.error().text;
  auto all = ReadAll(resp->Body());
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().kind, kTransportError);
}

TEST(HttpClient, DialHookPinsAndRefuses) {
  MiniHttpServer server(Echo);
  std::vector<std::string> asked;
  HttpClientOptions pin;
  // The first callback gets host and port and returns the addresses to connect to, or an error
  // that stops the exchange. Names under .invalid never resolve in DNS, so a success with
  // "store.invalid" proves that the address came from here.
  pin.dial = DialHook{[&](const std::string& host, int port) -> Result<std::vector<std::string>> {
                        asked.push_back(host + ":" + std::to_string(port));
                        if (host == "internal.test") return Error("host: internal.test has an internal address");
                        return std::vector<std::string>{"127.0.0.1"};
                      },
                      nullptr};
  HttpClient client(pin);
  HttpRequest req;
  req.url = "http://store.invalid:" + std::to_string(server.port()) + "/p";
  std::string body;
  auto ok = client.DoAndRead(req, &body);
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  // Pinning changes only where the connection goes: the Host header must keep the name from the
  // URL, not 127.0.0.1.
  EXPECT_EQ(server.requests().back().Header("Host"), "store.invalid:" + std::to_string(server.port()));
  req.url = "http://internal.test/p";
  auto refused = client.Do(req);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text.find("internal address"), std::string::npos);
  // Both hosts were asked for, the refused one as well, and each just once.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], "store.invalid:" + std::to_string(server.port()));

  HttpClientOptions deny;
  // The second callback judges a single IP address and returns true to allow it. With no first
  // callback the address comes from the URL, and this check refuses it.
  deny.dial = DialHook{nullptr, [](const std::string& ip) { return ip != "127.0.0.1"; }};
  HttpClient denying(deny);
  req.url = server.url() + "/p";
  auto d = denying.Do(req);
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().text.find("refused by the address check"), std::string::npos) << d.error().text;
}

TEST(HttpClient, CloseIdleConnectionsOpensFreshOne) {
  MiniHttpServer server(Echo);
  HttpClient client;
  HttpRequest req;
  req.url = server.url() + "/c";
  std::string body;
  ASSERT_TRUE(client.DoAndRead(req, &body).ok());
  ASSERT_TRUE(client.DoAndRead(req, &body).ok());
  EXPECT_EQ(server.connections(), 1);
  // Two exchanges have shared one connection up to here. Closing the idle one must leave the
  // client usable: the next exchange opens a second connection.
  client.CloseIdleConnections();
  ASSERT_TRUE(client.DoAndRead(req, &body).ok());
  EXPECT_EQ(server.connections(), 2);
}

TEST(HttpClient, ConcurrentExchangesShareThePool) {
  MiniHttpServer server(Echo);
  HttpClient client;
  // Atomic because all eight threads add to it; the test's own checks run on the main thread after
  // the joins.
  std::atomic<int> okCount{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    // The thread number is copied because the loop changes it while threads run. The rest is taken
    // by reference, which holds because the joins come before the server and client go out of
    // scope.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        HttpRequest req;
        req.method = "PUT";
        req.url = server.url() + "/k";
        // Each text occurs once among the 160 exchanges, so a response handed to the wrong thread
        // would not match. The string must live through the exchange, as the request only views
        // it.
        std::string data = "thread-" + std::to_string(t) + "-" + std::to_string(i);
        req.bodyBuffer = std::string_view(data);
        std::string body;
        auto r = client.DoAndRead(req, &body);
        if (r.ok() && body == data) ++okCount;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(okCount.load(), 160);
  // Leaves room for two connections per thread, but is far below the 160 that would be opened
  // without reuse.
  EXPECT_LE(server.connections(), 8 * 2);
}

}  // namespace
}  // namespace tidemark::net

namespace tidemark::net {
namespace {

TEST(HttpClient, ClosingAShortUnreadBodyKeepsTheConnection) {
  MiniHttpServer server([](const MiniRequest& r) {
    MiniReply rep;
    rep.body = r.path == "/long" ? std::string(2 * 1024 * 1024, 'l') : std::string(1000, 's');
    return rep;
  });
  HttpClient client;
  // The rows build on each other. Closing a 1000-byte body unread keeps the connection, and so
  // does a HEAD, which has no body. Closing the 2 MiB body gives the connection up, but the count
  // is still 1 then; the cost shows one row later, when "/short" needs a second connection.
  struct Case {
    std::string method, path;
    int expectConnectionsAfter;
  } cases[] = {{"GET", "/short", 1}, {"GET", "/short", 1}, {"HEAD", "/long", 1},
               {"GET", "/long", 1},  {"GET", "/short", 2}};
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.url = server.url() + c.path;
    auto resp = client.Do(req);
    ASSERT_TRUE(resp.ok()) << resp.error().text;
    ASSERT_TRUE(resp->Body().Close().ok());
    EXPECT_EQ(server.connections(), c.expectConnectionsAfter) << c.path;
  }
}

}  // namespace
}  // namespace tidemark::net

namespace tidemark::net {
namespace {

TEST(HttpClient, PerRequestProxy) {
  MiniHttpServer proxy([](const MiniRequest& r) {
    MiniReply rep;
    rep.body = "via proxy " + r.target;
    return rep;
  });
  // The origin's name can't be resolved, so a success means that the client left the name to the
  // proxy. The proxy must see the whole URL as the request target, not only "/obj?x=1".
  HttpClient client;
  HttpRequest req;
  req.url = "http://origin.invalid:8080/obj?x=1";
  req.proxy = proxy.url();
  std::string body;
  auto resp = client.DoAndRead(req, &body);
  ASSERT_TRUE(resp.ok()) << resp.error().text;
  EXPECT_EQ(body, "via proxy http://origin.invalid:8080/obj?x=1");
  // Without the proxy the same URL cannot be reached at all.
  req.proxy.clear();
  EXPECT_FALSE(client.Do(req).ok());
}

}  // namespace
}  // namespace tidemark::net

namespace tidemark::net {
namespace {

TEST(HttpClient, BodyOutlivesItsClient) {
  MiniHttpServer server([](const MiniRequest&) {
    MiniReply r;
    r.body = std::string(3 * 1024 * 1024, 'b');
    return r;
  });
  // Declared outside the block so that the response survives the client, which is destroyed at the
  // closing brace. The 3 MiB body has not been read by then, so the response must keep alive what
  // its transfer needs.
  std::optional<HttpResponse> resp;
  {
    HttpClient client;
    HttpRequest req;
    req.url = server.url() + "/x";
    auto r = client.Do(req);
    ASSERT_TRUE(r.ok()) << r.error().text;
    resp = std::move(*r);
  }
  auto all = ReadAll(resp->Body());
  ASSERT_TRUE(all.ok()) << all.error().text;
  EXPECT_EQ(all->size(), 3u * 1024 * 1024);
}

}  // namespace
}  // namespace tidemark::net

namespace tidemark::net {
namespace {

TEST(HttpClient, StalledBodyFailsUnderTheIdleRule) {
  MiniHttpServer server([](const MiniRequest&) {
    MiniReply r;
    r.body = "first bytes";
    // Eleven bytes of 1000 are sent and then nothing more. No overall limit is set in this test,
    // so the stall limit has to end the read.
    r.announcedLength = 1000;
    r.action = MiniReply::Action::Stall;
    return r;
  });
  HttpClientOptions o;
  o.stallTimeoutSeconds = 1;  // the production value is 600 s
  HttpClient client(o);
  HttpRequest req;
  req.url = server.url() + "/stall";
  auto resp = client.Do(req);
  ASSERT_TRUE(resp.ok()) << resp.error().text;
  auto all = ReadAll(resp->Body());
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().kind, kTransportError);
  // An error met while reading the body must still name the URL, as one from Do would.
  EXPECT_NE(all.error().text.find("/stall\": "), std::string::npos) << all.error().text;
}

}  // namespace
}  // namespace tidemark::net

namespace tidemark::net {
namespace {

TEST(HttpClient, BodyToSink) {
  std::string payload(1024 * 1024 + 11, '\0');
  // 251 is prime, so the pattern never falls in step with power-of-two buffers: byte 256 is 5,
  // where byte 0 is 0.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 251);
  MiniHttpServer server([&](const MiniRequest&) {
    MiniReply r;
    r.body = payload;
    return r;
  });
  HttpClient client;
  HttpRequest req;
  req.url = server.url() + "/sink";
  std::string got;
  // The sink returns true to go on. Pieces must arrive in order and without gaps, since they are
  // simply appended.
  auto all = client.DoToSink(req, [&](const char* p, size_t n) {
    got.append(p, n);
    return true;
  });
  ASSERT_TRUE(all.ok()) << all.error().text;
  EXPECT_TRUE(got == payload);
  size_t seen = 0;
  // Returning false at the first piece must end the transfer with an error. The count has to be
  // above 0, as the sink did get data, and below the payload size, as the rest must not be
  // delivered.
  auto stopped = client.DoToSink(req, [&](const char*, size_t n) {
    seen += n;
    return false;
  });
  ASSERT_FALSE(stopped.ok());
  EXPECT_NE(stopped.error().text.find("body sink stopped the transfer"), std::string::npos);
  EXPECT_GT(seen, 0u);
  EXPECT_LT(seen, payload.size());
}

}  // namespace
}  // namespace tidemark::net
