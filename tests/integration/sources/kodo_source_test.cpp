// The Kodo source (type 4) against the kodo-store stand-in, which verifies the private
// download URL's token and deadline and the management token of stat: sizes and file types,
// the bytes=0-0 probe, ranged reads, refusals, and no token in any error text.
#include <gtest/gtest.h>

#include "net/safe_client.h"
#include "sources/data_source.h"
#include "sources/kodo_data_source.h"
#include "support/provider_store_process.h"

namespace tidemark::sources {
namespace {

using nlohmann::json;

// The store is started for each test and not once for the suite, because one test stops it midway.
// The source settings are process-wide and are put back in TearDown.
class KodoSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each object stands for one case: no type (standard), type 2 (cold), type 4 (refused), one
    // that answers a range with the whole content, and one in a bucket that the download domain
    // does not serve.
    json objects = json::array({
        {{"bucket", "qb"}, {"key", "dir/a b+c.txt"}, {"content", "0123456789"}, {"contentMd5", "781e5e245d69b566979b86e28d23f2c7"}},
        {{"bucket", "qb"}, {"key", "cold.bin"}, {"content", "cc"}, {"type", 2}},
        {{"bucket", "qb"}, {"key", "ir.bin"}, {"content", "ii"}, {"type", 4}},
        {{"bucket", "qb"}, {"key", "whole"}, {"content", "abcdefghij"}, {"ignoreRange", true}},
        {{"bucket", "other"}, {"key", "only-there"}, {"content", "x"}},
    });
    std::string err;
    store_ = testsupport::ProviderStoreProcess::Start("kodo-store", "QAK", "QSK-secret", objects, {"--bucket", "qb"}, &err);
    // Must come before the first use of store_. A fatal failure in SetUp also makes the framework
    // skip the test body.
    ASSERT_NE(store_, nullptr) << err;
    url_ = store_->url();
    saved_ = CurrentSourceSettings();
    // Copies the current settings and changes just the client and the management host, so other
    // values stay as they were.
    SourceSettings s = saved_;
    s.SafeHTTPClient = std::make_shared<net::SafeClient>();
    s.SafeHTTPClient->mode = net::ModeOff;
    // Stat requests go to the same process that serves the downloads, so both see the same objects
    // and the same keys.
    s.KodoManagementHost = url_;
    SetSourceSettings(s);
  }
  void TearDown() override { SetSourceSettings(saved_); }

  // domainSuffix is appended to the endpoint as it is, which lets a test give a domain that ends
  // in slashes.
  dispatch::TaskInfo Task(const std::string& key, const std::string& domainSuffix = "") const {
    dispatch::TaskInfo t;
    t.SrcType = 4;
    t.SrcAk = "QAK";
    t.SrcSk = "QSK-secret";
    t.SrcEndpoint = url_ + domainSuffix;
    t.SrcBucketName = "qb";
    t.SrcObjectName = key;
    return t;
  }

  std::unique_ptr<testsupport::ProviderStoreProcess> store_;
  std::string url_;
  SourceSettings saved_;
};

TEST_F(KodoSourceTest, StatSizesAndClassesAndReadsAreExact) {
  // The endpoint ends in "//" and the key contains a blank and a plus. The reads below succeed
  // only if the download URL is joined and escaped correctly.
  auto task = Task("dir/a b+c.txt", "//");
  auto src = newDataSource(task, 5);
  ASSERT_TRUE(src.ok()) << src.error().text;
  auto [cls, args] = (*src)->getMeta();
  // The first value is the store's file type as text, while StorageClass holds the name it is
  // mapped to.
  EXPECT_EQ(cls, "0");
  EXPECT_EQ(args->StorageClass, "STANDARD");
  EXPECT_EQ(args->ContentLength, 10);
  EXPECT_EQ(args->ContentMD5, "eB5eJF1ptWaXm4bijSPyxw==");  // the hex header, converted
  EXPECT_FALSE((*src)->getLastModified().empty());
  // An empty upload id with zero offsets asks for the whole object; the last number is the length
  // it must have.
  auto whole = (*src)->getBodyStream(VexUploadInfo{"", 0, 0, 0, 10});
  ASSERT_TRUE(whole.ok()) << whole.error().text;
  EXPECT_EQ(net::ReadAll(*whole->stream).value_or(""), "0123456789");
  // Offsets 3 to 6 inclusive are 4 bytes, "3456" out of "0123456789".
  auto part = (*src)->getBodyStream(VexUploadInfo{"u", 1, 3, 6, 4});
  ASSERT_TRUE(part.ok()) << part.error().text;
  EXPECT_EQ(net::ReadAll(*part->stream).value_or(""), "3456");

  auto cold = Task("cold.bin");
  auto coldSrc = newDataSource(cold, 5);
  ASSERT_TRUE(coldSrc.ok()) << coldSrc.error().text;
  EXPECT_EQ((*coldSrc)->getMeta().second->StorageClass, "COLD");
  auto ir = Task("ir.bin");
  auto irSrc = newDataSource(ir, 5);
  // The class is refused while the source is being created, so no body is ever requested for such
  // an object.
  ASSERT_FALSE(irSrc.ok());
  EXPECT_EQ(irSrc.error().text, "source storage class: 4 not support");
}

