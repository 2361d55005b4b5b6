// vex-store driven by the real VEX client (src/kvo): what the migration sends, the store keeps
// and serves back; faults armed on the store show up as the client's retries.
#include <gtest/gtest.h>

#include "integration/vex_store/store_fixture.h"
#include "kvo/vex_client.h"

namespace tidemark::testsupport {
namespace {

using json = nlohmann::json;
namespace vex = kvo::vex;

// Pairs a real client with the store's own request log, so a test can compare what the client
// reported with what the store received.
class StoreClientTest : public StoreFixture {
 protected:
  // Yields null after a non-fatal failure, so callers check the pointer before using it.
  std::shared_ptr<vex::Client> NewClient(const std::string& ak = "AK1", const std::string& sk = "SK1") {
    vex::VexClientConfiguration cfg;
    cfg.Ak = ak;
    cfg.Sk = sk;
    cfg.Endpoint = Address();
    auto c = vex::NewClientWithConfig(cfg);
    EXPECT_TRUE(c.ok());
    return c.ok() ? c.value() : nullptr;
  }

  // The recorded attempts of one method and path.
  std::vector<json> Attempts(const std::string& method, const std::string& path) {
    // Keeps the log's order. The log also holds requests from before the call under test, so tests
    // that count attempts clear the statistics or use a fresh key.
    std::vector<json> out;
    json stats = Stats();
    for (const auto& r : stats["recent"]) {
      if (r["method"] == method && r["path"] == path) out.push_back(r);
    }
    return out;
  }

