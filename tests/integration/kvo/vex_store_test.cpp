// The VEX client against the local VEX store over real sockets: the store verifies every
// signature, Content-Md5 and part list, so a request that arrives wrong fails here.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kvo/vex_client.h"
#include "net/http_client.h"
#include "support/vex_store_process.h"
#include "util/crypto.h"

namespace tidemark::kvo::vex {
namespace {

using testsupport::VexStoreOptions;
using testsupport::VexStoreProcess;

// Runs the VEX client through puts, gets, multipart uploads, access control and injected faults
// against a store process that each test starts for itself. StartStore comes first, then
// MakeClient builds a client from that store's keys and address. A Recorder passed to MakeClient
// collects the waits between retries in place of real sleeping, so a retry schedule can be
// compared exactly; it has to outlive the client, which keeps a pointer to it. Pattern makes
// repeatable bodies and ReadBody drains a reply, so data can be compared byte for byte after the
// round trip.
struct Recorder {
  std::vector<long long> delays;
};

class VexStoreTest : public ::testing::Test {
 protected:
  // Returns null after a failed start. The caller must check that with ASSERT_TRUE, since this
  // function cannot stop the test itself.
  std::unique_ptr<VexStoreProcess> StartStore(VexStoreOptions opts = {}) {
    std::string err;
    auto s = VexStoreProcess::Start(opts, &err);
    EXPECT_TRUE(s) << err;
    return s;
  }

  // An empty endpoint means the store's own address. The client gets http as a plain pointer, so
  // the caller has to keep it alive longer than the client.
  std::shared_ptr<Client> MakeClient(const VexStoreProcess& store, Recorder* rec = nullptr,
                                     const std::string& endpoint = "", net::HttpClient* http = nullptr) {
    VexClientConfiguration c;
    c.Ak = store.accessKey();
    c.Sk = store.secretKey();
    c.Endpoint = endpoint.empty() ? store.endpoint() : endpoint;
    c.Http = http;
    auto client = NewClientWithConfig(c);
    EXPECT_TRUE(client.ok());
    (*client)->Core().SetSleeper([rec](std::chrono::milliseconds d) {
      // The wait is noted in milliseconds and skipped; without a recorder it is just skipped.
      if (rec) rec->delays.push_back(d.count());
    });
    return *client;
  }

  // An xorshift generator: the same size and seed give the same bytes, and different seeds let a
  // mix-up of bodies show.
  static std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    // The multiplication wraps at 32 bits. Adding 1 keeps seed 0 from giving state 0, which the
    // shifts below could not leave.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      s[i] = static_cast<char>(x);
    }
    return s;
  }

  // Reads the body to its end and closes it, so it works once per result. A read error becomes a
  // text that will not match the expected data, which makes the comparison fail with the reason.
  static std::string ReadBody(GetObjectResult& r) {
    auto all = ReadAll(*r.Body);
    (void)r.Body->Close();
    return all.ok() ? *all : "<read error: " + all.error().text + ">";
  }
};

TEST_F(VexStoreTest, SignedPutGetRoundTripAndHead) {
  auto store = StartStore();
  ASSERT_TRUE(store);
  auto client = MakeClient(*store);
  std::string data = Pattern(300000, 1);
  PutObjectArgs args;
  args.StorageClass = "STANDARD_IA";
  args.UserMeta = {{"origin", "unit"}};
  args.CacheControl = "max-age=60";
  // The space and the plus sign have to be encoded in the same way for the request path and for
  // the signature.
  auto put = client->PutObjectFromString("bkt", "dir/a b+c.txt", data, &args);
  ASSERT_TRUE(put.ok()) << put.error().text();
  EXPECT_FALSE(put->ETag.empty());

  auto get = client->GetObject("bkt", "dir/a b+c.txt");
  ASSERT_TRUE(get.ok()) << get.error().text();
  // EXPECT_TRUE on the comparison avoids printing 300000 bytes when it fails.
  EXPECT_TRUE(ReadBody(*get) == data);
  EXPECT_EQ(get->ContentLength, static_cast<int64_t>(data.size()));
  EXPECT_EQ(get->ETag, put->ETag);

  auto head = client->GetObjectMeta("bkt", "dir/a b+c.txt");
  ASSERT_TRUE(head.ok()) << head.error().text();
  EXPECT_EQ(head->ContentLength, static_cast<int64_t>(data.size()));
  EXPECT_EQ(head->StorageClass, "STANDARD_IA");
  // No content type was set in the put, yet the .txt object comes back as text/plain.
  EXPECT_EQ(head->ContentType, "text/plain");
  // The metadata name went up as "origin" and comes back with a capital, in the usual form of
  // header names.
  EXPECT_EQ(head->UserMeta["Origin"], "unit");
  EXPECT_EQ(head->CacheControl, "max-age=60");
}

