/*
 * Runs AgentClient over HTTP against a ScriptedControlPlane and checks both ends of the exchange.
 * Replies are scripted per operation name before the client calls it; afterwards the tests read
 * back the recorded requests or their count, and the result the caller got. Between them the tests
 * pin the request format, the split between failed calls and decoded replies, the retry count and
 * the masking of the agent token in error text.
 */
#include "agent/agent_client.h"

#include <gtest/gtest.h>

#include "generator_fixture.h"
#include "kvo/signer.h"

namespace tidemark::agent {
namespace {

using testing::ScriptedControlPlane;

// The no-op sleeper takes the waits out of retries, so a test that exhausts them still ends at
// once. `http` is passed as a plain pointer, and the tests declare it before the client so that it
// outlives it.
std::unique_ptr<AgentClient> NewClient(const std::string& host, net::HttpClient* http) {
  AgentClientSettings s;
  s.AccessKeyID = "AKCLIENT";
  s.SecretAccessKey = "SKCLIENT-secret";
  s.Host = host;
  s.Http = http;
  auto c = AgentClient::New(s);
  EXPECT_TRUE(c.ok());
  (*c)->SetSleeper([](std::chrono::milliseconds) {});
  return std::move(*c);
}

kvo::Body JsonBody(const std::string& text) { return *kvo::NewBodyFromBytes(text); }

// Host and Http stay unset in both halves, so the key checks have to be reported ahead of anything
// about those two.
TEST(AgentClient, EmptyKeysFailConstruction) {
  AgentClientSettings s;
  s.SecretAccessKey = "x";
  auto c = AgentClient::New(s);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text, "accessKeyId should not be empty");
  s.AccessKeyID = "a";
  s.SecretAccessKey = "";
  c = AgentClient::New(s);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text, "secretKey should not be empty");
}

TEST(AgentClient, OperationsUseTheirMethodsBareKeysAndSignedJson) {
  ScriptedControlPlane cp;
  for (const char* op : {"initialization", "listTask", "update", "fsNotify", "quit", "getUploadSTS"}) {
    cp.Answer(op, R"({"statusCode":1,"message":"ok"})");
  }
  // The scheme is given here, while the later tests pass the bare host; the client has to accept
  // both forms.
  net::HttpClient http;
  auto c = NewClient("http://" + cp.host(), &http);
  ASSERT_TRUE(c->agentInitialization(JsonBody("{}")).ok());
  ASSERT_TRUE(c->agentListTask("t").ok());
  ASSERT_TRUE(c->agentUpdataTask(JsonBody("{}")).ok());
  ASSERT_TRUE(c->agentFileSystemNotify(JsonBody("{}")).ok());
  ASSERT_TRUE(c->agentQuitTask(JsonBody("{}")).ok());
  ASSERT_TRUE(c->agentGetUploadSTS(JsonBody("{}")).ok());
  struct Want {
    const char* op;
    const char* method;
    const char* query;
    bool body;
  } wants[] = {{"initialization", "POST", "initialization", true}, {"listTask", "GET", "agentToken=t&listTask", false},
               {"update", "PUT", "update", true},                  {"fsNotify", "POST", "fsNotify", true},
               {"quit", "PUT", "quit", true},                      {"getUploadSTS", "POST", "getUploadSTS", true}};
  for (const auto& w : wants) {
    auto reqs = cp.Requests(w.op);
    ASSERT_EQ(reqs.size(), 1u) << w.op;
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, w.method) << w.op;
    EXPECT_EQ(r.path, "/v1/agent") << w.op;
    // A key without a value may arrive as "quit" or "quit="; dropping one trailing '=' makes both
    // match the table. The list query "agentToken=t&listTask=" becomes "agentToken=t&listTask".
    std::string q = r.query;
    if (!q.empty() && q.back() == '=') q.pop_back();
    EXPECT_EQ(q, w.query) << w.op;
    EXPECT_EQ(r.Header("User-Agent"), DefaultUserAgent());
    // This proves that the header parses and names the right key; the signature value itself is
    // not recomputed here.
    auto auth = kvo::ParseAuthorization(r.Header("Authorization"));
    ASSERT_TRUE(auth.ok()) << w.op;
    EXPECT_EQ(auth->AccessKeyId, "AKCLIENT");
    if (w.body) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json;charset=utf-8") << w.op;
      EXPECT_FALSE(r.Header("Content-Md5").empty()) << w.op;
    }
  }
  // The canonical query of the list request, as the verifying side computes it.
  EXPECT_EQ(kvo::getCanonicalQueryString({{"listTask", ""}, {"agentToken", "t"}}), "agentToken=t&listTask=");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_TRUE(DefaultUserAgent().rfind("tidemark-agent/1.2.1/", 0) == 0);
  EXPECT_NE(DefaultUserAgent().find("/linux/amd64"), std::string::npos);
}

TEST(AgentClient, RepliesAndFailuresReachTheCaller) {
  ScriptedControlPlane cp;
  net::HttpClient http;
  auto c = NewClient(cp.host(), &http);
  cp.AnswerWith("listTask", [](const testsupport::MiniRequest&) {
    testsupport::MiniReply r;
    r.status = 403;
    r.reason = "Forbidden";
    r.body = R"({"code":"AccessDenied","message":"bad signature","requestId":"r1"})";
    return r;
  });
  auto denied = c->agentListTask("tok");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().kind, kvo::kKvoServiceError);
  EXPECT_NE(denied.error().text.find("AccessDenied"), std::string::npos);
  EXPECT_EQ(cp.Count("listTask"), 1);  // a 403 is not retried

  // A statusCode of 4 inside a well-formed reply is not a failed call: the result is ok and the
  // caller has to look at StatusCode itself.
  cp.Answer("initialization", R"({"statusCode":4})");
  auto expired = c->agentInitialization(JsonBody("{}"));
  ASSERT_TRUE(expired.ok());
  EXPECT_EQ(expired->StatusCode, 4);

  cp.Answer("update", "not json");
  EXPECT_FALSE(c->agentUpdataTask(JsonBody("{}")).ok());
}

// The token travels in the query string of the list request, so an error text that quotes the URL
// would carry it into logs. The test wants the parameter still visible, with its value masked.
TEST(AgentClient, TransportErrorsNeverShowTheAgentToken) {
  ScriptedControlPlane cp;
  cp.AnswerWith("listTask", [](const testsupport::MiniRequest&) {
    testsupport::MiniReply r;
    r.action = testsupport::MiniReply::Action::Reset;
    return r;
  });
  net::HttpClient http;
  auto c = NewClient(cp.host(), &http);
  auto r = c->agentListTask("very-secret-agent-token");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text.find("very-secret-agent-token"), std::string::npos) << r.error().text;
  EXPECT_NE(r.error().text.find("agentToken=******"), std::string::npos) << r.error().text;
  EXPECT_EQ(cp.Count("listTask"), 4);  // three retries after the first attempt
}

}  // namespace
}  // namespace tidemark::agent
