// Objects of other clouds through a real worker: the provider stand-ins (which check every
// signature themselves) play the source, the local VEX store the destination.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/worker/worker_stack.h"
#include "providers/oss/oss_client.h"
#include "support/provider_store_process.h"

namespace tidemark::e2e {
namespace {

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
  json extra;             // storage class, restore, acl
  std::string dstAcl;     // the task's DstACL
  std::string wantClass;  // destination storage class
  std::string wantAcl;    // "public-read" when the copy must be readable by all
};

std::vector<SourceObject> Objects() {
  return {
      {"empty", "", json::object(), "", "STANDARD", ""},
      {"one", "x", json::object(), "", "STANDARD", ""},
      {"big/multi.bin", Pattern(3 * B + 5, 71), json::object(), "", "STANDARD", ""},
      // A Content-Md5 in hex: forwarded as it came (Kodo forwards it) the store would refuse it.
      {"dir with blanks/a b.txt", Pattern(1000, 72), {{"contentMd5", Md5Hex(Pattern(1000, 72))}}, "", "STANDARD", ""},
      {"データ/é ü.bin", Pattern(2 * B, 73), json::object(), "", "STANDARD", ""},
      {"x+y=z.txt", Pattern(10, 74), json::object(), "", "STANDARD", ""},
      {"classes/ia", Pattern(100, 75), {{"storageClass", "STANDARD_IA"}}, "", "STANDARD_IA", ""},
      {"classes/thawed", Pattern(B + 1, 76), {{"storageClass", "GLACIER"}, {"restore", kThawed}}, "", "COLD", ""},
      {"acl/public", Pattern(50, 77), {{"acl", "public-read"}}, "SAME_AS_SOURCE", "STANDARD", "public-read"},
      {"acl/private", Pattern(50, 78), json::object(), "SAME_AS_SOURCE", "STANDARD", ""},
  };
}

// One provider as the stand-in describes it and as a task names it.
struct Provider {
  std::string tool;
  int srcType;
  std::string taskType;
  std::vector<std::string> flags;
  std::string region;
  // The provider's archived class for the thawed object, and the task's class per wanted class
  // (KS3 reads the class from the task).
  std::string archivedClass;
  bool classFromTask;
  bool hasAcl = true;  // Kodo and OBS have no ACL step
  bool kodo = false;   // classes as Kodo file types; the stand-in also plays the management host
  std::string standardClass = "";       // the class the provider reports for standard objects
  std::string iaClass = "STANDARD_IA";  // the provider's infrequent-access class
  // An archived object without a restored copy that the source must have restored (OSS).
  bool restores = false;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

void CopyAll(const Provider& p) {
  WorkerStack stack;
  ASSERT_EQ(stack.StartStore(), "");
  auto objects = Objects();
  const std::string frozenKey = "classes/frozen";
  if (p.restores) objects.push_back({frozenKey, Pattern(B + 3, 79), {{"storageClass", "GLACIER"}}, "", "COLD", ""});
  json described = json::array();
  for (auto& o : objects) {
    if (p.kodo) o.extra["type"] = o.wantClass == "STANDARD_IA" ? 1 : o.wantClass == "COLD" ? 2 : 0;
    if (o.extra.value("storageClass", "") == "GLACIER") o.extra["storageClass"] = p.archivedClass;
    if (o.extra.value("storageClass", "") == "STANDARD_IA") o.extra["storageClass"] = p.iaClass;
    if (!p.standardClass.empty() && !o.extra.contains("storageClass")) o.extra["storageClass"] = p.standardClass;
    json d = {{"bucket", "srcb"}, {"key", o.key}, {"contentBase64", util::Base64Encode(o.data)}};
    d.update(o.extra);
    described.push_back(d);
  }
  std::string err;
  std::vector<std::string> flags = p.flags;
  if (p.kodo) flags.insert(flags.end(), {"--bucket", "srcb"});
  auto src = testsupport::ProviderStoreProcess::Start(p.tool, "PAK", "P/SK+x", described, flags, &err);
  ASSERT_NE(src, nullptr) << err;

  std::vector<TaskLine> tasks;
  for (size_t i = 0; i < objects.size(); ++i) {
    const auto& o = objects[i];
    std::string taskClass = "STANDARD";
    if (p.classFromTask) taskClass = o.wantClass == "COLD" ? "ARCHIVE" : o.wantClass;
    TaskLine t;
    t.Set("SrcType", p.srcType)
        .Bytes("SrcAkEncrypt", "PAK")
        .Bytes("SrcSkEncrypt", "P/SK+x")
        .Set("SrcEndpoint", src->url())
        .Set("SrcRegion", p.region)
        .Set("SrcBucketName", "srcb")
        .Set("SrcObjectName", o.key)
        .Set("SrcStorageClass", taskClass)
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
  ASSERT_EQ(stack.StartFeeder(tasks), "");
  std::map<std::string, std::string> workerKeys;
  if (p.kodo) workerKeys["KodoManagementHost"] = src->url();
  ASSERT_EQ(stack.StartWorker(workerKeys), "");
  auto results = stack.WaitResults();
  ASSERT_EQ(results.size(), objects.size()) << stack.WorkerLog();
  std::map<std::string, FeederResult> byID;
  for (const auto& r : results) byID[r.TaskID] = r;
  auto access = stack.AccessLines();
  for (size_t i = 0; i < objects.size(); ++i) {
    const auto& o = objects[i];
    SCOPED_TRACE(o.key);
    EXPECT_TRUE(byID["t" + std::to_string(i)].succeeded) << byID["t" + std::to_string(i)].error;
    EXPECT_EQ(Md5Hex(stack.store().Get("dst", "p/" + o.key).value_or("<missing>")), Md5Hex(o.data));
    auto meta = stack.store().Head("dst", "p/" + o.key);
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->StorageClass, o.wantClass);
    EXPECT_EQ(PublicRead(stack.store().client(), "dst", "p/" + o.key), p.hasAcl && o.wantAcl == "public-read");
    EXPECT_EQ(access["m" + std::to_string(i)]["task_type"], p.taskType);
  }
  if (p.restores) {
    // One restore request on the first visit; the visits while it ran were sent back without
    // spending the task's only try. The stand-in records restores in request order, so a
    // restore of the thawed object, recorded last, shows that all before it are in the output.
    auto client = providers::oss::OssClient::New({src->url(), "PAK", "P/SK+x", nullptr, nullptr});
    ASSERT_TRUE(client.ok());
    auto bucket = providers::oss::OssBucket::New(*client, "srcb");
    ASSERT_TRUE(bucket.ok());
    ASSERT_TRUE((*bucket)->RestoreObject("classes/thawed").ok());
    const std::string out = src->WaitForOutput("restore srcb/classes/thawed: 200");
    EXPECT_EQ(Count(out, "restore srcb/" + frozenKey + ": 202"), 1u) << out;
    EXPECT_EQ(Count(out, "restore "), 2u) << out;
    EXPECT_EQ(byID["t" + std::to_string(objects.size() - 1)].retries, 0);
  }
  // No secret of the source, and no download token, reaches the worker's logs.
  for (const std::string& log : {stack.WorkerLog(), ReadFile(stack.Path("log/worker.log"))}) {
    EXPECT_EQ(log.find("P/SK+x"), std::string::npos);
    EXPECT_EQ(log.find("token=PAK"), std::string::npos);
  }
  EXPECT_EQ(stack.FeederExit().value_or(-1), 0);
}

TEST(ProviderE2E, S3ObjectsArriveByteIdenticalWithClassAndAcl) {
  CopyAll({"s3-store", 6, "MIGRATE_FROM_S3_TO_VEX", {"--region", "ap-east-1"}, "ap-east-1", "GLACIER", false});
}

TEST(ProviderE2E, Ks3ObjectsArriveByteIdenticalWithClassAndAcl) {
  CopyAll({"ks3-store", 7, "MIGRATE_FROM_KS3_TO_VEX", {}, "", "ARCHIVE", true});
}

TEST(ProviderE2E, KodoObjectsArriveByteIdenticalWithClass) {
  CopyAll({"kodo-store", 4, "MIGRATE_FROM_KODO_TO_VEX", {}, "", "", false, false, true});
}

TEST(ProviderE2E, CosObjectsArriveByteIdenticalWithClassAndAcl) {
  // An IP endpoint names no bucket: the stand-in serves srcb there.
  CopyAll({"cos-store", 1, "MIGRATE_FROM_COS_TO_VEX", {"--bucket", "srcb"}, "", "ARCHIVE", false});
}

TEST(ProviderE2E, OssObjectsArriveByteIdenticalWithClassAclAndARestore) {
  Provider p{"oss-store", 2, "MIGRATE_FROM_OSS_TO_VEX", {"--restore-seconds", "2"}, "", "Archive", false};
  p.standardClass = "Standard";
  p.iaClass = "IA";
  p.restores = true;
  CopyAll(p);
}

TEST(ProviderE2E, ObsObjectsArriveByteIdenticalWithClass) {
  Provider p{"obs-store", 3, "MIGRATE_FROM_OBS_TO_VEX", {}, "", "COLD", false};
  p.hasAcl = false;
  p.iaClass = "WARM";
  CopyAll(p);
}

}  // namespace
}  // namespace tidemark::e2e
