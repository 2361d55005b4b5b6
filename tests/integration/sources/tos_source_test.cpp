// The TOS source (type 10) against the tos-store stand-in, which checks every TOS4-HMAC-SHA256
// signature itself: head and content headers, the storage-class table, the restore flow of an
// archived object (one restore, resends, then COLD), an expired copy, the JSON ACL both ways
// and virtual-host addressing.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/http_client.h"
#include "net/safe_client.h"
#include "sources/data_source.h"
#include "sources/tos_data_source.h"
#include "support/provider_store_process.h"
#include "util/crypto.h"
#include "util/http_date.h"

namespace tidemark::sources {
namespace tos_source_test {

using nlohmann::json;

// As with the S3 objects, both texts report a finished restore and differ only in when the copy
// expires.
const char* kFuture = "ongoing-request=\"false\", expiry-date=\"Fri, 23 Dec 2039 00:00:00 GMT\"";
const char* kPast = "ongoing-request=\"false\", expiry-date=\"Fri, 21 Dec 2012 00:00:00 GMT\"";
// Given to the store at start and to every task by Task(), so that both sides compute the same
// signature.
const char* kSecret = "tos/sk+secret";

// Neighbouring 256-byte blocks differ by one, which exposes a range taken from the wrong block:
// with seed 1, byte 1000 is 194 while byte 744 is 193.
std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
  return s;
}

// The restore requests the stand-in has seen, by "bucket/key".
json Restores(const testsupport::ProviderStoreProcess& store) {
  net::HttpClient client;
  std::string body;
  net::HttpRequest req;
  req.url = store.url() + "/_devstack/restores";
  auto resp = client.DoAndRead(req, &body);
  if (!resp.ok()) return json::object();
  return json::parse(body, nullptr, false);
}

// All tests share one store, and a restore changes an object for good as far as the suite is
// concerned. "frozen" and "frozen2" are therefore each used by a single test; a second test on
// either key would make the restore counts depend on the order of the tests.
class TosSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string data = Bytes(3000, 1);
    // The disposition, the metadata value and the MD5 are seeded in their encoded wire form
    // (percent-encoding and hex), so the tests can see the client decode or convert them. "fr"
    // deliberately carries an expired restore text, and "classless" has no class at all.
    json objects = json::array({
        {{"bucket", "tsrc"}, {"key", "dir/a b+é.bin"}, {"contentBase64", util::Base64Encode(data)},
         {"storageClass", "STANDARD"}, {"contentType", "application/x-test"}, {"cacheControl", "max-age=60"},
         {"contentDisposition", "attachment; filename=%E6%96%87.txt"}, {"contentMd5", util::HexEncode(util::Md5(data))},
         {"lastModified", 1700000000}, {"meta", {{"owner", "me%20too"}}}},
        {{"bucket", "tsrc"}, {"key", "pub.txt"}, {"content", "p"}, {"storageClass", "STANDARD"}, {"acl", "public-read"}},
        {{"bucket", "tsrc"}, {"key", "pubrw.txt"}, {"content", "w"}, {"storageClass", "STANDARD"}, {"acl", "public-read-write"}},
        {{"bucket", "tsrc"}, {"key", "priv.txt"}, {"content", "q"}, {"storageClass", "STANDARD"}},
        {{"bucket", "tsrc"}, {"key", "ia"}, {"content", "i"}, {"storageClass", "IA"}},
        {{"bucket", "tsrc"}, {"key", "fr"}, {"content", "f"}, {"storageClass", "ARCHIVE_FR"}, {"restore", kPast}},
        {{"bucket", "tsrc"}, {"key", "thawed"}, {"content", "t"}, {"storageClass", "ARCHIVE"}, {"restore", kFuture}},
        {{"bucket", "tsrc"}, {"key", "expired"}, {"content", "e"}, {"storageClass", "ARCHIVE"}, {"restore", kPast}},
        {{"bucket", "tsrc"}, {"key", "frozen"}, {"content", "frozen bytes"}, {"storageClass", "ARCHIVE"}},
        {{"bucket", "tsrc"}, {"key", "frozen2"}, {"content", "f2"}, {"storageClass", "ARCHIVE"}},
        {{"bucket", "tsrc"}, {"key", "coldest"}, {"content", "c"}, {"storageClass", "COLD_ARCHIVE"}},
        {{"bucket", "tsrc"}, {"key", "classless"}, {"content", "n"}},
    });
    std::string err;
    // A restore takes two seconds here, long enough to observe the running state and short enough
    // to wait for. The fault answers one restore POST for "frozen2" with 503; later ones go
    // through.
    store_ = testsupport::ProviderStoreProcess::Start("tos-store", "tosak", kSecret, objects,
                                                      {"--region", "cn-north-1", "--domain", "tos.test", "--restore-seconds", "2", "--fault",
                                                       "mode=503,count=1,method=POST,param=restore,path=/tsrc/frozen2"},
                                                      &err)
                 .release();
    ASSERT_NE(store_, nullptr) << err;
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }

  // DstACL stays unset, so a test that wants the ACL has to set it. TASKCLASS matches no seeded
  // object and so marks values that come from the task.
  dispatch::TaskInfo Task(const std::string& key) const {
    dispatch::TaskInfo t;
    t.SrcType = 10;
    t.SrcAk = "tosak";
    t.SrcSk = kSecret;
    t.SrcRegion = "cn-north-1";
    t.SrcEndpoint = store_->url();
    t.SrcBucketName = "tsrc";
    t.SrcObjectName = key;
    t.SrcStorageClass = "TASKCLASS";
    return t;
  }
  static testsupport::ProviderStoreProcess* store_;
};
testsupport::ProviderStoreProcess* TosSourceTest::store_ = nullptr;

