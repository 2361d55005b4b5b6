// The VEX source (types 8 and 14) against the local VEX store over real sockets.
#include <gtest/gtest.h>

#include <thread>

#include "kvo/vex_client.h"
#include "net/http_client.h"
#include "sources/data_source.h"
#include "sources/vex_clients.h"
#include "sources/vex_data_source.h"
#include "support/vex_store_process.h"
#include "util/crypto.h"
#include "util/http_date.h"

namespace tidemark::sources {
namespace {

using testsupport::VexStoreOptions;
using testsupport::VexStoreProcess;

// The store gets this token at start and setState() sends it back in a header; the two must match
// for a state change to be accepted.
constexpr const char* kAdminToken = "admin-for-this-test";

// The tests share one store and one writer client. put() uploads through the writer, setState()
// then changes an object's class or restore text through the store's admin endpoint, task()
// describes the object for newDataSource, and read() drains a source. Objects stay in the store
// between tests, so each test uses keys of its own.
class VexSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    VexStoreOptions o;
    o.extraArgs = {"--admin-token", kAdminToken};
    std::string err;
    store_ = VexStoreProcess::Start(o, &err).release();
    ASSERT_NE(store_, nullptr) << err;
    kvo::vex::VexClientConfiguration c;
    c.Ak = store_->accessKey();
    c.Sk = store_->secretKey();
    c.Endpoint = store_->endpoint();
    auto client = kvo::vex::NewClientWithConfig(c);
    ASSERT_TRUE(client.ok());
    // The shared_ptr itself lives on the heap so that teardown decides when the client goes away;
    // a plain static would outlive the store and be destroyed only at program exit.
    writer_ = new std::shared_ptr<kvo::vex::Client>(*client);
  }
  static void TearDownTestSuite() {
    // The client goes first, while the store it talks to is still running.
    delete writer_;
    writer_ = nullptr;
    delete store_;  // stops the store
    store_ = nullptr;
  }

  // A xorshift generator whose low byte is the output. Its state must not start at zero, because
  // shifts and xors would keep it there; the multiplier and the + 1 give seeds 1 and 3, used here,
  // a non-zero start. The bytes follow no short cycle, so data from a wrong offset does not match.
  static std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      s[i] = static_cast<char>(x);
    }
    return s;
  }

  // args is taken by value so that its address can be passed on. A failing ASSERT in this helper
  // returns from the helper only; the calling test goes on. The client's error has text() as a
  // method, while the other results here have a text field.
  static void put(const std::string& key, const std::string& data, kvo::vex::PutObjectArgs args = {}) {
    auto r = (*writer_)->PutObjectFromString("src-bkt", key, data, &args);
    ASSERT_TRUE(r.ok()) << r.error().text();
  }

  // The key goes into the URL without escaping, so it must consist of characters that are plain in
  // a query. The object is uploaded with put() beforehand, and a reply other than 204 fails the
  // test.
  static void setState(const std::string& key, const std::string& json) {
    net::HttpClient http;
    net::HttpRequest req;
    req.method = "POST";
    req.url = "http://" + store_->endpoint() + "/_devstack/object?bucket=src-bkt&key=" + key;
    req.headers = {{"X-Devstack-Admin-Token", kAdminToken}, {"Content-Type", "application/json"}};
    req.bodyBuffer = json;
    std::string body;
    auto r = http.DoAndRead(req, &body);
    ASSERT_TRUE(r.ok()) << r.error().text;
    ASSERT_EQ(r->statusCode, 204) << body;
  }

  // DstACL is set by default, so sources built from this task look up the ACL unless a test
  // changes the field.
  static dispatch::TaskInfo task(const std::string& key, int32_t type = 8) {
    dispatch::TaskInfo t;
    t.SrcType = type;
    t.SrcAk = store_->accessKey();
    t.SrcSk = store_->secretKey();
    t.SrcEndpoint = store_->endpoint();
    t.SrcBucketName = "src-bkt";
    t.SrcObjectName = key;
    t.SrcStorageClass = "STANDARD";
    t.DstACL = "SAME_AS_SOURCE";
    return t;
  }

  // err is filled only if the stream cannot be opened. A failure while reading gives "<read
  // error>" and leaves err as it was, so the two stages can be told apart by the returned text.
  static std::string read(DataSource& src, const VexUploadInfo& info, std::string* err = nullptr) {
    auto b = src.getBodyStream(info);
    if (!b.ok()) {
      if (err) *err = b.error().text;
      return "<error>";
    }
    auto all = net::ReadAll(b->Stream());
    return all.ok() ? *all : "<read error>";
  }

  static VexStoreProcess* store_;
  static std::shared_ptr<kvo::vex::Client>* writer_;
};