  // Consumes and closes the body, so it works once per result. A read error comes back as text and
  // shows up in the failed comparison.
  static std::string ReadBody(vex::GetObjectResult& r) {
    if (!r.Body) return "";
    auto all = kvo::ReadAll(*r.Body);
    (void)r.Body->Close();
    return all.ok() ? *all : "<read error: " + all.error().text + ">";
  }
};

TEST_F(StoreClientTest, PutHeadGetAclThroughTheClient) {
  auto client = NewClient();
  ASSERT_TRUE(client);
  vex::PutObjectArgs args;
  args.ContentType = "text/plain";
  args.CacheControl = "max-age=60";
  args.StorageClass = "STANDARD_IA";
  args.CannedAcl = "public-read";
  args.UserMeta = {{"origin", "client"}};
  // The space in the key makes path escaping part of the test: client and store must agree on it
  // for the signature and for the stored name.
  auto put = client->PutObjectFromString("bkt", "dir/a b.txt", "client body", &args);
  ASSERT_TRUE(put.ok()) << put.error().text();
  // For an object sent in one piece the ETag is the hex MD5 of its content.
  EXPECT_EQ(put->ETag, Md5Hex("client body"));

  auto meta = client->GetObjectMeta("bkt", "dir/a b.txt");
  ASSERT_TRUE(meta.ok()) << meta.error().text();
  EXPECT_EQ(meta->ContentLength, 11);
  EXPECT_EQ(meta->ContentType, "text/plain");
  EXPECT_EQ(meta->CacheControl, "max-age=60");
  EXPECT_EQ(meta->StorageClass, "STANDARD_IA");
  EXPECT_EQ(meta->ETag, Md5Hex("client body"));
  ASSERT_EQ(meta->UserMeta.size(), 1u);
  EXPECT_EQ(meta->UserMeta.begin()->second, "client");

  // Both ends of the range are inclusive: in "client body" offsets 2 to 5 are i, e, n, t, so four
  // of the 11 bytes come back.
  auto get = client->GetObject("bkt", "dir/a b.txt", {2, 5});
  ASSERT_TRUE(get.ok()) << get.error().text();
  EXPECT_EQ(ReadBody(*get), "ient");
  EXPECT_EQ(get->ContentRange, "bytes 2-5/11");

  auto acl = client->GetObjectAcl("bkt", "dir/a b.txt");
  ASSERT_TRUE(acl.ok()) << acl.error().text();
  // The canned "public-read" shows up as a second entry, which grants READ to everyone as "*".
  ASSERT_EQ(acl->AccessControlList.size(), 2u);
  EXPECT_EQ(acl->AccessControlList[1].Grantee.at(0).Id, "*");
  EXPECT_EQ(acl->AccessControlList[1].Permission, std::vector<std::string>{"READ"});

  auto missing = client->GetObjectMeta("bkt", "nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().StatusCode(), 404);
}

TEST_F(StoreClientTest, EmptyObjectThroughTheClient) {
  auto client = NewClient();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->PutObjectFromString("bkt", "folder/", "", nullptr).ok());
  auto meta = client->GetObjectMeta("bkt", "folder/");
  ASSERT_TRUE(meta.ok()) << meta.error().text();
  EXPECT_EQ(meta->ContentLength, 0);
  auto get = client->GetObject("bkt", "folder/");
  ASSERT_TRUE(get.ok()) << get.error().text();
  EXPECT_EQ(ReadBody(*get), "");
  std::string file = root_ + "/downloaded";
  // A download with no bytes must still create the file, so existence is checked apart from size.
  auto st = client->BasicGetObjectToFile("bkt", "folder/", file);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

TEST_F(StoreClientTest, MultipartThroughTheClient) {
  auto client = NewClient();
  ASSERT_TRUE(client);
  auto init = client->InitiateMultipartUpload("bkt", "big/object", "application/zip", nullptr);
  ASSERT_TRUE(init.ok()) << init.error().text();
  EXPECT_EQ(init->Key, "big/object");
  // Different sizes and letters make swapped, lost or repeated parts visible in the joined
  // content. The first part is 1048576 bytes, the second 300000.
  std::vector<std::string> parts = {std::string(1 << 20, 'p'), std::string(300000, 'q')};
  vex::CompleteMultipartUploadArgs done;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto body = kvo::NewBodyFromString(parts[i]);
    ASSERT_TRUE(body.ok());
    auto etag = client->UploadPart("bkt", "big/object", init->UploadId, static_cast<int>(i + 1), std::move(*body), nullptr);
    ASSERT_TRUE(etag.ok()) << etag.error().text();
    // Part numbers start at 1, so index 0 becomes part 1. Completion names each part by its number
    // and the ETag its upload returned.
    done.Parts.push_back({static_cast<int>(i + 1), *etag});
  }
  done.UserMeta = {{"kind", "multi"}};
  auto complete = client->CompleteMultipartUploadFromStruct("bkt", "big/object", init->UploadId, done);
  ASSERT_TRUE(complete.ok()) << complete.error().text();
  // A multipart ETag ends in a dash and the number of parts, here two.
  EXPECT_EQ(complete->ETag.substr(complete->ETag.size() - 2), "-2");
  auto get = client->GetObject("bkt", "big/object");
  ASSERT_TRUE(get.ok());
  // Compared inside EXPECT_TRUE, so a mismatch does not print more than a megabyte of text.
  EXPECT_TRUE(ReadBody(*get) == parts[0] + parts[1]);

  auto second = client->InitiateMultipartUpload("bkt", "abandoned", "", nullptr);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(client->AbortMultipartUpload("bkt", "abandoned", second->UploadId).ok());
  // The first abort removed the upload, so its id is unknown the second time.
  auto again = client->AbortMultipartUpload("bkt", "abandoned", second->UploadId);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Code(), "NoSuchUpload");
}

TEST_F(StoreClientTest, FaultsBecomeRetriesWithIdenticalBodies) {
  auto client = NewClient();
  ASSERT_TRUE(client);
  struct Case {
    const char* name;
    const char* rule;
    bool succeeds;
    // Requests the store must have logged for the key, the first try included.
    size_t attempts;
    int finalStatus;  // of the returned service error, when it fails
  };
  // The client gives up after four attempts. Three 503s leave the fourth to succeed, while four
  // use them all up and the last error is returned. Among 400 replies the code decides: Http400 is
  // tried again, InvalidArgument is not.
  std::vector<Case> cases = {
      {"three 503s, then success", "mode=503,count=3,method=PUT", true, 4, 0},
      {"four 503s: the last one is returned", "mode=503,count=4,method=PUT", false, 4, 503},
      {"one Http400 is retried", "mode=http400,count=1,method=PUT", true, 2, 0},
      {"a reset is retried", "mode=reset,count=1,method=PUT", true, 2, 0},
      {"another 400 is final", "mode=status,status=400,code=InvalidArgument,count=1,method=PUT", false, 1, 400},
      {"a 404 is final", "mode=status,status=404,count=1,method=PUT", false, 1, 404},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the log, so that recent holds this case's requests.
    ASSERT_EQ(Admin("DELETE", "/_devstack/stats").status, 200);
    ArmFaults(c.rule);
    // A new key per case keeps one case's attempts from being counted in another.
    std::string key = "retry-" + std::to_string(n++);
    std::string body = "retried body " + key;
    auto put = client->PutObjectFromString("bkt", key, body, nullptr);
    EXPECT_EQ(put.ok(), c.succeeds) << (put.ok() ? "" : put.error().text());
    if (!put.ok()) {
      EXPECT_EQ(put.error().StatusCode(), c.finalStatus);
    }
    auto attempts = Attempts("PUT", "/bkt/" + key);
    EXPECT_EQ(attempts.size(), c.attempts);
    // A retry has to send the body again from its start. Attempts that were answered with a fault
    // or reset are logged with their body hash too, so a short or empty resend would show here.
    for (const auto& a : attempts) EXPECT_EQ(a["bodyMd5"], Md5Hex(body));
  }
}

TEST_F(StoreClientTest, SessionCredentials) {
  auto client = NewClient("AK2", "SK2");
  ASSERT_TRUE(client);
  // Without its token the temporary key is refused.
  auto refused = client->PutObjectFromString("bkt", "s", "x", nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Code(), "InvalidSecurityToken");
  auto creds = kvo::NewSessionKvoCredentials("AK2", "SK2", "TOKEN2");
  ASSERT_TRUE(creds.ok());
  // Swaps the credentials on the live client, so the same PUT that was just refused now carries
  // the token.
  client->SetCredentials(*creds);
  auto put = client->PutObjectFromString("bkt", "s", "x", nullptr);
  EXPECT_TRUE(put.ok()) << put.error().text();
  // A wrong secret never gets through, and a 403 is not retried.
  ASSERT_EQ(Admin("DELETE", "/_devstack/stats").status, 200);
  // A separate client, so the session credentials set above play no part.
  auto wrong = NewClient("AK1", "not-the-secret");
  auto bad = wrong->PutObjectFromString("bkt", "w", "x", nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Code(), "SignatureDoesNotMatch");
  EXPECT_EQ(Attempts("PUT", "/bkt/w").size(), 1u);
}

TEST_F(StoreClientTest, VirtualHostAddressingReachesTheSameBucket) {
  // Path style: an IP endpoint. The same object then read back with a raw virtual-host request.
  auto client = NewClient();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->PutObjectFromString("bkt", "vh/obj", "vh", nullptr).ok());
  SignedRequest s;
  s.uri = "/vh/obj";
  // The bucket is the first label of the host name, so the URI carries the key alone.
  s.host = "bkt.bj.vexstore.com:" + std::to_string(store_->port());
  EXPECT_EQ(Do(s).body, "vh");
}

}  // namespace
}  // namespace tidemark::testsupport
