// Objects of Volcengine TOS and Xiaomi FDS through a real worker: tos-store and fds-store
// (which check every signature themselves) play the source, the local VEX store the
// destination. The TOS table includes an archived object that needs a restore: the worker's
// first visit asks for it once and the task comes back (code 19, no retry spent) until the
// stand-in has restored it.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/worker/worker_stack.h"
#include "net/http_client.h"
#include "support/provider_store_process.h"

namespace tidemark::e2e {
namespace tos_fds_e2e_test {

using nlohmann::json;
using worker_test::kAk;
using worker_test::kSk;
using worker_test::Md5Hex;
using worker_test::Pattern;

constexpr int64_t B = WorkerStack::kBlockSize;
const char* kThawed = "ongoing-request=\"false\", expiry-date=\"Fri, 23 Dec 2039 00:00:00 GMT\"";

struct SourceObject {
  std::string key;
  std::string data;
  json tos;               // the object's TOS description beyond its bytes (class, restore, acl, ...)
  std::string dstAcl;     // the task's DstACL
  std::string wantClass;  // destination class for TOS (FDS copies are always STANDARD)
  bool publicRead;        // a public-read source object asked to keep its ACL
};

std::vector<SourceObject> Objects() {
  const json standard = {{"storageClass", "STANDARD"}};
  auto with = [&](json extra) {
    json j = standard;
    j.update(extra);
    return j;
  };
  return {
      {"empty", "", standard, "", "STANDARD", false},
      {"one", "x", standard, "", "STANDARD", false},
      {"big/multi.bin", Pattern(3 * B + 5, 81), standard, "", "STANDARD", false},
      // A Content-Md5 in hex: forwarded as it came, the store would refuse the single PUT.
      {"dir with blanks/a b.txt", Pattern(1000, 82), with({{"contentMd5", Md5Hex(Pattern(1000, 82))}}), "", "STANDARD", false},
      {"データ/é ü.bin", Pattern(2 * B, 83), standard, "", "STANDARD", false},
      {"x+y=z.txt", Pattern(10, 84), standard, "", "STANDARD", false},
      {"classes/ia", Pattern(100, 85), {{"storageClass", "IA"}}, "", "STANDARD_IA", false},
      {"classes/fr", Pattern(100, 86), {{"storageClass", "ARCHIVE_FR"}}, "", "COLD", false},
      {"classes/thawed", Pattern(B + 1, 87), {{"storageClass", "ARCHIVE"}, {"restore", kThawed}}, "", "COLD", false},
      {"classes/frozen", Pattern(B + 3, 88), {{"storageClass", "ARCHIVE"}}, "", "COLD", false},
      {"acl/public", Pattern(50, 89), with({{"acl", "public-read"}}), "SAME_AS_SOURCE", "STANDARD", true},
      {"acl/private", Pattern(50, 90), standard, "SAME_AS_SOURCE", "STANDARD", false},
  };
}

struct Provider {
  std::string tool;
  int srcType;
  std::string taskType;
  std::vector<std::string> flags;
  std::string region;
  bool tos;  // classes, restore and ACL; FDS has none of them
};

void CopyAll(const Provider& p) {
  WorkerStack stack;
  ASSERT_EQ(stack.StartStore(), "");
  auto objects = Objects();
  json described = json::array();
  for (const auto& o : objects) {
    json d = {{"bucket", "srcb"}, {"key", o.key}, {"contentBase64", util::Base64Encode(o.data)}};
    d.update(o.tos);
    described.push_back(d);
  }
  std::string err;
  auto src = testsupport::ProviderStoreProcess::Start(p.tool, "PAK", "P/SK+x", described, p.flags, &err);
  ASSERT_NE(src, nullptr) << err;

  std::vector<TaskLine> tasks;
  for (size_t i = 0; i < objects.size(); ++i) {
    const auto& o = objects[i];
    TaskLine t;
    t.Set("SrcType", p.srcType)
        .Bytes("SrcAkEncrypt", "PAK")
        .Bytes("SrcSkEncrypt", "P/SK+x")
        .Set("SrcEndpoint", src->url())
        .Set("SrcRegion", p.region)
        .Set("SrcBucketName", "srcb")
        .Set("SrcObjectName", o.key)
        .Set("SrcStorageClass", "STANDARD")
        .Bytes("DstAkEncrypt", kAk)
        .Bytes("DstSkEncrypt", kSk)
        .Set("DstEndpoint", stack.store().endpoint())
        .Set("DstBucketName", "dst")
        .Set("DstObjectName", "p/" + o.key)
        .Set("DstStorageClass", "SAME_AS_SOURCE")
        .Set("DstACL", o.dstAcl)
        .Set("ObjectSize", static_cast<int64_t>(o.data.size()))
        .Set("MigTaskInfoID", "m" + std::to_string(i))
        .Set("TaskID", "t" + std::to_string(i));
    tasks.push_back(t);
  }
  // One attempt per task: a resend that spent a retry would fail the archived object.
  ASSERT_EQ(stack.StartFeeder(tasks, 1), "");
  ASSERT_EQ(stack.StartWorker(), "");
  auto results = stack.WaitResults();
  ASSERT_EQ(results.size(), objects.size()) << stack.WorkerLog();
  std::map<std::string, FeederResult> byID;
  for (const auto& r : results) byID[r.TaskID] = r;
  auto access = stack.AccessLines();
  for (size_t i = 0; i < objects.size(); ++i) {
    const auto& o = objects[i];
    SCOPED_TRACE(o.key);
    const auto& result = byID["t" + std::to_string(i)];
    EXPECT_TRUE(result.succeeded) << result.error;
    EXPECT_EQ(result.retries, 0);
    EXPECT_EQ(Md5Hex(stack.store().Get("dst", "p/" + o.key).value_or("<missing>")), Md5Hex(o.data));
    auto meta = stack.store().Head("dst", "p/" + o.key);
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->StorageClass, p.tos ? o.wantClass : "STANDARD");
    EXPECT_EQ(PublicRead(stack.store().client(), "dst", "p/" + o.key), p.tos && o.publicRead);
    EXPECT_EQ(access["m" + std::to_string(i)]["task_type"], p.taskType);
  }
  if (p.tos) {
    // The archived object was restored exactly once, on the worker's first visit.
    net::HttpClient client;
    std::string body;
    net::HttpRequest req;
    req.url = src->url() + "/_devstack/restores";
    ASSERT_TRUE(client.DoAndRead(req, &body).ok());
    auto restores = json::parse(body, nullptr, false);
    EXPECT_EQ(restores, json({{"srcb/classes/frozen", 1}})) << body;
    EXPECT_NE(stack.WorkerLog().find("tos restore task, resend to task service"), std::string::npos);
  }
  for (const std::string& log : {stack.WorkerLog(), ReadFile(stack.Path("log/worker.log"))}) {
    EXPECT_EQ(log.find("P/SK+x"), std::string::npos);
  }
  EXPECT_EQ(stack.FeederExit().value_or(-1), 0);
}

TEST(TosFdsE2E, TosObjectsArriveByteIdenticalWithClassAclAndRestore) {
  CopyAll({"tos-store", 10, "MIGRATE_FROM_TOS_TO_VEX", {"--region", "cn-north-1", "--restore-seconds", "2"}, "cn-north-1", true});
}

TEST(TosFdsE2E, FdsObjectsArriveByteIdentical) {
  CopyAll({"fds-store", 5, "MIGRATE_FROM_FDS_TO_VEX", {}, "", false});
}

}  // namespace tos_fds_e2e_test
}  // namespace tidemark::e2e