VexStoreProcess* VexSourceTest::store_ = nullptr;
std::shared_ptr<kvo::vex::Client>* VexSourceTest::writer_ = nullptr;

TEST_F(VexSourceTest, InspectsAndReadsWholeAndRanges) {
  // 307207 bytes: larger than the 64 KiB range below and not a multiple of it, so the end of the
  // object falls inside a block.
  const std::string data = pattern(300 * 1024 + 7, 1);
  kvo::vex::PutObjectArgs a;
  a.ContentType = "application/x-test";
  a.CacheControl = "max-age=60";
  a.ContentDisposition = "attachment";
  a.UserMeta = {{"X-Vex-Meta-Color", "blue"}};
  put("dir/obj.bin", data, a);
  for (int32_t type : {8, 14}) {
    auto t = task("dir/obj.bin", type);
    // Deliberately wrong, so that the check below can tell a size written back from one left
    // alone.
    t.ObjectSize = 1;
    auto src = newDataSource(t, 77);
    ASSERT_TRUE(src.ok()) << src.error().text;
    EXPECT_EQ(t.ObjectSize, static_cast<int64_t>(data.size())) << "the VEX source writes the size back";
    auto [cls, args] = (*src)->getMeta();
    EXPECT_EQ(cls, "STANDARD");
    ASSERT_NE(args, nullptr);
    EXPECT_EQ(args->ContentLength, static_cast<int64_t>(data.size()));
    EXPECT_EQ(args->ContentType, "application/x-test");
    EXPECT_EQ(args->CacheControl, "max-age=60");
    EXPECT_EQ(args->ContentDisposition, "attachment");
    EXPECT_EQ(args->StorageClass, "STANDARD");
    EXPECT_EQ(args->CannedAcl, "private");
    EXPECT_TRUE(args->UserMeta.empty()) << "user metadata is logged, never copied";
    // The store sets the time at upload, so the test can only check that the text parses as a GMT
    // date.
    auto lm = util::parseGMTToUnix((*src)->getLastModified());
    EXPECT_TRUE(lm.ok()) << (*src)->getLastModified();

    VexUploadInfo whole;
    whole.contentLength = static_cast<int64_t>(data.size());
    // A bool comparison keeps a failure from printing 300 KB of binary data.
    EXPECT_TRUE(read(**src, whole) == data);
    struct R {
      int64_t s, e;
    };
    // The ranges are the first byte alone, the first 64 KiB, a stretch in the middle and the last
    // byte alone, at offset 307206.
    for (R r : {R{0, 0}, R{0, 65535}, R{100000, 200000}, R{static_cast<int64_t>(data.size()) - 1, static_cast<int64_t>(data.size()) - 1}}) {
      VexUploadInfo info;
      info.uploadID = "u";
      info.partNumber = 2;
      info.rangeStart = r.s;
      info.rangeEnd = r.e;
      // The end is inclusive: 100000 to 200000 is 100001 bytes, and a single byte has equal ends.
      info.contentLength = r.e - r.s + 1;
      std::string err;
      std::string got = read(**src, info, &err);
      EXPECT_TRUE(got == data.substr(static_cast<size_t>(r.s), static_cast<size_t>(r.e - r.s + 1))) << r.s << "-" << r.e << " " << err;
    }
    // Expecting a different size fails with the three numbers.
    VexUploadInfo wrong;
    wrong.contentLength = 10;
    std::string err;
    read(**src, wrong, &err);
    // Ten bytes are buffered; the reply announced the whole object.
    EXPECT_EQ(err, "get body stream size: 10 not match the actual content length: 10, or content_length: " +
                       std::to_string(data.size()));
  }
}

