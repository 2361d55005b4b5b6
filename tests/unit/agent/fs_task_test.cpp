// The generator's side of a directory listing against a scripted control plane: temporary
// credentials that cannot be had or opened stop the upload before any PUT, and the notification
// reports the listing totals and the control plane's refusal.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "generator_fixture.h"

namespace tidemark::agent {
namespace {

using testing::Rig;

// Registers first, because the later requests need a registered generator; status 3 lets that
// succeed without any task. The record is then filled in by hand with just the fields a listing
// needs, so each test controls it fully.
MigrationTaskPtr FsTask(Rig& rig) {
  rig.cp.Answer("initialization", R"({"statusCode":3,"message":"","agentToken":"tok-1","result":[]})");
  EXPECT_TRUE(rig.gen->init(&rig.http).ok());
  auto t = std::make_shared<MigrationTaskInfo>(10);
  t->TaskID = "t1";
  t->SrcDataProvider = "FILESYSTEM";
  t->DstBucket = "dst";
  t->DstRegion = "bj";
  return t;
}

// Fails once at the HTTP level and once with a reply that arrives well but carries a key that
// "%%%" makes undecodable. Both must end after a single credential request.
TEST(FsTask, UploadCredentialsThatCannotBeUsedStopTheUploadBeforeAnyPut) {
  struct Case {
    const char* what;
    int http;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"refused request", 403, R"({"code":"AccessDenied","message":"no"})", "query server for agent STS err"},
      {"not base64", 200, R"({"statusCode":1,"encryptedAk":"%%%","encryptedSk":"","sessionToken":"tok","endpoint":"E"})",
       "base64 decrypt STS ak err"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    auto task = FsTask(rig);
    const std::string endpoint = rig.cp.host();
    rig.cp.AnswerWith("getUploadSTS", [&](const testsupport::MiniRequest&) {
      testsupport::MiniReply r;
      r.status = c.http;
      r.headers.push_back({"Content-Type", "application/json"});
      std::string body = c.body;
      // The server's address is known only at run time, so the quoted "E" (three characters) is
      // swapped for it here. An upload sent by mistake would thus reach this same server and be
      // counted.
      if (auto at = body.find("\"E\""); at != std::string::npos) body.replace(at, 3, "\"" + endpoint + "\"");
      r.body = body;
      return r;
    });
    testing::TempDir dir;
    // The list file exists, so the error cannot come from opening it.
    dir.write("list", "a STANDARD 1\n");
    auto etag = rig.gen->stsUploadObjectList(*task, dir.file("list"));
    ASSERT_FALSE(etag.ok());
    EXPECT_NE(etag.error().text.find(c.error), std::string::npos) << etag.error().text;
    EXPECT_EQ(rig.cp.Count("getUploadSTS"), 1);
    auto sts = rig.cp.Requests("getUploadSTS");
    ASSERT_EQ(sts.size(), 1u);
    // Compared as parsed JSON, so the order of the keys does not matter here.
    EXPECT_EQ(nlohmann::json::parse(sts[0].body),
              (nlohmann::json{{"expirationTime", 3600}, {"taskId", "t1"}, {"region", "bj"}}));
    // Nothing but registration and the credential request reached the server, which also
    // stands at the endpoint the credentials name.
    EXPECT_EQ(rig.cp.Total(), 2u);
  }
}

TEST(FsTask, KeysThatCannotBeDecryptedStopTheListingBeforeTheWalk) {
  Rig rig;
  auto task = FsTask(rig);
  testing::TempDir src;
  src.write("a", "x");
  task->SrcPrefix = src.path();
  task->DstAkEncrypt = "not a ciphertext";
  task->DstSkEncrypt = "not a ciphertext";
  // An old value to start from: after the failed decryption it must be empty, so that no earlier
  // key can be used by accident.
  task->DstAk = "stale";
  Status st = rig.gen->FileSystemListLocal(*task);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(task->DstAk, "");
  EXPECT_EQ(task->FSListCheckPoint.FsListDone, 0);
  EXPECT_EQ(rig.cp.Count("getUploadSTS"), 0);
  // The name a first list file would have, made of provider, task, bucket and index 0. Its absence
  // shows that the writer did not get as far as opening a file.
  EXPECT_FALSE(std::filesystem::exists(rig.dir.file("FILESYSTEM_t1_FS_dst_0")));
}

// Covers acceptance, a refusal with a named status and one whose status has no name, which leaves
// the place after "is: " empty. The percent sign in "busy 100%" must come through unchanged, so
// the message may not serve as a format string.
TEST(FsTask, NotificationCarriesTheTotalsAndIsNotRepeated) {
  struct Case {
    std::string reply;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {R"({"statusCode":1,"message":"ok"})", ""},
      {R"({"statusCode":2,"message":"busy 100%"})",
       "query server file system notify ret status code is: AGENT_USER_NO_TASKS, message: busy 100%"},
      {R"({"statusCode":9,"message":"x"})", "query server file system notify ret status code is: , message: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Rig rig;
    auto task = FsTask(rig);
    // In order: slices, files, bytes and the done flag, as the expected body below shows.
    task->FSListCheckPoint = FileSystemListCheckPoint{3, 5, 70, 1};
    rig.cp.Answer("fsNotify", c.reply);
    Status st = rig.gen->FileSystemNotifyMaster(*task);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().text;
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text, c.error);
    }
    // Set after a refusal too; this is what marks the notification as not to be repeated.
    EXPECT_EQ(task->FileSystemLocalListDone, 1);
    auto reqs = rig.cp.Requests("fsNotify");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    // Compared as text, which fixes the order of the keys as well as their values.
    EXPECT_EQ(reqs[0].body,
              R"({"sliceIndexNum":3,"totalCount":5,"totalBytes":70,"fsListDone":1,"taskId":"t1","dstBucket":"dst"})");
  }
}

}  // namespace
}  // namespace tidemark::agent
