// The two listing operations of the VEX client (uploads in progress, parts of an upload)
// against the local VEX store: signed like every request, pages followed to the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "kvo/vex_client.h"
#include "support/vex_store_process.h"
#include "util/time_format.h"

namespace tidemark::kvo::vex {
namespace {

using testsupport::VexStoreProcess;

// Creates multipart uploads in a local store and checks that the client lists them, and their
// parts, completely and in order. SetUp starts a store process and a client for each test, and
// Initiate() opens uploads whose ids the tests keep as the expected result. Single pages are
// requested with explicit markers and limits, then the ListAll calls have to join the pages by
// themselves. The last test turns to refusals, separating answers of the store from errors the
// client raises before sending.
class VexListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    store_ = VexStoreProcess::Start({}, &err);
    ASSERT_TRUE(store_) << err;
    client_ = MakeClient(store_->secretKey());
  }

  // The secret is a parameter so that a test can sign wrongly on purpose. The empty sleeper makes
  // retries run without waiting.
  std::shared_ptr<Client> MakeClient(const std::string& sk) {
    VexClientConfiguration c;
    c.Ak = store_->accessKey();
    c.Sk = sk;
    c.Endpoint = store_->endpoint();
    auto client = NewClientWithConfig(c);
    EXPECT_TRUE(client.ok());
    (*client)->Core().SetSleeper([](std::chrono::milliseconds) {});
    return *client;
  }

  // Returns "" after a failure, because a gtest ASSERT cannot be used in a function that returns a
  // value.
  std::string Initiate(const std::string& key, const std::string& storageClass = "") {
    InitiateMultipartUploadArgs args;
    args.StorageClass = storageClass;
    auto r = client_->InitiateMultipartUpload("bkt", key, "", &args);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? r->UploadId : "";
  }

  // Declared before client_, so the client is destroyed while the store still exists.
  std::unique_ptr<VexStoreProcess> store_;
  std::shared_ptr<Client> client_;
};

TEST_F(VexListingTest, UploadPagesEndBetweenKeysAndAreFollowedToTheEnd) {
  // The times before and after the calls bracket the Initiated values checked below. Both bounds
  // are inclusive, as the clock counts whole seconds.
  const int64_t before = util::NowUTCSeconds();
  std::map<std::string, std::string> keyOf;  // upload id -> key
  // a/1 is opened twice, which is why the map is keyed by upload id. "b/1" and "a" do not start
  // with "a/", so the paged listing sees four uploads and the full one six.
  for (const char* key : {"a/1", "a/1", "a/2", "a/3", "b/1", "a"}) keyOf[Initiate(key, "STANDARD_IA")] = key;
  const int64_t after = util::NowUTCSeconds();
  // A completed upload is no longer listed.
  const std::string done = Initiate("a/done");
  ASSERT_TRUE(client_->UploadPart("bkt", "a/done", done, 1, *NewBodyFromString("x"), nullptr).ok());
  // The ETag needed for completion is taken from the listing, not from the upload's own result.
  auto parts = client_->ListAllParts("bkt", "a/done", done);
  ASSERT_TRUE(parts.ok()) << parts.error().text();
  CompleteMultipartUploadArgs cargs;
  cargs.Parts = {{1, parts->Parts.at(0).ETag}};
  ASSERT_TRUE(client_->CompleteMultipartUploadFromStruct("bkt", "a/done", done, cargs).ok());

  // keyMarker is exclusive: a page starts with the first key after it. It names a key and not an
  // upload, so a page that ended between the two uploads of a/1 would lose the second one.
  // nextKeyMarker is the last key of a truncated page and empty on the final one.
  struct Page {
    int maxUploads;
    std::string keyMarker;
    std::vector<std::string> keys;
    bool truncated;
    std::string nextKeyMarker;
  } pages[] = {
      // Two uploads of a/1 fill the page; a/2 starts the next one.
      {2, "", {"a/1", "a/1"}, true, "a/1"},
      {2, "a/1", {"a/2", "a/3"}, false, ""},
      // Three would cut nothing: a/2 is the last key of the page.
      {3, "", {"a/1", "a/1", "a/2"}, true, "a/2"},
      {1000, "", {"a/1", "a/1", "a/2", "a/3"}, false, ""},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.maxUploads);
    SCOPED_TRACE(p.keyMarker);
    ListMultipartUploadsArgs args;
    args.Prefix = "a/";
    args.KeyMarker = p.keyMarker;
    args.MaxUploads = p.maxUploads;
    auto r = client_->ListMultipartUploads("bkt", &args);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Kept as a vector, so order and repeated keys are compared too.
    std::vector<std::string> keys;
    for (const auto& u : r->Uploads) keys.push_back(u.Key);
    EXPECT_EQ(keys, p.keys);
    EXPECT_EQ(r->IsTruncated, p.truncated);
    EXPECT_EQ(r->NextKeyMarker, p.nextKeyMarker);
    // From here on the reply must echo the request's own parameters.
    EXPECT_EQ(r->Bucket, "bkt");
    EXPECT_EQ(r->Prefix, "a/");
    EXPECT_EQ(r->KeyMarker, p.keyMarker);
    EXPECT_EQ(r->MaxUploads, p.maxUploads);
  }

  auto all = client_->ListAllMultipartUploads("bkt", "");
  ASSERT_TRUE(all.ok()) << all.error().text();
  ASSERT_EQ(all->size(), keyOf.size());
  for (const auto& u : *all) {
    SCOPED_TRACE(u.UploadId);
    // The completed upload's id is not in keyOf, so it would fail here if it were still listed.
    ASSERT_TRUE(keyOf.count(u.UploadId));
    EXPECT_EQ(u.Key, keyOf[u.UploadId]);
    EXPECT_EQ(u.StorageClass, "STANDARD_IA");
    EXPECT_EQ(u.Owner.Id, store_->accessKey());
    auto t = util::ParseISO8601(u.Initiated);
    ASSERT_TRUE(t.ok()) << u.Initiated;
    EXPECT_GE(*t, before);
    EXPECT_LE(*t, after);
  }
}