TEST_F(VexSourceTest, AclStorageClassAndRefusalsTable) {
  kvo::vex::PutObjectArgs pub;
  pub.CannedAcl = "public-read";
  put("public.txt", "p", pub);
  kvo::vex::PutObjectArgs ia;
  ia.StorageClass = "STANDARD_IA";
  put("ia.txt", "i", ia);
  put("cold.txt", "c");
  // The class is changed after the upload, through the admin endpoint, as are the ARCHIVE states
  // below; the public ACL and STANDARD_IA are set by the upload itself.
  setState("cold.txt", R"({"storageClass":"COLD"})");
  put("archived.txt", "a");
  setState("archived.txt", R"({"storageClass":"ARCHIVE","restore":"ongoing-request=\"true\""})");
  put("restored.txt", "r");
  setState("restored.txt", R"({"storageClass":"ARCHIVE","restore":"ongoing-request=\"false\", expiry-date=\"Fri, 01 Jan 2100 00:00:00 GMT\""})");
  put("expired.txt", "e");
  setState("expired.txt", R"({"storageClass":"ARCHIVE","restore":"ongoing-request=\"false\", expiry-date=\"Mon, 01 Jan 2001 00:00:00 GMT\""})");

  struct Case {
    std::string key;
    std::string dstAcl;
    // An empty wantErrPart marks a row that must succeed; otherwise the two other columns are not
    // looked at.
    std::string wantAcl, wantClass, wantErrPart;
  };
  const std::vector<Case> cases = {
      {"public.txt", "SAME_AS_SOURCE", "public-read", "STANDARD", ""},
      {"public.txt", "private", "", "STANDARD", ""},  // no ACL step for other DstACL values
      {"ia.txt", "SAME_AS_SOURCE", "private", "STANDARD_IA", ""},
      {"cold.txt", "", "", "COLD", ""},
      {"restored.txt", "", "", "ARCHIVE", ""},
      {"archived.txt", "", "", "", "source storage class: ARCHIVE not allow download, it must be retrieved after thawing"},
      {"expired.txt", "", "", "", "source storage class: ARCHIVE not allow download, it must be retrieved after thawing"},
      {"missing.txt", "", "", "", "404"},
  };
  // A restored archive object keeps the class ARCHIVE here, where the S3 and TOS sources report
  // COLD for theirs. A restore still running and an expired copy give the same refusal.
  for (const auto& c : cases) {
    auto t = task(c.key);
    t.DstACL = c.dstAcl;
    auto src = newDataSource(t, 5);
    if (c.wantErrPart.empty()) {
      ASSERT_TRUE(src.ok()) << c.key << ": " << src.error().text;
      auto args = (*src)->getMeta().second;
      EXPECT_EQ(args->CannedAcl, c.wantAcl) << c.key;
      EXPECT_EQ(args->StorageClass, c.wantClass) << c.key;
    } else {
      ASSERT_FALSE(src.ok()) << c.key;
      EXPECT_NE(src.error().text.find(c.wantErrPart), std::string::npos) << c.key << ": " << src.error().text;
    }
  }
}