TEST_F(VexStoreTest, UnusualObjectNamesRoundTrip) {
  auto store = StartStore();
  ASSERT_TRUE(store);
  auto client = MakeClient(*store);
  // In a URL, "?" and "#" would end the path and "%" would start an escape. Other names hold UTF-8
  // bytes beyond ASCII, or a trailing slash that must survive.
  const std::string names[] = {"sp ace.txt", "100%.txt", "q?x#y", "\xc3\xbc/\xe4\xb8\xad.txt", "a+b=c&d",
                               "semi;colon,comma", "tilde~star*", "deep/er/path/"};
  for (const auto& name : names) {
    // The content includes the name, so two names that ended up as the same object would be
    // noticed when read back.
    std::string data = "content of " + name;
    auto put = client->PutObjectFromString("bkt", name, data, nullptr);
    ASSERT_TRUE(put.ok()) << name << ": " << put.error().text();
    auto get = client->GetObject("bkt", name);
    ASSERT_TRUE(get.ok()) << name << ": " << get.error().text();
    EXPECT_EQ(ReadBody(*get), data) << name;
  }
}

TEST_F(VexStoreTest, EmptyObjectOperations) {
  auto store = StartStore();
  ASSERT_TRUE(store);
  auto client = MakeClient(*store);
  ASSERT_TRUE(client->PutObjectFromString("bkt", "empty", "", nullptr).ok());
  // Repeating with the same client shows that an empty reply or a HEAD leaves nothing behind that
  // disturbs the next request.
  for (int i = 0; i < 3; ++i) {
    auto get = client->GetObject("bkt", "empty");
    ASSERT_TRUE(get.ok()) << get.error().text();
    EXPECT_EQ(get->ContentLength, 0);
    EXPECT_EQ(ReadBody(*get), "");
    auto head = client->GetObjectMeta("bkt", "empty");
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(head->ContentLength, 0);
    std::string path = ::testing::TempDir() + "/vex_empty.bin";
    ASSERT_TRUE(client->BasicGetObjectToFile("bkt", "empty", path).ok());
    // file_size throws when the file is missing, so an empty object still has to produce a file.
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    std::remove(path.c_str());
  }
}

TEST_F(VexStoreTest, CredentialsTable) {
  auto store = StartStore();
  ASSERT_TRUE(store);
  // The session key pair is tried with its token, without one and with a wrong one; just the full
  // set may pass.
  struct Case {
    const char* name;
    std::string ak, sk, token;
    bool ok;
  } cases[] = {
      {"long-term", store->accessKey(), store->secretKey(), "", true},
      {"session", store->sessionAccessKey(), store->sessionSecretKey(), store->sessionToken(), true},
      {"session key without token", store->sessionAccessKey(), store->sessionSecretKey(), "", false},
      {"wrong token", store->sessionAccessKey(), store->sessionSecretKey(), "not-the-token", false},
      {"wrong secret", store->accessKey(), "wrong-secret", "", false},
      {"unknown key", "AKNOBODY", "x", "", false},
  };
  for (const auto& c : cases) {
    VexClientConfiguration cfg;
    cfg.Ak = c.ak;
    cfg.Sk = c.sk;
    cfg.Endpoint = store->endpoint();
    auto client = *NewClientWithConfig(cfg);
    // The token goes in through separate session credentials. The case without a token keeps the
    // plain key pair from the configuration.
    if (!c.token.empty()) client->SetCredentials(*NewSessionKvoCredentials(c.ak, c.sk, c.token));
    auto put = client->PutObjectFromString("bkt", "cred.txt", "x", nullptr);
    EXPECT_EQ(put.ok(), c.ok) << c.name << ": " << (put.ok() ? "" : put.error().text());
    if (!c.ok && !put.ok()) {
      // The refusal must be the store's own answer and not a failure to connect.
      ASSERT_TRUE(put.error().IsServiceError()) << c.name;
      EXPECT_EQ(put.error().StatusCode(), 403) << c.name;
    }
  }
}

TEST_F(VexStoreTest, VirtualHostAddressingThroughPinnedDial) {
  auto store = StartStore();
  ASSERT_TRUE(store);
  // bkt.bj.vexstore.com resolves to the local store only inside this client.
  net::HttpClientOptions o;
  o.dial = net::DialHook{[](const std::string&, int) -> Result<std::vector<std::string>> {
                           // The hook ignores the host name and gives the loopback address, so no
                           // name lookup is needed.
                           return std::vector<std::string>{"127.0.0.1"};
                         },
                         nullptr};
  // Declared before the client that uses it, so it is destroyed after it.
  net::HttpClient http(o);
  // The hook supplies just an address, so the store's port has to be part of the endpoint.
  std::string endpoint = "bj.vexstore.com:" + std::to_string(store->port());
  auto virt = MakeClient(*store, nullptr, endpoint, &http);
  ASSERT_TRUE(virt->PutObjectFromString("vbkt", "v.txt", "virtual", nullptr).ok());
  // The same object read back through path style on the plain address.
  auto path = MakeClient(*store);
  auto get = path->GetObject("vbkt", "v.txt");
  ASSERT_TRUE(get.ok()) << get.error().text();
  EXPECT_EQ(ReadBody(*get), "virtual");
}

