// The six operations of the local control plane over real sockets, signed by the project's own
// client core: signature checks, body checks, registration, listing, quit, upload credentials.
#include <gtest/gtest.h>

#include "integration/control_plane/control_plane_fixture.h"
#include "kvo/signer.h"
#include "util/crypto.h"
#include "util/rsa.h"

namespace tidemark::testsupport {
namespace {

using nlohmann::json;

// Drives one control plane process per test over HTTP and checks two things: the answer a client
// gets and the state the process reports about itself. Start launches the tool from a set of
// options, Register and List send signed requests through it, and Call sends any operation with a
// chosen method, body and path. Refusals of a request as such (signature, body, method, path) show
// in the HTTP status and, for most, a code. Outcomes about tokens and tasks come with HTTP 200 and
// a statusCode: 1 for success, 3 when no task matches, 4 when the token is not valid. Status and
// TaskStatus then show whether a request left a trace, so a refusal is usually checked on both
// sides.
class ControlPlaneOperationsTest : public ControlPlaneTest {};

TEST_F(ControlPlaneOperationsTest, RequestsWithoutTheAccountsSignatureAreRefused) {
  auto cp = Start(OneTask(3, 10));
  ASSERT_TRUE(cp);
  struct Case {
    const char* what;
    // Without a value the request goes out with no signature at all, which is a different refusal
    // from a bad one.
    std::optional<kvo::KvoCredentials> keys;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"unsigned", std::nullopt, "AccessDenied"},
      {"wrong secret", kvo::KvoCredentials{cp->accessKey(), "not-the-secret", ""}, "SignatureDoesNotMatch"},
      {"unknown key", kvo::KvoCredentials{"AKNOBODY", cp->secretKey(), ""}, "InvalidAccessKeyId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The body is a valid registration for all tasks, so the signature is the one thing left that
    // can cause the refusal.
    Answer a = Call(*Client(*cp, c.keys), "POST", "initialization", R"({"taskIdList":[]})");
    EXPECT_EQ(a.http, 403) << a.error;
    EXPECT_EQ(a.code, c.code);
  }
  // Nothing refused was applied; the account's own signature is accepted.
  EXPECT_EQ(cp->Status()["registrations"], 0);
  Answer ok = Register(*cp);
  EXPECT_EQ(ok.http, 200) << ok.error;
  EXPECT_EQ(ok.statusCode(), 1);
  // The step from 0 to 1 also proves that the zero above came from refusing the requests and not
  // from a counter that stands still.
  EXPECT_EQ(cp->Status()["registrations"], 1);
}

// The request is put together by hand because the digest header and the body have to disagree. The
// two bodies differ by one trailing space (17 and 18 bytes) and are both valid JSON with the same
// meaning, so a check of syntax or content could not tell them apart; the digest has to.
TEST_F(ControlPlaneOperationsTest, AContentMd5ThatDoesNotMatchTheBodyIsRefused) {
  auto cp = Start(OneTask(3, 10));
  ASSERT_TRUE(cp);
  // Signed with the MD5 of one body, sent with another (the signature itself is good).
  const std::string signedBody = R"({"taskIdList":[]})", sent = R"({"taskIdList":[]} )";
  kvo::Request r;
  r.method = "POST";
  r.uri = "/v1/agent";
  // The signer sees the operation as a parameter with an empty value, while the URL below spells
  // it as a bare key. Both must describe the same request, or the answer would be a signature
  // error instead of the digest error wanted here.
  r.params["initialization"] = "";
  r.SetHeader("Host", cp->endpoint());
  r.SetHeader("Content-Type", kvo::DEFAULT_CONTENT_TYPE);
  // This is the length of the body really sent, so the length agrees and the digest alone is
  // wrong.
  r.SetHeader("Content-Length", std::to_string(sent.size()));
  r.SetHeader("Content-Md5", util::Base64Encode(util::Md5(signedBody)));
  r.SetHeader("x-kvo-date", kvo::FormatISO8601Date(kvo::NowUTCSeconds()));
  kvo::KvoCredentials keys{cp->accessKey(), cp->secretKey(), ""};
  // Signing comes after the headers are set and before they are copied, so the signature covers
  // the false digest and whatever the signer adds to the request travels with it.
  kvo::DefaultSigner().Sign(&r, &keys, kvo::DefaultSignOptions());
  net::HttpRequest h;
  h.method = "POST";
  h.url = cp->url() + "/v1/agent?initialization";
  for (const auto& [k, v] : r.headers) {
    // Content-Length stays out of the copied headers because the HTTP client has the body and can
    // state its length itself.
    if (k != "Content-Length") h.headers.emplace_back(k, v);
  }
  h.bodyBuffer = std::string_view(sent);
  std::string body;
  auto resp = http_.DoAndRead(h, &body);
  ASSERT_TRUE(resp.ok()) << resp.error().text;
  EXPECT_EQ(resp->statusCode, 400) << body;
  EXPECT_EQ(json::parse(body, nullptr, false).value("code", ""), "BadDigest");
  EXPECT_EQ(cp->Status()["registrations"], 0);
}

// The bodies are wrong in syntax, encoding, depth or member types, and go out under a good
// signature so that they get as far as the body checks. The token comes from a real registration:
// a report with a dead token would be answered with statusCode 4 and would say nothing about its
// malformed items.
TEST_F(ControlPlaneOperationsTest, HostileOrMalformedBodiesGet400AndTheServiceGoesOn) {
  auto cp = Start(OneTask(3, 10));
  ASSERT_TRUE(cp);
  std::string token = Register(*cp).body.value("agentToken", "");
  ASSERT_FALSE(token.empty());
  struct Case {
    const char* what;
    const char* method;
    const char* op;
    std::string body;
  };
  // The 100000 nested lists are well-formed JSON, so depth is the reason to refuse them. The bytes
  // ff and fe cannot occur in UTF-8. The last three reports name the existing task t1 and have one
  // member of the wrong type, such as the text "9" where a number belongs, which must be refused
  // and not converted.
  const std::vector<Case> cases = {
      {"not JSON", "POST", "initialization", "taskIdList=1"},
      {"empty", "PUT", "quit", ""},
      {"a list", "POST", "initialization", "[1,2,3]"},
      {"wrong member type", "POST", "initialization", R"({"taskIdList":"t1"})"},
      {"wrong element type", "POST", "initialization", R"({"taskIdList":[1]})"},
      {"nested too deeply", "POST", "initialization", std::string(100000, '[') + std::string(100000, ']')},
      {"deep inside a member", "PUT", "update", "{\"x\":" + std::string(5000, '{') + std::string(5000, '}') + "}"},
      {"invalid UTF-8", "POST", "fsNotify", "{\"taskId\":\"\xff\xfe\"}"},
      {"report item not an object", "PUT", "update", R"({"agentToken":")" + token + R"(","taskUpdateInfo":[7]})"},
      {"counter as text", "PUT", "update",
       R"({"agentToken":")" + token + R"(","taskUpdateInfo":[{"taskId":"t1","finishedCount":"9"}]})"},
      {"flag as number", "PUT", "update",
       R"({"agentToken":")" + token + R"(","taskUpdateInfo":[{"taskId":"t1","sliceDispatchDone":1}]})"},
      {"failed object not an object", "PUT", "update",
       R"({"agentToken":")" + token + R"(","taskUpdateInfo":[{"taskId":"t1","failedTasks":["x"]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = Call(*Client(*cp), c.method, c.op, c.body);
    EXPECT_EQ(a.http, 400) << a.error;
    EXPECT_EQ(a.code, "MalformedRequestBody");
  }
  // Several of the bodies name t1 with a live token, so a report applied in part before its bad
  // member was found would show up in these counters.
  json t1 = cp->TaskStatus("t1");
  EXPECT_EQ(t1["reports"], 0);
  EXPECT_EQ(t1["finishedCount"], 0);
  // Still serving.
  EXPECT_EQ(List(*cp, token).statusCode(), 1);
}

// A known operation with the wrong method gets 405, while a name that is unknown or not unique
// gets 400. The query decides which operation is meant; the method is then checked against it.
TEST_F(ControlPlaneOperationsTest, AnOperationIsNamedByExactlyOneBareKeyWithItsMethod) {
  auto cp = Start(OneTask(3, 10));
  ASSERT_TRUE(cp);
  struct Case {
    const char* method;
    const char* op;
    // Further query keys next to the operation. With update beside initialization the request
    // names two operations, and the service must refuse it and not pick one.
    kvo::ParamMap extra;
    int http;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"GET", "initialization", {}, 405, "MethodNotAllowed"},
      {"POST", "update", {}, 405, "MethodNotAllowed"},
      {"PUT", "listTask", {}, 405, "MethodNotAllowed"},
      {"POST", "initialization", {{"update", ""}}, 400, "InvalidArgument"},
      {"POST", "nosuchoperation", {}, 400, "InvalidArgument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.op);
    Answer a = Call(*Client(*cp), c.method, c.op, std::string(R"({"taskIdList":[]})"), c.extra);
    EXPECT_EQ(a.http, c.http) << a.error;
    EXPECT_EQ(a.code, c.code);
  }
  // On another path even a correct operation with its correct method is not found. The calls above
  // leave the path out and use the fixture's default.
  Answer elsewhere = Call(*Client(*cp), "POST", "initialization", std::string("{}"), {}, "/v2/agent");
  EXPECT_EQ(elsewhere.http, 404);
  EXPECT_EQ(cp->Status()["registrations"], 0);
}

TEST_F(ControlPlaneOperationsTest, RegistrationReturnsTheTasksWithEncryptedKeysAndEveryField) {
  ControlPlaneOptions o;
  // With two lines a slice, the three objects of the first task make two slices, and registration
  // hands out the URL of slice 0.
  o.sliceLines = 2;
  // The reference is used up before the next emplace_back, which may move the tasks and leave it
  // dangling. Setting a field of this task further down would need a fresh lookup.
  ControlPlaneTask& a = o.tasks.emplace_back();
  a.taskId = "t1";
  a.name = "first task";
  a.srcProvider = "S3";
  a.srcBucket = "src-bucket";
  a.srcEndpoint = "s3.local:9000";
  a.dstBucket = "dst-bucket";
  a.dstEndpoint = "127.0.0.1:1";
  a.dstStorageClass = "STANDARD_IA";
  a.dailyStartTime = -120;
  a.dailyEndTime = 60;
  a.keepPath = 1;
  a.strategy = 3;
  a.srcAccessKey = "src-ak";
  a.srcSecretKey = "src-sk";
  a.dstAccessKey = "dst-ak";
  a.dstSecretKey = "dst-sk";
  // Blank, short and unterminated lines name no object.
  a.listText = "x STANDARD 1\n\ny STANDARD\nz STANDARD 3 dst%2Fz\r\nw  5\ntail STANDARD 9";
  ControlPlaneTask& b = o.tasks.emplace_back();
  // The second task has no keys and gets a name pattern, so it covers the opposite case of the
  // first one in both respects.
  b.taskId = "t2";
  b.runningStatus = 3;
  b.lines = {"k STANDARD 1"};
  b.listFileSliceName = "list-{task}-{index}";
  auto cp = Start(o);
  ASSERT_TRUE(cp);

  Answer all = Register(*cp);
  ASSERT_EQ(all.http, 200) << all.error;
  EXPECT_EQ(all.statusCode(), 1);
  EXPECT_EQ(all.body["totalCount"], 2);
  // A fatal check, because the code below indexes the list and must not do so when it is too
  // short.
  ASSERT_EQ(all.result().size(), 2u);
  std::string token = all.body.value("agentToken", "");
  EXPECT_GE(token.size(), 16u);

  const json& t1 = all.result()[0];
  // The totalCount of 3 comes from the list text: x, z and w count, where w has an empty class
  // between its two spaces and z ends in a carriage return. The blank line, y without a size and
  // tail without a newline do not. An empty listFileSliceName means that the control plane
  // prescribes no name for the slice file.
  const std::vector<std::pair<const char*, json>> fields = {
      {"name", "first task"},  {"taskId", "t1"},         {"runningStatus", 2},   {"strategy", 3},
      {"srcProvider", "S3"},   {"srcBucket", "src-bucket"}, {"srcEndpoint", "s3.local:9000"},
      {"dstBucket", "dst-bucket"}, {"dstStorageClass", "STANDARD_IA"}, {"dailyStartTime", -120},
      {"dailyEndTime", 60},    {"keepPath", 1},           {"totalCount", 3},      {"finishedCount", 0},
      {"failedCount", 0},      {"totalBytes", 0},         {"offset", 0},          {"listFileSliceIndex", 0},
      {"dispatchDone", false}, {"listFileSliceName", ""}};
  for (const auto& [key, want] : fields) EXPECT_EQ(t1[key], want) << key;
  std::ifstream keyFile(cp->privateKeyPath());
  std::string pem((std::istreambuf_iterator<char>(keyFile)), std::istreambuf_iterator<char>());
  const std::vector<std::pair<const char*, const char*>> secrets = {
      {"SrcAkEncrypt", "src-ak"}, {"SrcSkEncrypt", "src-sk"}, {"DstAkEncrypt", "dst-ak"}, {"DstSkEncrypt", "dst-sk"}};
  // The encrypted values are checked by undoing them: Base64 first, then RSA with the private key
  // from the file the tool names. Access keys are sealed just like secret keys.
  for (const auto& [key, plain] : secrets) {
    auto sealed = util::Base64Decode(t1[key].get<std::string>());
    ASSERT_TRUE(sealed.ok()) << key;
    auto opened = util::RsaDecryptWithPem(pem, *sealed);
    ASSERT_TRUE(opened.ok()) << key << ": " << opened.error().text;
    EXPECT_EQ(*opened, plain);
  }
  std::string url = t1["listFileSliceUrl"];
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  // The token that follows is not predictable and is left out.
  EXPECT_EQ(url.rfind(cp->url() + "/slice-t1-0?token=", 0), 0u) << url;
  EXPECT_EQ(NameFromUrl(url), "slice-t1-0");

  const json& t2 = all.result()[1];
  EXPECT_EQ(t2["runningStatus"], 3);
  EXPECT_EQ(t2["listFileSliceName"], "list-t2-0");
  // A key that was never configured is sent as an empty string, not as the encryption of an empty
  // text.
  EXPECT_EQ(t2["SrcAkEncrypt"], "");

  // The same list, listed with the token.
  Answer listed = List(*cp, token);
  EXPECT_EQ(listed.statusCode(), 1);
  EXPECT_EQ(listed.result().size(), 2u);
  // Listing returns the very URL from registration, token included, so an agent that polls the
  // list does not lose the URL it is downloading from.
  EXPECT_EQ(listed.result()[0]["listFileSliceUrl"], url);
}

TEST_F(ControlPlaneOperationsTest, RegistrationNamesTasksInAnyLetterCase) {
  ControlPlaneOptions o = OneTask(2, 10);
  // This task has an id and defaults otherwise; that is enough for it to be registered and listed.
  o.tasks.emplace_back().taskId = "t2";
  auto cp = Start(o);
  ASSERT_TRUE(cp);
  struct Case {
    const char* what;
    std::string body;
    int statusCode;
    std::vector<std::string> ids;
  };
  // An empty list and a missing list both select all tasks. Ids that match nothing are not an
  // error of the request: it still gets HTTP 200, but statusCode 3 and an empty result.
  const std::vector<Case> cases = {
      {"all", R"({"taskIdList":[]})", 1, {"t1", "t2"}},
      {"no list at all", R"({})", 1, {"t1", "t2"}},
      {"one", R"({"taskIdList":["t2"]})", 1, {"t2"}},
      {"key in upper case, unknown member", R"({"TASKIDLIST":["t1"],"agentVersion":"9"})", 1, {"t1"}},
      {"unknown ids only", R"({"taskIdList":["nope"]})", 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = Call(*Client(*cp), "POST", "initialization", c.body);
    ASSERT_EQ(a.http, 200) << a.error;
    EXPECT_EQ(a.statusCode(), c.statusCode);
    // A token is issued even when no task matched, and listing with it repeats statusCode 3.
    EXPECT_FALSE(a.body.value("agentToken", "").empty());
    std::vector<std::string> ids;
    for (const auto& t : a.result()) ids.push_back(t["taskId"]);
    EXPECT_EQ(ids, c.ids);
    // The token lists exactly what registration returned.
    Answer listed = List(*cp, a.body["agentToken"]);
    EXPECT_EQ(listed.statusCode(), c.statusCode);
    EXPECT_EQ(listed.result().size(), c.ids.size());
  }
  // The registration that matched nothing counts too, so the total is the number of cases, five.
  EXPECT_EQ(cp->Status()["registrations"], static_cast<int>(cases.size()));
}

TEST_F(ControlPlaneOperationsTest, QuitEndsTheTokenAndIsRecorded) {
  auto cp = Start(OneTask(2, 10));
  ASSERT_TRUE(cp);
  std::string token = Register(*cp).body.value("agentToken", "");
  Answer quit = Call(*Client(*cp), "PUT", "quit", json{{"agentToken", token}}.dump());
  ASSERT_EQ(quit.http, 200) << quit.error;
  EXPECT_EQ(quit.statusCode(), 1);
  // After the first quit the token is dead for listing and for a second quit alike, and the second
  // one is not counted below.
  EXPECT_EQ(List(*cp, token).statusCode(), 4);
  EXPECT_EQ(Call(*Client(*cp), "PUT", "quit", json{{"agentToken", token}}.dump()).statusCode(), 4);
  json s = cp->Status();
  EXPECT_EQ(s["quits"], 1);
  // The quit is recorded for the service and also for the task the token covered.
  EXPECT_EQ(s["tasks"][0]["quits"], 1);
}

TEST_F(ControlPlaneOperationsTest, UploadCredentialsAndFileSystemNotices) {
  ControlPlaneOptions o = OneTask(1, 10);
  o.tasks[0].dstEndpoint = "vex.local";
  o.tasks[0].dstAccessKey = "upload-ak";
  o.tasks[0].dstSecretKey = "upload-sk";
  // The session token has no field of its own in the options; it is passed as an extra task member
  // and comes back as sessionToken.
  o.tasks[0].extra = {{"uploadSessionToken", "sts-token"}};
  auto cp = Start(o);
  ASSERT_TRUE(cp);
  Answer sts = Call(*Client(*cp), "POST", "getUploadSTS",
                    json{{"expirationTime", 3600}, {"taskId", "t1"}, {"region", "bj"}}.dump());
  ASSERT_EQ(sts.http, 200) << sts.error;
  EXPECT_EQ(sts.statusCode(), 1);
  EXPECT_EQ(sts.body["sessionToken"], "sts-token");
  // The test does not set the bucket, so this is the value the task from OneTask already had.
  EXPECT_EQ(sts.body["bucketName"], "dst");
  EXPECT_EQ(sts.body["endpoint"], "vex.local");
  auto sealed = util::Base64Decode(sts.body["encryptedSk"].get<std::string>());
  ASSERT_TRUE(sealed.ok());
  std::ifstream keyFile(cp->privateKeyPath());
  std::string pem((std::istreambuf_iterator<char>(keyFile)), std::istreambuf_iterator<char>());
  auto opened = util::RsaDecryptWithPem(pem, *sealed);
  ASSERT_TRUE(opened.ok());
  // The secret key arrives sealed and has to open to the key of the destination side of the task.
  EXPECT_EQ(*opened, "upload-sk");
  EXPECT_EQ(Call(*Client(*cp), "POST", "getUploadSTS", R"({"taskId":"nope"})").statusCode(), 3);

  Answer fs = Call(*Client(*cp), "POST", "fsNotify",
                   json{{"sliceIndexNum", 2}, {"totalCount", 5}, {"totalBytes", 50}, {"fsListDone", 1},
                        {"taskId", "t1"}, {"dstBucket", "dst"}}.dump());
  ASSERT_EQ(fs.http, 200) << fs.error;
  EXPECT_EQ(fs.statusCode(), 1);
  // The notice is kept with the task and can be read back. The flag is compared as the number 1,
  // which the JSON library does not treat as equal to true.
  json notice = cp->TaskStatus("t1")["fsNotify"];
  EXPECT_EQ(notice["sliceIndexNum"], 2);
  EXPECT_EQ(notice["totalCount"], 5);
  EXPECT_EQ(notice["fsListDone"], 1);
}

TEST_F(ControlPlaneOperationsTest, TheOperationsLiveAtTheConfiguredPath) {
  ControlPlaneOptions o = OneTask(1, 10);
  o.path = "/api/cp";
  auto cp = Start(o);
  ASSERT_TRUE(cp);
  EXPECT_EQ(Call(*Client(*cp), "POST", "initialization", std::string("{}"), {}, "/api/cp").statusCode(), 1);
  // The configured path replaces the default one; the old path does not stay on as a second
  // entrance.
  EXPECT_EQ(Call(*Client(*cp), "POST", "initialization", std::string("{}")).http, 404);
}

}  // namespace
}  // namespace tidemark::testsupport