TEST_F(VexSourceTest, ConcurrentFirstUseOfOneClientKey) {
  put("race.txt", "r");
  // A map of its own guarantees that the key is not cached yet, so the threads really compete for
  // the first use.
  ClientMaps maps;
  constexpr int kThreads = 8;
  // Sized in advance: each thread writes only its own element and the vector never reallocates, so
  // no lock is needed. The elements are read only after the joins.
  std::vector<std::shared_ptr<kvo::vex::Client>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      auto c = getVexClient(store_->accessKey(), store_->secretKey(), store_->endpoint(), "src-bkt", maps);
      if (c.ok()) got[i] = *c;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& c : got) {
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->GetObjectMeta("src-bkt", "race.txt").ok()) << "every client built in the race is usable";
  }
  // Whatever the threads were handed, one entry remains for the key, and a later call returns
  // exactly that entry.
  EXPECT_EQ(maps.Size(), 1u);
  auto after = getVexClient(store_->accessKey(), store_->secretKey(), store_->endpoint(), "src-bkt", maps);
  ASSERT_TRUE(after.ok());
  // The key lists the kind, both credentials, the endpoint and the bucket in this order; a change
  // to how getVexClient builds it has to be repeated here.
  EXPECT_EQ(*after, maps.Load<kvo::vex::Client>({"vex", store_->accessKey(), store_->secretKey(), store_->endpoint(), "src-bkt"}));
}

TEST_F(VexSourceTest, ShareSourceReadsWithSessionCredentials) {
  const std::string data = pattern(4096, 3);
  put("share.bin", data);
  auto t = task("share.bin", 11);
  // Session keys belong together with their token, so all three fields are replaced; the store's
  // long-term keys set by task() would not fit.
  t.SrcAk = store_->sessionAccessKey();
  t.SrcSk = store_->sessionSecretKey();
  t.SrcStsToken = store_->sessionToken();
  t.ObjectSize = 1;
  auto src = newDataSource(t, 8);
  ASSERT_TRUE(src.ok()) << src.error().text;
  EXPECT_EQ(t.ObjectSize, 1) << "the share source writes nothing back";
  EXPECT_EQ((*src)->getMeta().second->ContentLength, 4096);
  VexUploadInfo whole;
  whole.contentLength = 4096;
  EXPECT_TRUE(read(**src, whole) == data);
  // A wrong token: the store refuses the metadata request.
  auto bad = task("share.bin", 11);
  bad.SrcAk = store_->sessionAccessKey();
  bad.SrcSk = store_->sessionSecretKey();
  bad.SrcStsToken = "not-the-token";
  // The source sends its metadata request while it is being built, so a bad token shows up here
  // and not at the first read.
  EXPECT_FALSE(newDataSource(bad, 9).ok());
}

TEST_F(VexSourceTest, ClientsAreCachedPerCredentialsEndpointAndBucket) {
  put("shared.txt", "s");
  ClientMaps maps;
  auto a = getVexClient(store_->accessKey(), store_->secretKey(), store_->endpoint(), "src-bkt", maps);
  auto b = getVexClient(store_->accessKey(), store_->secretKey(), store_->endpoint(), "src-bkt", maps);
  // No object was ever put into this bucket; building a client does not depend on that, and the
  // different name alone gives a separate entry.
  auto other = getVexClient(store_->accessKey(), store_->secretKey(), store_->endpoint(), "other-bkt", maps);
  ASSERT_TRUE(a.ok() && b.ok() && other.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *other);
  // Wrong credentials build a client too, but the store refuses its requests.
  auto bad = getVexClient("nobody", "wrong", store_->endpoint(), "src-bkt", maps);
  // Building does not check the credentials with the store, so a success here says nothing about
  // them until the first request.
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE((*bad)->GetObjectMeta("src-bkt", "shared.txt").ok());

  // Share credentials: session keys with their token read; without the token they do not.
  auto share = getVexShareClient(store_->sessionAccessKey(), store_->sessionSecretKey(), store_->sessionToken(),
                                 store_->endpoint(), maps);
  ASSERT_TRUE(share.ok()) << share.error().text;
  EXPECT_TRUE((*share)->GetObjectMeta("src-bkt", "shared.txt").ok());
  auto noToken = getVexShareClient(store_->sessionAccessKey(), store_->sessionSecretKey(), "", store_->endpoint(), maps);
  ASSERT_FALSE(noToken.ok());
  // An empty token is turned down while the client is being built, before any request, with a
  // fixed text.
  EXPECT_EQ(noToken.error().text, "sessionToken should not be empty");
}

}  // namespace
}  // namespace tidemark::sources