TEST_F(VexStoreTest, MultipartRoundTripAndAbort) {
  auto store = StartStore();
  ASSERT_TRUE(store);
  auto client = MakeClient(*store);
  InitiateMultipartUploadArgs iargs;
  iargs.StorageClass = "COLD";
  auto init = client->InitiateMultipartUpload("bkt", "big.bin", "application/x-test", &iargs);
  ASSERT_TRUE(init.ok()) << init.error().text();
  ASSERT_FALSE(init->UploadId.empty());
  // Two parts of 1 MiB and a short last one. The seeds differ, so parts joined in the wrong order
  // would not match.
  std::vector<std::string> parts = {Pattern(1 << 20, 2), Pattern(1 << 20, 3), Pattern(12345, 4)};
  CompleteMultipartUploadArgs cargs;
  for (int i : {2, 0, 1}) {  // uploaded out of order
    auto etag = client->UploadPart("bkt", "big.bin", init->UploadId, i + 1, *NewBodyFromString(parts[i]), nullptr);
    ASSERT_TRUE(etag.ok()) << etag.error().text();
    // Part numbers start at 1, so the indexes 2, 0, 1 are listed here as parts 3, 1, 2.
    cargs.Parts.push_back({i + 1, *etag});
  }
  // Completion expects the parts in ascending order, whatever order they were uploaded in.
  std::sort(cargs.Parts.begin(), cargs.Parts.end(),
            [](const UploadInfoType& a, const UploadInfoType& b) { return a.PartNumber < b.PartNumber; });
  // This metadata is given at completion, not at the start, and must still be on the finished
  // object.
  cargs.UserMeta = {{"kind", "multi"}};
  auto done = client->CompleteMultipartUploadFromStruct("bkt", "big.bin", init->UploadId, cargs);
  ASSERT_TRUE(done.ok()) << done.error().text();
  auto get = client->GetObject("bkt", "big.bin");
  ASSERT_TRUE(get.ok()) << get.error().text();
  EXPECT_TRUE(ReadBody(*get) == parts[0] + parts[1] + parts[2]);
  auto head = client->GetObjectMeta("bkt", "big.bin");
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->StorageClass, "COLD");
  EXPECT_EQ(head->UserMeta["Kind"], "multi");

  auto other = client->InitiateMultipartUpload("bkt", "gone.bin", "", nullptr);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(client->AbortMultipartUpload("bkt", "gone.bin", other->UploadId).ok());
  // After the abort the upload id is gone, so the store has to refuse a late part.
  auto late = client->UploadPart("bkt", "gone.bin", other->UploadId, 1, *NewBodyFromString("x"), nullptr);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().IsServiceError());
  EXPECT_EQ(late.error().StatusCode(), 404);
}

