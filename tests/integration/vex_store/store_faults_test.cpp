// vex-store fault injection over real sockets: every mode, the rule filters, run-time arming
// through the admin endpoint and start-up rules from the command line.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>

#include "integration/vex_store/store_fixture.h"

namespace tidemark::testsupport {
namespace {

using json = nlohmann::json;

// Gives each test a stored object of 1000 'z' bytes, written before a fault is armed, so a 200
// with that size means the request got past the rules.
class StoreFaultTest : public StoreFixture {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the Put needs a running store.
    StoreFixture::SetUp();
    ASSERT_EQ(Put("/bkt/obj", std::string(1000, 'z')).status, 200);
  }
};

TEST_F(StoreFaultTest, ErrorRepliesByMode) {
  struct Case {
    const char* rule;
    int status;
    const char* code;       // expected "code" member; "" when the body has none
    const char* bodyShape;  // json | empty | garbage
  };
  // Each rule has count=1, so it hits the first Get and is used up before the second.
  std::vector<Case> cases = {
      {"mode=500,count=1", 500, "InternalError", "json"},
      {"mode=503,count=1", 503, "ServiceUnavailable", "json"},
      {"mode=http400,count=1", 400, "Http400", "json"},
      {"mode=status,status=404,count=1", 404, "", "json"},
      {"mode=status,status=403,code=RequestExpired,count=1", 403, "RequestExpired", "json"},
      {"mode=503,body=empty,count=1", 503, "", "empty"},
      {"mode=500,body=garbage,count=1", 500, "", "garbage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    ArmFaults(c.rule);
    auto r = Get("/bkt/obj");
    // An injected error status must still arrive as a complete HTTP reply; a broken connection
    // would set error.
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.status, c.status);
    std::string shape = c.bodyShape;
    if (shape == "json") {
      // Parsing with exceptions off gives a discarded value for bad JSON, which the garbage case
      // below relies on.
      auto j = json::parse(r.body, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << r.body;
      // A missing member reads as "", which is how the plain 404 row expects no code.
      EXPECT_EQ(j.value("code", ""), c.code);
      EXPECT_FALSE(j.value("requestId", "").empty());
    } else if (shape == "empty") {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_TRUE(json::parse(r.body, nullptr, false).is_discarded()) << r.body;
    }
    // The rule is spent: the next request goes through.
    auto next = Get("/bkt/obj");
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body.size(), 1000u);
  }
}

TEST_F(StoreFaultTest, ResetDropsTheRequestUnanswered) {
  ArmFaults("mode=reset,count=1,method=PUT");
  auto r = Put("/bkt/reset-me", "never stored");
  // Status stays 0 when no status line was read.
  EXPECT_EQ(r.status, 0);
  // Either ending is accepted, since a dropped connection can reach the reader as a reset or as an
  // end of stream.
  EXPECT_TRUE(r.error == "reset" || r.error == "closed") << r.error;
  // The 404 proves the dropped write was not applied.
  EXPECT_EQ(Get("/bkt/reset-me").status, 404);
  EXPECT_EQ(Put("/bkt/reset-me", "stored").status, 200);
}

TEST_F(StoreFaultTest, TruncateCutsTheReplyBody) {
  ArmFaults("mode=truncate,count=1,method=GET");
  auto r = Get("/bkt/obj");
  EXPECT_EQ(r.status, 200);
  // The header still promises 1000 bytes while half of them are sent, which is what lets the
  // reader notice the cut.
  EXPECT_EQ(r.HeaderOr("Content-Length"), "1000");
  EXPECT_EQ(r.error, "truncated");
  EXPECT_EQ(r.body, std::string(500, 'z'));

  // A write is applied, only its reply is lost.
  ArmFaults("mode=truncate,count=1,method=PUT");
  auto p = Put("/bkt/applied", "applied body");
  EXPECT_EQ(p.error, "truncated");
  EXPECT_EQ(Get("/bkt/applied").body, "applied body");
}

TEST_F(StoreFaultTest, DelayStillAnswers) {
  ArmFaults("mode=delay,ms=150,count=1");
  auto r = Get("/bkt/obj");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 1000u);
  auto stats = Stats();
  ASSERT_TRUE(stats.contains("recent"));
  // The log shows the store's own rendering of the rule, with count ahead of ms, not the text as
  // armed. The Get must be the last entry, so fetching the statistics may not log itself.
  EXPECT_EQ(stats["recent"].back()["fault"], "mode=delay,count=1,ms=150");
}

