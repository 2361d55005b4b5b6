/*
 * Drives the KVO client against a small local HTTP server and compares what arrived on the wire
 * with what the caller asked for. Requests are signed, sent and, on certain failures, paused and
 * sent again; the server keeps the requests it receives, and a replaceable sleeper lets most tests
 * record the pauses instead of waiting. Signatures are checked by recomputing them from the
 * received request. Later tests cover body construction, JSON replies, error conversion and the
 * redirect setting, which is shared by the whole process and therefore needs processes of its own.
 */
#include "kvo/kvo_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>

#include "kvo/body.h"
#include "support/mini_http_server.h"
#include "util/crypto.h"

namespace tidemark::kvo {
namespace {

using testsupport::MiniHttpServer;
using testsupport::MiniReply;
using testsupport::MiniRequest;

// Builds a configuration with the default signing and retry settings and fixed test credentials.
// With withCreds false the credentials are left unset and the client sends unsigned requests.
KvoClientConfiguration TestConfig(const std::string& endpoint, bool withCreds = true) {
  KvoClientConfiguration c;
  c.Endpoint = endpoint;
  c.Region = "bj";
  c.UserAgent = DEFAULT_USER_AGENT();
  if (withCreds) c.Credentials = *NewKvoCredentials("AKTEST", "SKTEST");
  c.SignOption = DefaultSignOptions();
  c.Retry = DEFAULT_RETRY_POLICY();
  return c;
}

// Stands in for real pauses by noting each requested delay and returning at once. The sleeper
// holds a pointer to its recorder, so the recorder has to stay alive while the client can still
// call it.
struct Recorder {
  std::vector<long long> delays;
  KvoClient::Sleeper sleeper() {
    return [this](std::chrono::milliseconds d) { delays.push_back(d.count()); };
  }
};

// Gives the received headers the type BuildAuthorization takes, so a signature is recomputed from
// what arrived and not from the request object.
HeaderMap ToHeaderMap(const MiniRequest& r) {
  HeaderMap h;
  for (const auto& [k, v] : r.headers) h.emplace(k, v);
  return h;
}

// Splits a raw query without decoding escapes. "update" becomes a key with an empty value, "a=b=c"
// splits at the first equals sign, and a repeated key keeps its last value.
ParamMap ParseQuery(const std::string& q) {
  ParamMap p;
  size_t start = 0;
  while (start < q.size()) {
    auto amp = q.find('&', start);
    std::string item = q.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    auto eq = item.find('=');
    // With no equals sign, eq is npos and substr takes the whole item as the key.
    p[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return p;
}

TEST(KvoClient, CompletesAndSignsTheRequest) {
  MiniHttpServer server([](const MiniRequest&) { return MiniReply{}; });
  KvoClient client(TestConfig(server.address()));
  KvoRequest req;
  req.method = "PUT";
  req.uri = "/v1/agent";
  req.params["update"] = "";
  req.SetBody(*NewBodyFromString("{}"));
  KvoResponse resp;
  auto st = client.SendRequest(req, resp);
  ASSERT_TRUE(st.ok()) << st.error().text();
  ASSERT_EQ(server.requests().size(), 1u);
  MiniRequest got = server.requests()[0];
  EXPECT_EQ(got.target, "/v1/agent?update");  // a bare key goes out without "="
  EXPECT_EQ(got.Header("Host"), server.address());
  EXPECT_EQ(got.Header("User-Agent"), DEFAULT_USER_AGENT());
  EXPECT_EQ(got.Header("Content-Type"), "application/json;charset=utf-8");
  // Base64 of the MD5 of the two-byte body "{}", put on the request by SetBody.
  EXPECT_EQ(got.Header("Content-Md5"), "mZFLkyvTelC5g8XnyQrpOw==");
  EXPECT_EQ(got.body, "{}");
  EXPECT_TRUE(std::regex_match(got.Header("x-kvo-request-id"),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The id that was sent can be read back from the request object, so a caller can quote it later.
  EXPECT_EQ(got.Header("x-kvo-request-id"), req.requestId);
  EXPECT_TRUE(std::regex_match(got.Header("x-kvo-date"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(req.timeout, 1200);
  // The receiving side recomputes the authorization from what arrived.
  auto parsed = ParseAuthorization(got.Header("Authorization"));
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  // The authorization lists the headers it covers, and the recomputation below must use exactly
  // that set.
  std::set<std::string> names(parsed->SignedHeaders.begin(), parsed->SignedHeaders.end());
  EXPECT_TRUE(names.count("x-kvo-date") && names.count("host") && names.count("content-md5"));
  // Request id and user agent are sent but lie outside the signature.
  EXPECT_FALSE(names.count("x-kvo-request-id") || names.count("user-agent"));
  KvoCredentials cred{"AKTEST", "SKTEST", ""};
  EXPECT_EQ(got.Header("Authorization"),
            BuildAuthorization(cred, parsed->SignDate, 1800, got.method, got.path, ParseQuery(got.query),
                               ToHeaderMap(got), names));
}

// A header set to an empty string is treated like a missing one and gets the JSON default, while a
// non-empty value is sent as given.
TEST(KvoClient, CallerContentTypeStaysEmptyOneIsReplaced) {
  MiniHttpServer server([](const MiniRequest&) { return MiniReply{}; });
  KvoClient client(TestConfig(server.address(), false));
  struct Case {
    std::string given, expect;
  } cases[] = {{"text/plain", "text/plain"}, {"", "application/json;charset=utf-8"}};
  for (const auto& c : cases) {
    KvoRequest req;
    req.method = "GET";
    req.uri = "/x";
    req.SetHeader("Content-Type", c.given);
    KvoResponse resp;
    ASSERT_TRUE(client.SendRequest(req, resp).ok());
    resp.CloseBody();
    EXPECT_EQ(server.requests().back().Header("Content-Type"), c.expect);
    EXPECT_FALSE(server.requests().back().HasHeader("Authorization"));  // anonymous client
  }
}

// Each row gives one fixed reply and the outcome expected from it. Whether to retry depends on
// status and code together: RequestExpired is final with a 400 but retried with a 409, and a 400
// is retried when its code is Http400.
TEST(KvoClient, RetryOutcomesTable) {
  struct Case {
    const char* name;
    int status;
    std::string reason;
    // The code is found as "code" or "Code". A body above kMaxErrorReplyBytes ends as
    // MalformedJSON even if it would decode, as the last row shows with a valid object followed by
    // spaces.
    std::string body;
    // Counts the first try, so 4 means three retries and 1 means none.
    int expectAttempts;
    // Taken from the reply when it has a code, otherwise chosen from the HTTP status, as with
    // AccessDenied for an empty 403.
    std::string expectCode;
    // Without a message in the reply, the status and its reason phrase are used.
    std::string expectMessage;
    // The status stored in the error, which a numeric statusCode in the body replaces: a 404
    // carrying 499 gives 499 here, while the response object still reports 404.
    int expectStatus;
  } cases[] = {
      {"503 retried to the end", 503, "Service Unavailable", "", 4, "ServiceUnavailable", "503 Service Unavailable", 503},
      {"500 empty body", 500, "Internal Server Error", "", 4, "InternalError", "500 Internal Server Error", 500},
      {"502", 502, "Bad Gateway", "", 4, "BadGateway", "502 Bad Gateway", 502},
      {"400 Http400 retried", 400, "Bad Request", R"({"code":"Http400","message":"m"})", 4, "Http400", "m", 400},
      {"400 other final", 400, "Bad Request", R"({"Code":"InvalidArgument","Message":"bad","RequestId":"r9"})", 1,
       "InvalidArgument", "bad", 400},
      {"400 expired final", 400, "Bad Request", R"({"code":"RequestExpired"})", 1, "RequestExpired", "400 Bad Request",
       400},
      {"409 expired retried", 409, "Conflict", R"({"code":"RequestExpired"})", 4, "RequestExpired", "409 Conflict", 409},
      {"400 empty", 400, "Bad Request", "", 1, "InvalidHTTPRequest", "400 Bad Request", 400},
      {"403 empty", 403, "Forbidden", "", 1, "AccessDenied", "403 Forbidden", 403},
      {"404 empty", 404, "Not Found", "", 1, "NotFound", "404 Not Found", 404},
      {"412 empty", 412, "Precondition Failed", "", 1, "PreconditionFailed", "412 Precondition Failed", 412},
      {"403 malformed json", 403, "Forbidden", "<html>", 1, "MalformedJSON", "Service json error message decode failed",
       403},
      {"wrong member type", 404, "Not Found", R"({"code":12})", 1, "MalformedJSON",
       "Service json error message decode failed", 404},
      {"numeric statusCode replaces", 404, "Not Found", R"({"code":"X","statusCode":499})", 1, "X", "404 Not Found",
       499},
      {"oversized error reply not decoded", 403, "Forbidden",
       R"({"code":"X","message":")" + std::string(static_cast<size_t>(kMaxErrorReplyBytes), 'm') + R"("})", 1,
       "MalformedJSON", "Service json error message decode failed", 403},
      {"oversized error reply that would decode", 403, "Forbidden",
       R"({"code":"X"})" + std::string(static_cast<size_t>(kMaxErrorReplyBytes), ' '), 1, "MalformedJSON",
       "Service json error message decode failed", 403},
  };
  for (const auto& c : cases) {
    // A new server for each row, so the number of recorded requests is the number of attempts for
    // that row.
    MiniHttpServer server([&](const MiniRequest&) {
      MiniReply r;
      r.status = c.status;
      r.reason = c.reason;
      r.body = c.body;
      r.headers = {{"x-kvo-request-id", "srv-rid"}};
      return r;
    });
    KvoClient client(TestConfig(server.address()));
    Recorder rec;
    client.SetSleeper(rec.sleeper());
    KvoRequest req;
    req.method = "GET";
    req.uri = "/b/o";
    KvoResponse resp;
    auto st = client.SendRequest(req, resp);
    ASSERT_FALSE(st.ok()) << c.name;
    ASSERT_TRUE(st.error().IsServiceError()) << c.name;
    const KvoServiceError* se = st.error().service();
    EXPECT_EQ(se->Code, c.expectCode) << c.name;
    EXPECT_EQ(se->Message, c.expectMessage) << c.name;
    EXPECT_EQ(se->StatusCode, c.expectStatus) << c.name;
    // Only the "other final" row has a request id in its body, and that one wins. The other rows
    // fall back to the id in the reply header.
    EXPECT_EQ(se->RequestId, std::string(c.name).find("other final") != std::string::npos ? "r9" : "srv-rid") << c.name;
    EXPECT_EQ(static_cast<int>(server.requests().size()), c.expectAttempts) << c.name;
    std::vector<long long> want = {300, 600, 1200};
    // There is one pause fewer than there are attempts: four attempts leave 300, 600 and 1200, a
    // single attempt leaves an empty list.
    want.resize(static_cast<size_t>(c.expectAttempts - 1));
    EXPECT_EQ(rec.delays, want) << c.name;
    EXPECT_EQ(resp.StatusCode(), c.status) << c.name;
    EXPECT_TRUE(resp.IsFail());
    // Every attempt carries the same id and a signature of its own date that verifies (the
    // date may move on between attempts, so signatures are compared with a recomputation,
    // not with each other).
    auto reqs = server.requests();
    const KvoCredentials cred{"AKTEST", "SKTEST", ""};
    for (const auto& r : reqs) {
      EXPECT_EQ(r.Header("x-kvo-request-id"), reqs[0].Header("x-kvo-request-id")) << c.name;
      auto parsed = ParseAuthorization(r.Header("Authorization"));
      ASSERT_TRUE(parsed.ok()) << c.name;
      std::set<std::string> names(parsed->SignedHeaders.begin(), parsed->SignedHeaders.end());
      EXPECT_TRUE(names.count("x-kvo-date")) << c.name;
      EXPECT_EQ(r.Header("Authorization"), BuildAuthorization(cred, parsed->SignDate, 1800, r.method, r.path,
                                                              ParseQuery(r.query), ToHeaderMap(r), names))
          << c.name;
    }
  }
}

// Converting to the plain error type keeps only a kind and a text, so code, message and request id
// survive just inside the formatted string.
TEST(KvoClient, ServiceErrorText) {
  KvoServiceError e{"NoSuchKey", "gone", "rid", 404};
  EXPECT_EQ(e.Error(), "[Code: NoSuchKey; Message: gone; RequestId: rid]");
  KvoError k = KvoError::Service(e);
  tidemark::Error plain = k;
  EXPECT_EQ(plain.kind, kKvoServiceError);
  EXPECT_EQ(plain.text, e.Error());
  EXPECT_EQ(tidemark::Error(KvoError::Client("x")).kind, kKvoClientError);
}

TEST(KvoClient, ResultsConvertToPlainResults) {
  struct Case {
    const char* name;
    std::optional<KvoError> err;  // none: success carrying 7
    int wantKind;
    std::string wantText;
  } cases[] = {
      {"success", std::nullopt, 0, ""},
      {"client error", KvoError::Client("broken"), kKvoClientError, "broken"},
      {"service error", KvoError::Service(KvoServiceError{"NoSuchKey", "gone", "rid", 404}), kKvoServiceError,
       "[Code: NoSuchKey; Message: gone; RequestId: rid]"},
  };
  for (const auto& c : cases) {
    // The same outcome is built both as a result with a value and as a bare status, because each
    // has its own conversion to the plain types.
    KvoResult<int> kr = c.err ? KvoResult<int>(*c.err) : KvoResult<int>(7);
    Result<int> plain = kr;
    KvoStatus ks = c.err ? KvoStatus(*c.err) : KvoStatus();
    Status st = ks;
    ASSERT_EQ(plain.ok(), !c.err) << c.name;
    ASSERT_EQ(st.ok(), !c.err) << c.name;
    if (!c.err) {
      EXPECT_EQ(*plain, 7) << c.name;
      // There is no error to look at after a success.
      continue;
    }
    EXPECT_EQ(kr.error().IsServiceError(), c.wantKind == kKvoServiceError) << c.name;
    for (const tidemark::Error* e : {&plain.error(), &st.error()}) {
      EXPECT_EQ(e->kind, c.wantKind) << c.name;
      EXPECT_EQ(e->text, c.wantText) << c.name;
    }
  }
}

TEST(KvoClient, RefusedConnectionEndsAsClientErrorWithRetryCount) {
  // Starting a server and letting it go yields a port number on which nothing should be listening,
  // so connecting to it is refused.
  int port;
  {
    MiniHttpServer gone([](const MiniRequest&) { return MiniReply{}; });
    port = gone.port();
  }
  KvoClient client(TestConfig("127.0.0.1:" + std::to_string(port)));
  Recorder rec;
  client.SetSleeper(rec.sleeper());
  KvoRequest req;
  req.method = "GET";
  req.uri = "/b/o";
  KvoResponse resp;
  auto st = client.SendRequest(req, resp);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().IsClientError());
  // The text counts retries, not attempts: 3 after four tries. Only the prefix is compared,
  // because the rest is the system's own wording of the failure.
  const std::string prefix = "execute http request failed! Retried 3 times, error: Get \"http://127.0.0.1:" +
                             std::to_string(port) + "/b/o\": ";
  EXPECT_EQ(st.error().text().substr(0, prefix.size()), prefix) << st.error().text();
  EXPECT_EQ(rec.delays, (std::vector<long long>{300, 600, 1200}));
}

TEST(KvoClient, SuccessAfterFailuresReturnsTheGoodReply) {
  std::atomic<int> n{0};
  MiniHttpServer server([&](const MiniRequest&) {
    MiniReply r;
    // The first two requests fail and the third succeeds, which explains the two recorded pauses.
    if (++n <= 2) {
      r.status = 503;
      r.reason = "Service Unavailable";
    } else {
      r.body = "fine";
    }
    return r;
  });
  KvoClient client(TestConfig(server.address()));
  Recorder rec;
  client.SetSleeper(rec.sleeper());
  KvoRequest req;
  req.method = "GET";
  req.uri = "/b/o";
  KvoResponse resp;
  ASSERT_TRUE(client.SendRequest(req, resp).ok());
  // The body has to be that of the last reply, with nothing left from the failed attempts.
  EXPECT_EQ(*ReadAll(resp.Body()), "fine");
  EXPECT_EQ(resp.StatusCode(), 200);
  EXPECT_FALSE(resp.IsFail());
  EXPECT_EQ(rec.delays, (std::vector<long long>{300, 600}));
}

// A stream that can only be read once, front to back.
class OneWayReader : public ReadCloser {
 public:
  explicit OneWayReader(std::string d) : data_(std::move(d)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // At the end of the data the remainder is 0, so Read returns 0, which marks the end of the
    // stream.
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Status Close() override {
    closed = true;
    return Ok();
  }
  // Lets the test see that the client closed the stream it was given.
  bool closed = false;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Whatever the source of the body, each complete attempt must deliver the same bytes. Streams that
// cannot be rewound are the hard case, because what a failed attempt has already read has to be
// available again for the next one.
TEST(KvoClient, RetriedPutSendsIdenticalBytes) {
  // The 5 extra bytes keep the size from being a multiple of a power-of-two buffer, so the last
  // piece is a short one.
  std::string data(2 * 1024 * 1024 + 5, '\0');
  // The bytes depend on their position, so a retry that resumed at a wrong offset would not match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string path = ::testing::TempDir() + "/kvo_retry_body.bin";
  {
    std::ofstream f(path, std::ios::binary);
    f << data;
  }
  // Memory and File come from the body constructors. The other two use the one-way stream, once
  // with its length declared and once with -1 for an unknown length.
  enum Kind { Memory, File, OneWay, OneWayChunked };
  // After the whole body: a reset, then a 500. Cut short: the server takes only the first
  // 256 KiB before it fails, so the retry must also send what the stream gave the failed
  // attempt but never reached the server.
  enum Failure { AfterWholeBody, CutShort };
  for (Failure failure : {AfterWholeBody, CutShort}) {
    for (Kind kind : {Memory, File, OneWay, OneWayChunked}) {
      SCOPED_TRACE(::testing::Message() << "failure " << failure << ", kind " << kind);
      std::atomic<int> n{0};
      MiniHttpServer server([&](const MiniRequest& r) {
        MiniReply rep;
        // The number of the attempt: the first is reset, the second gets a 500 and the third
        // succeeds.
        int k = ++n;
        if (failure == AfterWholeBody && k == 1) rep.action = MiniReply::Action::Reset;
        if (failure == AfterWholeBody && k == 2) {
          rep.status = 500;
          rep.reason = "Internal Server Error";
        }
        return rep;
      });
      // Cuts one body only, so the second attempt goes through whole.
      if (failure == CutShort) server.CutBodies(256 * 1024, 1);
      KvoClient client(TestConfig(server.address()));
      Recorder rec;
      client.SetSleeper(rec.sleeper());
      KvoRequest req;
      req.method = "PUT";
      req.uri = "/b/o";
      std::shared_ptr<OneWayReader> oneway;
      if (kind == Memory) req.SetBody(*NewBodyFromString(data));
      if (kind == File) req.SetBody(*NewBodyFromFile(path));
      if (kind == OneWay || kind == OneWayChunked) {
        // Kept in a second pointer besides req.body, so its closed flag can be read after the
        // request is done.
        oneway = std::make_shared<OneWayReader>(data);
        req.body = oneway;
        req.length = kind == OneWay ? static_cast<int64_t>(data.size()) : -1;
      }
      KvoResponse resp;
      auto st = client.SendRequest(req, resp);
      ASSERT_TRUE(st.ok()) << st.error().text();
      auto reqs = server.requests();
      // Two failures and a success make three requests; one cut and a success make two.
      ASSERT_EQ(reqs.size(), failure == AfterWholeBody ? 3u : 2u);
      if (failure == CutShort) {
        EXPECT_LT(reqs[0].body.size(), data.size());  // the first attempt was cut
        // The cut attempt is incomplete by design and is left out of the comparison below.
        reqs.erase(reqs.begin());
      }
      for (const auto& r : reqs) {
        EXPECT_EQ(r.body.size(), data.size());
        // A plain truth check keeps more than 2 MiB of binary data out of the failure message.
        EXPECT_TRUE(r.body == data);
      }
      if (oneway) {
        EXPECT_TRUE(oneway->closed);
      }
    }
  }
  std::remove(path.c_str());
}

// A 403 is normally final, but with the code RequestExpired it is tried again, and that only helps
// if the new attempt carries a new date and signature.
TEST(KvoClient, RetryAfterRequestExpiredIsSignedAfresh) {
  std::atomic<int> n{0};
  MiniHttpServer server([&](const MiniRequest&) {
    MiniReply r;
    if (++n == 1) {
      r.status = 403;
      r.reason = "Forbidden";
      r.body = R"({"code":"RequestExpired","message":"the request has expired","requestId":"r1"})";
    }
    return r;
  });
  KvoClient client(TestConfig(server.address()));
  // A real pause: the clock moves on to the next second, so a fresh signature has a new date.
  client.SetSleeper([](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); });
  KvoRequest req;
  req.method = "GET";
  req.uri = "/b/o";
  KvoResponse resp;
  auto st = client.SendRequest(req, resp);
  ASSERT_TRUE(st.ok()) << st.error().text();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].Header("x-kvo-date"), reqs[1].Header("x-kvo-date"));
  EXPECT_NE(reqs[0].Header("Authorization"), reqs[1].Header("Authorization"));
  // Each attempt's signature is right for the date it carries.
  KvoCredentials cred{"AKTEST", "SKTEST", ""};
  for (const auto& got : reqs) {
    auto parsed = ParseAuthorization(got.Header("Authorization"));
    ASSERT_TRUE(parsed.ok()) << parsed.error().text;
    // The date inside the authorization and the one in the header must agree, since the receiver
    // recomputes the signature from them.
    EXPECT_EQ(parsed->SignDate, got.Header("x-kvo-date"));
    std::set<std::string> names(parsed->SignedHeaders.begin(), parsed->SignedHeaders.end());
    EXPECT_EQ(got.Header("Authorization"), BuildAuthorization(cred, parsed->SignDate, 1800, got.method, got.path,
                                                              ParseQuery(got.query), ToHeaderMap(got), names));
  }
}

TEST(KvoClient, ZeroLengthSendsNoBody) {
  MiniHttpServer server([](const MiniRequest&) { return MiniReply{}; });
  KvoClient client(TestConfig(server.address()));
  KvoRequest req;
  req.method = "PUT";
  req.uri = "/b/o";
  req.body = std::make_shared<BytesReader>(std::string("ignored"));
  // The declared length wins over the stream: the body has bytes to give, but none are sent, and
  // Content-Length still goes out as 0.
  req.length = 0;
  KvoResponse resp;
  ASSERT_TRUE(client.SendRequest(req, resp).ok());
  EXPECT_EQ(server.requests().back().body, "");
  EXPECT_EQ(server.requests().back().Header("Content-Length"), "0");
}

// An error recorded while the request was being prepared is returned from SendRequest as it
// stands, before anything reaches the server.
TEST(KvoClient, PendingClientErrorIsNotSent) {
  MiniHttpServer server([](const MiniRequest&) { return MiniReply{}; });
  KvoClient client(TestConfig(server.address()));
  KvoRequest req;
  req.method = "GET";
  req.clientError = KvoClientError{"prepared badly"};
  KvoResponse resp;
  auto st = client.SendRequest(req, resp);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "prepared badly");
  EXPECT_TRUE(server.requests().empty());
}

// A line break inside a header value would start a second header on the wire. The whole request is
// refused as a client error, not sent with the value altered.
TEST(KvoClient, HeaderInjectionIsRefused) {
  MiniHttpServer server([](const MiniRequest&) { return MiniReply{}; });
  KvoClient client(TestConfig(server.address()));
  KvoRequest req;
  req.method = "GET";
  req.uri = "/b/o";
  req.SetHeader("Cache-Control", "no-cache\r\nX-Evil: 1");
  KvoResponse resp;
  auto st = client.SendRequest(req, resp);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().IsClientError());
  EXPECT_TRUE(server.requests().empty());
}

TEST(KvoClient, SetEndpointTable) {
  struct Case {
    std::string endpoint, protocol, host;
    int port;
  } cases[] = {
      {"https://h:8443", "https", "h:8443", 8443}, {"h", "http", "h", 80},
      {"https://h", "https", "h", 443},          {"http://h:x", "http", "h:x", 80},
      {"h:9000", "http", "h:9000", 9000},
  };
  for (const auto& c : cases) {
    Request r;
    r.SetEndpoint(c.endpoint);
    EXPECT_EQ(r.protocol, c.protocol) << c.endpoint;
    EXPECT_EQ(r.host, c.host) << c.endpoint;
    EXPECT_EQ(r.port, c.port) << c.endpoint;
  }
}

TEST(KvoClient, RetryPolicyDelays) {
  // At most 3 retries, delays capped at 20000 ms, starting from 300 ms.
  BackOffRetryPolicy p(3, 20000, 300);
  struct Case {
    int attempts;
    // The delay is 300 doubled once per attempt: 300 * 2^6 is 19200, while 300 * 2^7 would be
    // 38400 and is capped at 20000. Negative counts and counts from 64 up give 0.
    long long ms;
  } cases[] = {{-1, 0}, {0, 300}, {1, 600}, {2, 1200}, {6, 19200}, {7, 20000}, {63, 20000}, {64, 0}, {200, 0}};
  for (const auto& c : cases) EXPECT_EQ(p.GetDelayBeforeNextRetryInMillis(nullptr, c.attempts).count(), c.ms) << c.attempts;
  EXPECT_TRUE(p.ShouldRetry(nullptr, 0));
  EXPECT_FALSE(p.ShouldRetry(nullptr, 3));
  // The second argument marks a transport failure, which may be retried. Without it a client error
  // is final even at attempt 0.
  KvoError transport = KvoError::Client("reset", true);
  KvoError local = KvoError::Client("bad arg");
  EXPECT_TRUE(p.ShouldRetry(&transport, 2));
  EXPECT_FALSE(p.ShouldRetry(&local, 0));
  // A limit of 0 turns retries off altogether.
  BackOffRetryPolicy none(0, 20000, 300);
  EXPECT_FALSE(none.ShouldRetry(nullptr, 0));
}

TEST(KvoClient, ParseJsonBodyMatchesKeysWithoutCase) {
  MiniHttpServer server([](const MiniRequest&) {
    MiniReply r;
    r.body = R"({"UPLOADID":"u-1","Bucket":"b","extra":1})";
    return r;
  });
  KvoClient client(TestConfig(server.address()));
  KvoRequest req;
  req.method = "GET";
  req.uri = "/b/o";
  KvoResponse resp;
  ASSERT_TRUE(client.SendRequest(req, resp).ok());
  EXPECT_EQ(resp.Headers().count("Content-Length"), 1u);
  auto j = resp.ParseJsonBody();
  ASSERT_TRUE(j.ok());
  // Preset values show what a missing key does: the call succeeds and leaves the target untouched,
  // so callers can fill in defaults beforehand.
  std::string uploadId = "unchanged", key = "unchanged";
  EXPECT_TRUE(JsonField(*j, "uploadId", &uploadId).ok());
  EXPECT_TRUE(JsonField(*j, "key", &key).ok());
  EXPECT_EQ(uploadId, "u-1");
  EXPECT_EQ(key, "unchanged");
  int64_t num = 0;
  // The key is found as "Bucket", but a string cannot be stored in a number, so this is an error
  // and not a skipped field.
  EXPECT_FALSE(JsonField(*j, "bucket", &num).ok());
}

// The limit is inclusive. The document is 18 bytes long, so a limit of 18 accepts it and 17
// refuses it.
TEST(KvoClient, ParseJsonBodyRefusesBodiesOverTheLimit) {
  const std::string doc = R"({"uploadId":"u-1"})";
  MiniHttpServer server([&](const MiniRequest&) {
    MiniReply r;
    r.body = doc;
    return r;
  });
  KvoClient client(TestConfig(server.address()));
  struct Case {
    long long limit;
    bool ok;
  } cases[] = {{static_cast<long long>(doc.size()), true}, {static_cast<long long>(doc.size()) - 1, false}};
  for (const auto& c : cases) {
    KvoRequest req;
    req.method = "GET";
    req.uri = "/b/o";
    KvoResponse resp;
    ASSERT_TRUE(client.SendRequest(req, resp).ok());
    auto j = resp.ParseJsonBody(c.limit);
    EXPECT_EQ(j.ok(), c.ok) << c.limit;
    if (c.ok) {
      EXPECT_EQ((*j)["uploadId"], "u-1");
    } else {
      EXPECT_NE(j.error().text.find("exceeds"), std::string::npos) << j.error().text;
    }
  }
}

// The first client built fixes the process-wide redirect policy; each case runs in a fresh process.
void RedirectCase(bool firstDisabled, int expectStatus) {
  // Only "/from" redirects; the target "/to" gets the default reply, so the final status tells
  // whether the redirect was followed.
  MiniHttpServer server([](const MiniRequest& r) {
    MiniReply rep;
    if (r.path == "/from") {
      rep.status = 302;
      rep.reason = "Found";
      rep.headers = {{"Location", "/to"}};
    }
    return rep;
  });
  KvoClientConfiguration first = TestConfig(server.address());
  first.RedirectDisabled = firstDisabled;
  KvoClient a(first);
  KvoClientConfiguration second = TestConfig(server.address());
  second.RedirectDisabled = !firstDisabled;
  // Built second and configured the opposite way, so a result matching the first client's setting
  // shows that this client's own setting had no effect.
  KvoClient b(second);
  KvoRequest req;
  req.method = "GET";
  req.uri = "/from";
  KvoResponse resp;
  auto st = b.SendRequest(req, resp);
  // The outcome leaves the child process as its exit code, since the parent can only examine how
  // the child ended.
  std::exit(st.ok() && resp.StatusCode() == expectStatus ? 0 : 1);
}

TEST(KvoClientDeathTest, RedirectPolicyOfTheFirstClient) {
  // The threadsafe style runs the test binary again for the child. A plain fork would inherit the
  // redirect policy already fixed by clients that earlier tests built in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With redirects disabled first, the 302 itself is returned. In the reversed case below, the
  // redirect is followed and ends in a 200.
  EXPECT_EXIT(RedirectCase(true, 302), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(RedirectCase(false, 200), ::testing::ExitedWithCode(0), "");
}

TEST(KvoClient, BodyConstructors) {
  std::string path = ::testing::TempDir() + "/kvo_body_file.txt";
  {
    std::ofstream f(path, std::ios::binary);
    f << "{}";
  }
  auto fromFile = NewBodyFromFile(path);
  ASSERT_TRUE(fromFile.ok());
  EXPECT_EQ(fromFile->size, 2);
  EXPECT_EQ(fromFile->contentMD5, "mZFLkyvTelC5g8XnyQrpOw==");
  EXPECT_EQ(*ReadAll(*fromFile->stream), "{}");  // positioned at the start after hashing
  (void)fromFile->stream->Close();
  // A missing file is reported as a failed result when the body is built, before there is a
  // request to send.
  EXPECT_FALSE(NewBodyFromFile(path + ".missing").ok());
  std::remove(path.c_str());

  struct Case {
    const char* name;
    std::string data;
    // The number of bytes to take, or -1 to read to the end. A smaller size takes a prefix, and a
    // source that ends early is an error, not a shorter body.
    int64_t size;
    bool ok;
    std::string expect;
  } cases[] = {{"exact", "abcdef", 6, true, "abcdef"},
               {"prefix", "abcdef", 3, true, "abc"},
               {"to end", "abcdef", -1, true, "abcdef"},
               {"short source", "abc", 6, false, ""}};
  for (const auto& c : cases) {
    BytesReader src(c.data);
    auto b = NewBodyFromSizedReader(src, c.size);
    ASSERT_EQ(b.ok(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(b->size, static_cast<int64_t>(c.expect.size())) << c.name;
    EXPECT_EQ(b->contentMD5, util::Base64Encode(util::Md5(c.expect))) << c.name;
    EXPECT_EQ(*ReadAll(*b->stream), c.expect) << c.name;
  }
  // A network reader hands over a few KiB per read: the digests, taken in larger pieces, still
  // cover every byte once, whatever the read sizes and wherever the body ends.
  struct Trickle : ReadCloser {
    Trickle(const std::string& d, size_t step) : data(d), step(step) {}
    Result<size_t> Read(char* buf, size_t n) override {
      // Each read is limited by the caller's buffer, the step and what is left, so it returns 0
      // once the data is used up.
      const size_t k = std::min({n, step, data.size() - off});
      std::memcpy(buf, data.data() + off, k);
      off += k;
      return k;
    }
    // A reference, so the string has to outlive the reader.
    const std::string& data;
    size_t step;
    size_t off = 0;
  };
  std::string big(700 * 1024 + 13, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 9));
  // Digests taken over the whole buffer at once, used as the reference for the piecewise reads
  // below.
  auto whole = NewBodyFromBytes(big, BodyDigests::kMd5Crc64);
  ASSERT_TRUE(whole.ok());
  // From reads far smaller than the body up to one covering it whole. 1000 does not divide the
  // size of 716813 bytes, so its last read is a short one.
  for (size_t step : {size_t{1000}, size_t{16384}, size_t{262144}, big.size()}) {
    Trickle src(big, step);
    auto b = NewBodyFromSizedReader(src, static_cast<int64_t>(big.size()), BodyDigests::kMd5Crc64);
    ASSERT_TRUE(b.ok()) << step;
    EXPECT_EQ(b->contentMD5, whole->contentMD5) << step;
    EXPECT_EQ(b->crc64nvme, whole->crc64nvme) << step;
    EXPECT_EQ(b->crc64xz, whole->crc64xz) << step;
  }

  KvoRequest req;
  req.SetBody(*NewBodyFromString(""));
  // An empty body gets a length of 0 and no digest header, unlike the "{}" body, which is sent
  // with one.
  EXPECT_EQ(req.Header("Content-Md5"), nullptr);
  EXPECT_EQ(req.length, 0);
}

}  // namespace
}  // namespace tidemark::kvo