TEST_F(VexStoreTest, RangedGetTable) {
  auto store = StartStore();
  ASSERT_TRUE(store);
  auto client = MakeClient(*store);
  std::string data = Pattern(100000, 5);
  ASSERT_TRUE(client->PutObjectFromString("bkt", "r.bin", data, nullptr).ok());
  // Two values are the first and last byte, both included: {0, 0} is 1 byte and {100, 199} is 100.
  // A single value reads from there to the end, here the last 10 bytes, and no value reads the
  // whole object.
  struct Case {
    std::vector<int64_t> ranges;
    std::string expect;
  } cases[] = {{{0, 0}, data.substr(0, 1)},
               {{100, 199}, data.substr(100, 100)},
               {{99990}, data.substr(99990)},
               {{}, data}};
  for (const auto& c : cases) {
    auto get = client->GetObject("bkt", "r.bin", c.ranges);
    ASSERT_TRUE(get.ok()) << get.error().text();
    EXPECT_TRUE(ReadBody(*get) == c.expect);
    // The length is that of the returned range, not of the stored object.
    EXPECT_EQ(get->ContentLength, static_cast<int64_t>(c.expect.size()));
  }
  auto missing = client->GetObject("bkt", "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().StatusCode(), 404);
}

TEST_F(VexStoreTest, AclAfterCannedPut) {
  auto store = StartStore();
  ASSERT_TRUE(store);
  auto client = MakeClient(*store);
  PutObjectArgs args;
  args.CannedAcl = "public-read";
  ASSERT_TRUE(client->PutObjectFromString("bkt", "acl.txt", "a", &args).ok());
  auto acl = client->GetObjectAcl("bkt", "acl.txt");
  ASSERT_TRUE(acl.ok()) << acl.error().text();
  bool publicRead = false;
  for (const auto& g : acl->AccessControlList) {
    // Public read appears as a READ permission for the grantee "*". The check for an empty list
    // has to come before the access to its first entry.
    for (const auto& p : g.Permission) publicRead |= p == "READ" && !g.Grantee.empty() && g.Grantee[0].Id == "*";
  }
  EXPECT_TRUE(publicRead) << ToJson(*acl).dump();
}

TEST_F(VexStoreTest, BadContentMd5IsRejectedByTheStore) {
  auto store = StartStore();
  ASSERT_TRUE(store);
  auto client = MakeClient(*store);
  PutObjectArgs args;
  // A well-formed digest of another text, so the store must compare it with the body to notice.
  args.ContentMD5 = util::Base64Encode(util::Md5("something else"));
  auto put = client->PutObjectFromString("bkt", "md5.txt", "payload", &args);
  ASSERT_FALSE(put.ok());
  EXPECT_TRUE(put.error().IsServiceError());
  EXPECT_EQ(put.error().StatusCode(), 400);
}

TEST_F(VexStoreTest, FaultsAndRetriesTable) {
  // The waits double from 300 ms, and three retries follow the first attempt. Three 503 replies
  // are therefore survived on the fourth attempt, while four use up every attempt with the same
  // waits. The "http400" fault is retried, but a 400 with code InvalidArgument is final and
  // records no wait. status matters just for the failing cases.
  struct Case {
    const char* name;
    std::string fault;
    bool ok;
    std::vector<long long> delays;
    int status;
  } cases[] = {
      {"503 four times", "mode=503,count=4,method=PUT", false, {300, 600, 1200}, 503},
      {"503 three times", "mode=503,count=3,method=PUT", true, {300, 600, 1200}, 0},
      {"http400 once", "mode=http400,count=1,method=PUT", true, {300}, 0},
      {"reset twice", "mode=reset,count=2,method=PUT", true, {300, 600}, 0},
      {"other 400 final", "mode=status,status=400,code=InvalidArgument,count=1,method=PUT", false, {}, 400},
  };
  for (const auto& c : cases) {
    VexStoreOptions o;
    // The faults name PUT, so the read-back further down is not affected.
    o.faults = {c.fault};
    auto store = StartStore(o);
    ASSERT_TRUE(store);
    // Declared before the client, whose sleeper writes into it.
    Recorder rec;
    auto client = MakeClient(*store, &rec);
    std::string data = Pattern(3 << 20, 7);  // large enough to be cut off mid-body by a reset
    auto put = client->PutObjectFromString("bkt", "f.bin", data, nullptr);
    EXPECT_EQ(put.ok(), c.ok) << c.name << ": " << (put.ok() ? "" : put.error().text());
    EXPECT_EQ(rec.delays, c.delays) << c.name;
    if (!c.ok && !put.ok()) {
      EXPECT_EQ(put.error().StatusCode(), c.status) << c.name;
    }
    if (c.ok) {
      // The store checked Content-Md5 on the attempt that succeeded: the replayed bytes were exact.
      auto get = client->GetObject("bkt", "f.bin");
      ASSERT_TRUE(get.ok()) << c.name;
      EXPECT_TRUE(ReadBody(*get) == data) << c.name;
    }
  }
}

TEST_F(VexStoreTest, DownloadToFileTable) {
  // The fault in the second case names GET, so the put succeeds and the download is cut short.
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    bool ok;
  } cases[] = {{"complete", {}, true}, {"short body", {"mode=truncate,method=GET"}, false}};
  for (const auto& c : cases) {
    VexStoreOptions o;
    o.faults = c.faults;
    auto store = StartStore(o);
    ASSERT_TRUE(store);
    auto client = MakeClient(*store);
    std::string data = Pattern(500000, 9);
    ASSERT_TRUE(client->PutObjectFromString("bkt", "d.bin", data, nullptr).ok());
    std::string path = ::testing::TempDir() + "/vex_download.bin";
    // Removes what an earlier run may have left, so the file found below can come only from this
    // download.
    std::remove(path.c_str());
    auto st = client->BasicGetObjectToFile("bkt", "d.bin", path);
    EXPECT_EQ(st.ok(), c.ok) << c.name << ": " << (st.ok() ? "" : st.error().text());
    // If the file does not exist the stream fails to open and ss stays empty, which is what the
    // failing case accepts.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (c.ok) {
      EXPECT_TRUE(ss.str() == data) << c.name;
    } else {
      EXPECT_FALSE(in.good() && !ss.str().empty()) << c.name << ": no partial file is left";
    }
    std::remove(path.c_str());
  }
}

}  // namespace
}  // namespace tidemark::kvo::vex