TEST_F(VexListingTest, ManyUploadsAreListedAcrossPages) {
  // More keys than one page of 1000 holds: the client follows the key marker.
  std::set<std::string> ids;
  // Starting at 10000 gives names of equal length, so text order equals numeric order. 1005
  // uploads need a full page of 1000 and a second one of 5.
  for (int i = 0; i < 1005; ++i) ids.insert(Initiate("k/" + std::to_string(10000 + i)));
  auto all = client_->ListAllMultipartUploads("bkt", "k/");
  ASSERT_TRUE(all.ok()) << all.error().text();
  std::set<std::string> listed;
  for (const auto& u : *all) listed.insert(u.UploadId);
  EXPECT_EQ(listed, ids);
  // The set hides repeats, so the sizes are compared as well to catch an upload listed on both
  // pages.
  EXPECT_EQ(all->size(), ids.size());
}

TEST_F(VexListingTest, PartsArePagedAscendingWithSizesAndETags) {
  const std::string id = Initiate("big.bin", "COLD");
  std::map<int, std::string> etags;
  // The map sorts its keys, so the parts go up as 1 to 5 whatever the order written here.
  std::map<int, int64_t> sizes = {{3, 300}, {1, 100}, {5, 5}, {2, 200}, {4, 400}};
  for (const auto& [n, size] : sizes) {
    // The fill character depends on the part number, which gives the parts different content and
    // so different ETags.
    auto e = client_->UploadPart("bkt", "big.bin", id, n, *NewBodyFromString(std::string(size, 'a' + n)), nullptr);
    ASSERT_TRUE(e.ok()) << e.error().text();
    etags[n] = *e;
  }
  // A part sent again replaces the earlier one.
  auto again = client_->UploadPart("bkt", "big.bin", id, 2, *NewBodyFromString(std::string(222, 'z')), nullptr);
  ASSERT_TRUE(again.ok());
  // The listing must now show the second body of part 2, with its new ETag and 222 bytes.
  etags[2] = *again;
  sizes[2] = 222;

  // The marker is exclusive here too: marker 2 with a limit of 2 gives parts 3 and 4 and next
  // marker 4. The last page holds just part 5 and reports 0 as its next marker.
  struct Page {
    int marker, maxParts;
    std::vector<int> numbers;
    bool truncated;
    int next;
  } pages[] = {{0, 2, {1, 2}, true, 2}, {2, 2, {3, 4}, true, 4}, {4, 2, {5}, false, 0}, {0, 1000, {1, 2, 3, 4, 5}, false, 0}};
  for (const auto& p : pages) {
    SCOPED_TRACE(p.marker);
    ListPartsArgs args;
    args.PartNumberMarker = p.marker;
    args.MaxParts = p.maxParts;
    auto r = client_->ListParts("bkt", "big.bin", id, &args);
    ASSERT_TRUE(r.ok()) << r.error().text();
    std::vector<int> numbers;
    for (const auto& part : r->Parts) numbers.push_back(part.PartNumber);
    EXPECT_EQ(numbers, p.numbers);
    EXPECT_EQ(r->IsTruncated, p.truncated);
    EXPECT_EQ(r->NextPartNumberMarker, p.next);
    EXPECT_EQ(r->PartNumberMarker, p.marker);
    EXPECT_EQ(r->MaxParts, p.maxParts);
    EXPECT_EQ(r->UploadId, id);
    EXPECT_EQ(r->Key, "big.bin");
    EXPECT_EQ(r->StorageClass, "COLD");
  }

  auto all = client_->ListAllParts("bkt", "big.bin", id);
  ASSERT_TRUE(all.ok()) << all.error().text();
  ASSERT_EQ(all->Parts.size(), 5u);
  for (const auto& part : all->Parts) {
    SCOPED_TRACE(part.PartNumber);
    EXPECT_EQ(part.Size, sizes[part.PartNumber]);
    EXPECT_EQ(part.ETag, etags[part.PartNumber]);
    EXPECT_TRUE(util::ParseISO8601(part.LastModified).ok()) << part.LastModified;
  }
  EXPECT_TRUE(util::ParseISO8601(all->Initiated).ok()) << all->Initiated;
  // The listed ETags complete the upload.
  CompleteMultipartUploadArgs cargs;
  // The parts are passed on in listed order, which the pages above showed to be ascending.
  for (const auto& part : all->Parts) cargs.Parts.push_back({part.PartNumber, part.ETag});
  ASSERT_TRUE(client_->CompleteMultipartUploadFromStruct("bkt", "big.bin", id, cargs).ok());
  auto head = client_->GetObjectMeta("bkt", "big.bin");
  ASSERT_TRUE(head.ok());
  // The sum is 1027. It counts 222 for part 2, so the replaced body of 200 bytes is not in the
  // object.
  EXPECT_EQ(head->ContentLength, 100 + 222 + 300 + 400 + 5);
}