TEST_F(StoreFaultTest, CountSkipAndFilters) {
  // One matching request is let through, the next two fail and then the rule is spent: v0 gets
  // 200, v1 and v2 get 503, v3 gets 200. The Gets in between use up neither skip nor count.
  ArmFaults("mode=503,count=2,skip=1,method=PUT");
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) {
    statuses.push_back(Put("/bkt/seq", "v" + std::to_string(i)).status);
    EXPECT_EQ(Get("/bkt/obj").status, 200);  // other methods never match
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 503, 503, 200}));

  // Two rules in one list, one per line. Neither has a count, so they stay armed for the rest of
  // the test.
  ArmFaults("mode=500,param=partNumber\nmode=http400,path=/other/");
  SignedRequest init;
  // Starting the upload carries no partNumber, so the first rule lets it pass and supplies a real
  // uploadId for the part.
  init.method = "POST";
  init.uri = "/bkt/mp";
  init.params["uploads"] = "";
  auto i = Do(init);
  ASSERT_EQ(i.status, 200) << i.body;
  SignedRequest part;
  part.method = "PUT";
  part.uri = "/bkt/mp";
  part.params["uploadId"] = json::parse(i.body)["uploadId"];
  part.params["partNumber"] = "1";
  part.body = "p";
  EXPECT_EQ(Do(part).status, 500);
  EXPECT_EQ(Get("/other/x").status, 400);
  // A second request to the same path fails again, as a rule without a count is not used up.
  EXPECT_EQ(ErrorCode(Get("/other/x")), "Http400");
  EXPECT_EQ(Get("/bkt/obj").status, 200);
}

TEST_F(StoreFaultTest, Probability) {
  ArmFaults("mode=503,prob=0");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Get("/bkt/obj").status, 200);
  // With independent draws, 40 equal outcomes in a row have a chance of about 2 in 10^12, so the
  // two bounds below hold in practice.
  ArmFaults("mode=503,prob=0.5");
  int failed = 0;
  for (int i = 0; i < 40; ++i) failed += Get("/bkt/obj").status == 503;
  EXPECT_GT(failed, 0);
  EXPECT_LT(failed, 40);
  auto list = Admin("GET", "/_devstack/faults");
  auto j = json::parse(list.body);
  // Arming replaced the earlier prob=0 rule, so index 0 is the new one and its counters cover just
  // these 40 requests. fired must equal the 503s the test itself counted.
  EXPECT_EQ(j["rules"][0]["fired"], failed);
  EXPECT_EQ(j["rules"][0]["seen"], 40);
}

TEST_F(StoreFaultTest, RulesFromTheCommandLine) {
  // Restarts the store with the rule in place. The third Get finds the object from SetUp, so the
  // data outlives the restart.
  StartStore({"--fault", "mode=503,count=2,method=GET"});
  EXPECT_EQ(Get("/bkt/obj").status, 503);
  EXPECT_EQ(Get("/bkt/obj").status, 503);
  EXPECT_EQ(Get("/bkt/obj").status, 200);
}

// after=1: the store does the work and only the answer is replaced.
TEST_F(StoreFaultTest, AfterCarriesTheRequestOutAndReplacesTheReply) {
  ArmFaults("mode=503,after=1,count=1,method=PUT");
  auto r = Put("/bkt/done-anyway", "stored although the reply failed");
  EXPECT_EQ(r.status, 503);
  // Reading the object back is what tells this mode from a plain 503, whose PUT ends in a 404
  // below.
  auto got = Get("/bkt/done-anyway");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "stored although the reply failed");
  // Without after, a refused request leaves nothing behind.
  ArmFaults("mode=503,count=1,method=PUT");
  EXPECT_EQ(Put("/bkt/never", "x").status, 503);
  EXPECT_EQ(Get("/bkt/never").status, 404);
}

TEST_F(StoreFaultTest, BadRulesAreRefused) {
  // Covers an unknown mode, a missing mode, values out of range, an unknown key, a bad body shape,
  // and after used where it cannot apply or with a value other than a number.
  for (const char* rule : {"mode=explode", "count=1", "mode=503,prob=2", "mode=503,count=-1", "mode=503,color=red",
                           "mode=status,status=42", "mode=503,body=xml", "mode=reset,after=1", "mode=500,after=yes"}) {
    SCOPED_TRACE(rule);
    auto r = Admin("POST", "/_devstack/faults", rule);
    EXPECT_EQ(r.status, 400);
    std::string err;
    // The same text must also stop a new process from starting. It gets its own data directory, so
    // it cannot disturb the store already running.
    auto p = TestProcess::Start(ToolPath("vex-store"),
                                {"--data", dataDir_ + "-bad", "--credentials", credFile_, "--fault", rule}, &err);
    EXPECT_FALSE(p);
  }
  // A refused list leaves the armed rules alone.
  ArmFaults("mode=503,count=1");
  // The first line is valid and the second is not: the list is taken as a whole or not at all.
  EXPECT_EQ(Admin("POST", "/_devstack/faults", "mode=503\nmode=bogus").status, 400);
  EXPECT_EQ(Get("/bkt/obj").status, 503);
  EXPECT_EQ(Admin("DELETE", "/_devstack/faults").status, 200);
}