TEST_F(TosSourceTest, HeadFillsTheArgumentsAndReadsAreByteExact) {
  const std::string data = Bytes(3000, 1);
  auto task = Task("dir/a b+é.bin");
  auto src = newDataSource(task, 3);
  ASSERT_TRUE(src.ok()) << src.error().text;
  auto [cls, args] = (*src)->getMeta();
  // Unlike the S3 source, this one passes the task's class through as the first value; the class
  // found by the head is in the arguments.
  EXPECT_EQ(cls, "TASKCLASS");
  EXPECT_EQ(args->StorageClass, "STANDARD");
  EXPECT_EQ(args->ContentLength, 3000);
  EXPECT_EQ(args->ContentType, "application/x-test");
  EXPECT_EQ(args->CacheControl, "max-age=60");
  // The percent-encoded UTF-8 bytes E6 96 87 are decoded to the one character they stand for.
  EXPECT_EQ(args->ContentDisposition, "attachment; filename=文.txt");
  EXPECT_EQ(args->ContentMD5, util::Base64Encode(util::Md5(data)));  // hex converted
  EXPECT_EQ(args->CannedAcl, "");
  EXPECT_EQ((*src)->getLastModified(), util::FormatGMT(1700000000));
  auto whole = (*src)->getBodyStream(VexUploadInfo{"", 0, 0, 0, 3000});
  ASSERT_TRUE(whole.ok()) << whole.error().text;
  EXPECT_EQ(net::ReadAll(*whole->stream).value_or(""), data);
  auto part = (*src)->getBodyStream(VexUploadInfo{"u", 2, 1000, 2499, 1500});
  ASSERT_TRUE(part.ok()) << part.error().text;
  EXPECT_EQ(net::ReadAll(*part->stream).value_or(""), data.substr(1000, 1500));
  auto wrong = (*src)->getBodyStream(VexUploadInfo{"", 0, 0, 0, 2999});
  ASSERT_FALSE(wrong.ok());
  // The message has two numbers, the announced size first and the expected one second; the S3
  // source's message has three.
  EXPECT_EQ(wrong.error().text, "get body stream size: 3000 not match the actual content length: 2999");
}

TEST_F(TosSourceTest, StorageClassesOnTheWire) {
  struct Case {
    const char* key;
    const char* want;  // class, or the error text
    bool ok;
  } cases[] = {
      {"priv.txt", "STANDARD", true},
      {"ia", "STANDARD_IA", true},
      {"fr", "COLD", true},  // its restore text is not looked at
      {"thawed", "COLD", true},
      {"expired", "", true},  // built without a class
      {"coldest", "source storage class: COLD_ARCHIVE not support", false},
      {"classless", "source storage class:  not support", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto task = Task(c.key);
    auto src = newDataSource(task, 1);
    ASSERT_EQ(src.ok(), c.ok) << (src.ok() ? "" : src.error().text);
    // The want column holds a class or an error text depending on ok, and the conditional calls
    // getMeta() or error() only on the result that has it. For "classless" the error keeps two
    // spaces around the empty class; the task's class is not put in its place.
    EXPECT_EQ(c.ok ? (*src)->getMeta().second->StorageClass : src.error().text, c.want);
  }
  // The expired copy is left to the reads, which the store refuses.
  auto task = Task("expired");
  auto src = newDataSource(task, 1);
  ASSERT_TRUE(src.ok());
  // Building the source for an expired copy succeeds with an empty class, so the refusal first
  // appears when the body is asked for.
  auto body = (*src)->getBodyStream(VexUploadInfo{"", 0, 0, 0, 1});
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().text.rfind("get source object body error: InvalidObjectState: ", 0), 0u) << body.error().text;
  // An expired copy is not restored again, neither by building the source nor by the refused read.
  EXPECT_EQ(Restores(*store_).count("tsrc/expired"), 0u);
}