TEST_F(VexListingTest, ManyPartsAreListedAcrossPages) {
  const std::string id = Initiate("many.bin");
  // Each body is its part number as text, so part 7 has 1 byte and part 1003 has 4. Number,
  // position and size can then be checked against each other. The 1003 parts run 3 past a page of
  // 1000.
  for (int n = 1; n <= 1003; ++n) {
    ASSERT_TRUE(client_->UploadPart("bkt", "many.bin", id, n, *NewBodyFromString(std::to_string(n)), nullptr).ok());
  }
  auto all = client_->ListAllParts("bkt", "many.bin", id);
  ASSERT_TRUE(all.ok()) << all.error().text();
  ASSERT_EQ(all->Parts.size(), 1003u);
  for (size_t i = 0; i < all->Parts.size(); ++i) {
    EXPECT_EQ(all->Parts[i].PartNumber, static_cast<int>(i + 1));
    EXPECT_EQ(all->Parts[i].Size, static_cast<int64_t>(std::to_string(i + 1).size()));
  }
}

TEST_F(VexListingTest, RefusalsAndMissingUploads) {
  const std::string id = Initiate("x.bin");
  // A gone upload, one of another key, and a wrong signature are refused by the store.
  ASSERT_TRUE(client_->AbortMultipartUpload("bkt", "x.bin", id).ok());
  // The second case uses a live upload id, but one that belongs to x.bin, so the key has to be
  // checked along with the id. An empty code means that just the status is compared.
  struct Case {
    std::shared_ptr<Client> client;
    std::string key, uploadId;
    int status;
    std::string code;
  } cases[] = {{client_, "x.bin", id, 404, "NoSuchUpload"},
               {client_, "y.bin", Initiate("x.bin"), 404, "NoSuchUpload"},
               {client_, "x.bin", "not-an-upload-id", 404, "NoSuchUpload"},
               {MakeClient("wrong-secret"), "x.bin", id, 403, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.uploadId);
    auto r = c.client->ListAllParts("bkt", c.key, c.uploadId);
    ASSERT_FALSE(r.ok());
    // A service error shows that the store answered; a fault on the client's side would not count
    // as a refusal.
    ASSERT_TRUE(r.error().IsServiceError()) << r.error().text();
    EXPECT_EQ(r.error().StatusCode(), c.status);
    if (!c.code.empty()) {
      EXPECT_EQ(r.error().Code(), c.code);
    }
  }
  // These requests are signed, but with the wrong secret. The trailing underscore is there because
  // "unsigned" is a keyword.
  auto unsigned_ = MakeClient("wrong-secret")->ListAllMultipartUploads("bkt", "");
  ASSERT_FALSE(unsigned_.ok());
  EXPECT_EQ(unsigned_.error().StatusCode(), 403);
  // Bounds are checked before anything is sent.
  ListMultipartUploadsArgs big;
  // One above the largest page the client accepts.
  big.MaxUploads = 1001;
  auto r = client_->ListMultipartUploads("bkt", &big);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsClientError());
  ListPartsArgs bigParts;
  bigParts.MaxParts = 1001;
  // This upload was aborted above, so the store would have answered with a 404 service error. A
  // client error shows that the limit was checked first.
  auto p = client_->ListParts("bkt", "x.bin", id, &bigParts);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().IsClientError());
}

}  // namespace
}  // namespace tidemark::kvo::vex