TEST_F(StoreFaultTest, StatsRecordEachAttemptsBody) {
  ASSERT_EQ(Admin("DELETE", "/_devstack/stats").status, 200);
  ArmFaults("mode=503,count=1,method=PUT");
  const std::string body = "same bytes every time";
  EXPECT_EQ(Put("/bkt/retried", body).status, 503);
  EXPECT_EQ(Put("/bkt/retried", body).status, 200);
  auto s = Stats();
  // Just the two PUTs count; the admin calls that cleared the log and armed the rule are left out.
  EXPECT_EQ(s["requests"], 2);
  ASSERT_EQ(s["recent"].size(), 2u);
  for (const auto& rec : s["recent"]) {
    EXPECT_EQ(rec["method"], "PUT");
    EXPECT_EQ(rec["path"], "/bkt/retried");
    EXPECT_EQ(rec["bodyBytes"], body.size());
    // The refused attempt is hashed as well, so the store reads the body even when a fault decides
    // the answer.
    EXPECT_EQ(rec["bodyMd5"], Md5Hex(body));
  }
  EXPECT_EQ(s["recent"][0]["status"], 503);
  EXPECT_EQ(s["recent"][1]["status"], 200);
  // Nothing secret is recorded.
  EXPECT_EQ(s.dump().find("SK1"), std::string::npos);
  // Searching the dumped text covers nested fields too, whatever their names.
  EXPECT_EQ(s.dump().find("kvo-auth-v1"), std::string::npos);
}

TEST_F(StoreFaultTest, AdminEndpointsNeedTheToken) {
  EXPECT_EQ(Admin("GET", "/_devstack/stats", "", "").status, 403);
  EXPECT_EQ(Admin("GET", "/_devstack/stats", "", "wrong-token").status, 403);
  EXPECT_EQ(Admin("POST", "/_devstack/faults", "mode=503", "wrong-token").status, 403);
  // Shows that the refused POST armed nothing.
  EXPECT_EQ(Get("/bkt/obj").status, 200);
  EXPECT_EQ(Admin("GET", "/_devstack/nothing").status, 404);
  StartStore({}, /*admin=*/false);
  // With the admin side off, even the right token gets 404, as for a path that does not exist.
  EXPECT_EQ(Admin("GET", "/_devstack/stats").status, 404);
  EXPECT_EQ(Admin("POST", "/_devstack/faults", "mode=503").status, 404);
  EXPECT_EQ(Get("/bkt/obj").status, 200);
}

}  // namespace
}  // namespace tidemark::testsupport

namespace tidemark::testsupport {
namespace {

// Runs vex-store to completion and returns (exit status, combined output).
std::pair<int, std::string> RunStore(const std::vector<std::string>& args) {
  std::string cmd = ToolPath("vex-store");
  // Single quotes carry spaces and "=" through the shell unchanged, so an argument must not
  // contain a single quote itself.
  for (const auto& a : args) cmd += " '" + a + "'";
  // Merges stderr into the pipe, so messages and the leak checks see both streams.
  cmd += " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A process ended by a signal has no exit status and is reported as -1.
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(VexStoreCommandLine, BadStartUpInputIsRefusedWithoutLeakingSecrets) {
  char tmpl[] = "/tmp/vex-store-cli-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  struct Case {
    const char* name;
    std::string credentials;  // file content; "<none>" for a missing file
    std::vector<std::string> extra;
    const char* expect;       // part of the message
  };
  // The secrets contain SECRETVALUE or TOKENVALUE, the markers searched for in the output below.
  // Port 99999 is above the highest possible 65535.
  std::vector<Case> cases = {
      {"one field", "AKONLY\n", {}, "credentials line 1"},
      {"four fields", "AK SECRETVALUE TOKENVALUE EXTRA\n", {}, "credentials line 1"},
      {"duplicate key", "AK SECRETVALUE\nAK SECRETVALUE2\n", {}, "listed twice"},
      {"only comments", "# nothing here\n\n", {}, "no access keys"},
      {"missing file", "<none>", {}, "cannot read credentials file"},
      {"bad port", "AK SECRETVALUE\n", {"--listen", "127.0.0.1:99999"}, "bad port"},
      {"unknown flag", "AK SECRETVALUE\n", {"--colour", "red"}, "unknown flag"},
      {"bad fault rule", "AK SECRETVALUE\n", {"--fault", "mode=boom"}, "unknown fault mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cred = dir + "/cred";
    // Removes the previous case's file, or the missing-file case would find one.
    std::filesystem::remove(cred);
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the store reads it.
    if (c.credentials != "<none>") std::ofstream(cred) << c.credentials;
    std::vector<std::string> args = {"--data", dir + "/data", "--credentials", cred};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Returns when the process exits, so each case depends on the store refusing its input instead
    // of starting to serve.
    auto [status, out] = RunStore(args);
    // Status 2 marks refused start-up input and differs from the -1 of a crash or a failed popen.
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find(c.expect), std::string::npos) << out;
    EXPECT_EQ(out.find("SECRETVALUE"), std::string::npos) << out;
    EXPECT_EQ(out.find("TOKENVALUE"), std::string::npos) << out;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tidemark::testsupport