TEST_F(TosSourceTest, ArchivedObjectIsRestoredOnceThenMigratedAsCold) {
  auto task = Task("frozen");
  // The first visit sends the restore request and then ends in an error whose text asks for a
  // resend; the number in it is the second argument of newDataSource.
  auto first = newDataSource(task, 5);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text, "[logid:5] tos restore task, resend to task service");
  EXPECT_EQ(Restores(*store_).value("tsrc/frozen", 0), 1);
  // While the restore runs, visits resend without asking again.
  auto second = newDataSource(task, 6);
  // This visit has to fall within the two seconds the restore takes. The store then reports it as
  // running, and the count below stays at 1.
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, "[logid:6] tos restore task, resend to task service");
  EXPECT_EQ(Restores(*store_).value("tsrc/frozen", 0), 1);
  // The stand-in finishes the restore after its configured time; a later visit migrates.
  Result<DataSourcePtr> later = Error("not yet");
  // Up to 200 rounds of 100 ms allow at least 20 seconds, ten times the configured restore time,
  // and the loop ends at the first success.
  for (int i = 0; i < 200 && !later.ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    later = newDataSource(task, 7);
    if (!later.ok()) {
      // While waiting, only the resend message is acceptable; any other error ends the test at
      // once instead of being retried until the rounds run out.
      ASSERT_EQ(later.error().text, "[logid:7] tos restore task, resend to task service");
    }
  }
  ASSERT_TRUE(later.ok()) << later.error().text;
  EXPECT_EQ((*later)->getMeta().second->StorageClass, "COLD");
  auto body = (*later)->getBodyStream(VexUploadInfo{"", 0, 0, 0, 12});
  ASSERT_TRUE(body.ok()) << body.error().text;
  EXPECT_EQ(net::ReadAll(*body->stream).value_or(""), "frozen bytes");
  // Checked last so that it covers every visit of the loop: none of them asked for a second
  // restore.
  EXPECT_EQ(Restores(*store_).value("tsrc/frozen", 0), 1);
}

TEST_F(TosSourceTest, AFailedRestoreRequestIsAnErrorNotAResend) {
  auto task = Task("frozen2");
  // The injected 503 hits the restore request of this visit. Its error has to reach the caller as
  // it is, because a resend message would claim that a restore is under way.
  auto first = newDataSource(task, 8);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text.rfind("ServiceUnavailable: injected fault, status code: 503, request id: ", 0), 0u)
      << first.error().text;
  EXPECT_EQ(first.error().text.find("resend to task service"), std::string::npos);
  // The fault is used up, so this visit's restore is accepted and the usual resend message
  // appears. The count of 1 below shows that the store counts the accepted request and not the one
  // answered with 503.
  auto second = newDataSource(task, 9);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, "[logid:9] tos restore task, resend to task service");
  EXPECT_EQ(Restores(*store_).value("tsrc/frozen2", 0), 1);
}

TEST_F(TosSourceTest, AclBothWays) {
  struct Case {
    const char* key;
    const char* dstAcl;
    const char* want;
  } cases[] = {
      {"pub.txt", "SAME_AS_SOURCE", "public-read"},  // the AllUsers READ grant
      {"pubrw.txt", "SAME_AS_SOURCE", "public-read"},
      {"priv.txt", "SAME_AS_SOURCE", "private"},
      {"pub.txt", "PRIVATE", ""},
      {"pub.txt", "same_as_source", ""},
  };
  // An object that is also publicly writable still yields only "public-read", so write access is
  // not carried over. A DstACL other than the exact SAME_AS_SOURCE leaves CannedAcl empty, even
  // for a public object.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.dstAcl);
    auto task = Task(c.key);
    task.DstACL = c.dstAcl;
    auto src = newDataSource(task, 1);
    ASSERT_TRUE(src.ok()) << src.error().text;
    EXPECT_EQ((*src)->getMeta().second->CannedAcl, c.want);
  }
}