TEST_F(KodoSourceTest, RefusalsAndSizeChecksNeverShowTheToken) {
  struct Case {
    dispatch::TaskInfo task;
    std::string want;
  };
  // The tasks differ in one point each: an unknown key, a wrong secret, and a key that exists only
  // in the other bucket. Both key problems must end in the same "not exits" text.
  auto missing = Task("nope");
  auto badKey = Task("dir/a b+c.txt");
  badKey.SrcSk = "wrong-secret";
  auto elsewhere = Task("only-there");  // downloadable nowhere: the domain plays bucket qb
  std::vector<Case> cases = {
      {missing, "source object: nope not exits"},
      {elsewhere, "source object: only-there not exits"},
  };
  for (auto& c : cases) {
    auto src = newDataSource(c.task, 1);
    ASSERT_FALSE(src.ok());
    EXPECT_EQ(src.error().text, c.want);
  }
  // A wrong secret: the probe is refused (401) and stat decides.
  auto refused = newDataSource(badKey, 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "stat: bad token, status code: 401");

  // A range answered with the whole object fails the size check.
  auto whole = Task("whole");
  auto src = newDataSource(whole, 1);
  // Creation succeeds although this object ignores ranges, so the mismatch shows only when a part
  // is read.
  ASSERT_TRUE(src.ok()) << src.error().text;
  auto body = (*src)->getBodyStream(VexUploadInfo{"u", 1, 0, 3, 4});
  ASSERT_FALSE(body.ok());
  // 4 bytes were asked for and 10 are sent. The count is 5, one more than wanted, and not the full
  // size.
  EXPECT_EQ(body.error().text, "get body stream size: 5 not match the actual content length: 4");

  // A dead store: the send error shows the URL without its deadline and token.
  auto task = Task("dir/a b+c.txt");
  // Created while the store still runs, so the failure below belongs to the body request and not
  // to the inspection.
  auto live = newDataSource(task, 1);
  ASSERT_TRUE(live.ok()) << live.error().text;
  const std::string url = url_;
  store_.reset();
  auto failed = (*live)->getBodyStream(VexUploadInfo{"", 0, 0, 0, 10});
  ASSERT_FALSE(failed.ok());
  // The blank is escaped as %20, while the plus and the slash stay as they are. Only the start is
  // compared, because the rest is the transport's own message.
  EXPECT_EQ(failed.error().text.rfind("http GET privateAccessURL: " + url + "/dir/a%20b+c.txt error: ", 0), 0u)
      << failed.error().text;
  EXPECT_EQ(failed.error().text.find("token"), std::string::npos) << failed.error().text;
  EXPECT_EQ(failed.error().text.find("e="), std::string::npos) << failed.error().text;
  auto again = Task("dir/a b+c.txt");
  // The inspection step has its own error path, so it is checked for the token too, and for the
  // beginning of the secret.
  auto none = newDataSource(again, 1);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text.find("token"), std::string::npos) << none.error().text;
  EXPECT_EQ(none.error().text.find("QSK"), std::string::npos) << none.error().text;
}

}  // namespace
}  // namespace tidemark::sources