TEST_F(TosSourceTest, RefusalsKeepSecretsOut) {
  auto task = Task("priv.txt");
  task.SrcSk = "not-the-secret";
  auto src = newDataSource(task, 1);
  ASSERT_FALSE(src.ok());
  // A HEAD refusal has no body: the status line names it.
  EXPECT_EQ(src.error().text.rfind("Forbidden: Forbidden, status code: 403, request id: ", 0), 0u) << src.error().text;
  // The secret the task signed with must not be repeated in the message.
  EXPECT_EQ(src.error().text.find("not-the-secret"), std::string::npos);

  auto missing = Task("nope");
  auto gone = newDataSource(missing, 1);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text.rfind("NotFound: Not Found, status code: 404", 0), 0u) << gone.error().text;

  auto badBucket = Task("priv.txt");
  badBucket.SrcBucketName = "Bad_Bucket";
  auto refused = newDataSource(badBucket, 1);
  ASSERT_FALSE(refused.ok());
  // The whole text is compared: it has no status code or request id, unlike the store's own
  // refusals in this test.
  EXPECT_EQ(refused.error().text, "invalid bucket name: \"Bad_Bucket\"");

  auto region = Task("priv.txt");
  // The signature is made for a region the store does not serve, which it reports as 400 and not
  // as the 403 of a wrong secret.
  region.SrcRegion = "cn-shanghai";
  auto wrongRegion = newDataSource(region, 1);
  ASSERT_FALSE(wrongRegion.ok());
  EXPECT_NE(wrongRegion.error().text.find("status code: 400"), std::string::npos) << wrongRegion.error().text;
}

TEST_F(TosSourceTest, VirtualHostAddressingAndJsonErrors) {
  net::Resolver resolver = [](const std::string& host) -> Result<std::vector<std::string>> {
    // Only the test domain and names below it lead to the local store; any other lookup fails, so
    // a wrongly built host cannot leave the machine.
    if (host == "tos.test" || host.ends_with(".tos.test")) return std::vector<std::string>{"127.0.0.1"};
    return Error("lookup " + host + ": no such host");
  };
  auto transport = std::make_shared<net::Transport>(net::HttpClientOptions{}, net::PlainDial(), resolver);
  auto session = std::make_shared<providers::tos::TosSession>(
      providers::tos::TosSession{"tosak", kSecret, "cn-north-1", transport, nullptr});
  auto client = providers::tos::TosClient::New(session, "http://tos.test:" + std::to_string(store_->port()));
  ASSERT_TRUE(client.ok());
  // Checks the address without sending anything: the bucket is the first host label and is absent
  // from the path.
  EXPECT_EQ((*client)->BuildRequest("HEAD", "tsrc", "priv.txt", {}, {}).url,
            "http://tsrc.tos.test:" + std::to_string(store_->port()) + "/priv.txt");
  auto head = (*client)->HeadObject("tsrc", "dir/a b+é.bin");
  ASSERT_TRUE(head.ok()) << head.error().text;
  EXPECT_EQ(head->ContentLength.value_or(-1), 3000);
  // Seeded as "me%20too", so the client has decoded the metadata value.
  EXPECT_EQ(head->Metadata["owner"], "me too");
  auto acl = (*client)->GetObjectAcl("tsrc", "pub.txt");
  ASSERT_TRUE(acl.ok()) << acl.error().text;
  EXPECT_EQ(tosCannedAcl(acl->Grants), "public-read");
  // A GET error carries the JSON document's code and message.
  auto get = (*client)->GetObject("tsrc", "nope", "");
  ASSERT_FALSE(get.ok());
  // A GET reply can carry an error document, which gives the specific NoSuchKey; the HEAD of a
  // missing key above has only its status line to go by and gives NotFound.
  EXPECT_EQ(get.error().text.rfind("NoSuchKey: The specified key does not exist., status code: 404, request id: ", 0), 0u)
      << get.error().text;
  // A restore of an object that is not archived is refused by the store.
  Status st = (*client)->RestoreObject("tsrc", "priv.txt");
  // "priv.txt" is STANDARD, so there is nothing to restore.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text.rfind("InvalidObjectState: ", 0), 0u) << st.error().text;
}

}  // namespace tos_source_test
}  // namespace tidemark::sources
