// The content proof of sources whose digests come from other places than a provider head, end
// to end through real sockets: a Kodo object against its stat hash (the qetag) with the
// kodo-store's flip switch, for single reads and parts on and off 4 MiB block boundaries; and
// an HTTP object against its Content-MD5 with a flip switch on a loopback HTTP server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "common/fault_plan.h"
#include "common/http_server.h"
#include "common/object_catalog.h"
#include "integration/worker/store_fixture.h"
#include "net/safe_client.h"
#include "providers/kodo/kodo_auth.h"
#include "providers/kodo/qetag.h"
#include "sources/data_source.h"
#include "support/provider_store_process.h"
#include "util/crc64.h"
#include "util/crypto.h"
#include "util/http_date.h"
#include "worker/migration_task.h"

namespace tidemark::worker {
namespace {

using worker_test::Pattern;

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;

class SourceProofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err = store_.Start(dir_.path());
    ASSERT_TRUE(err.empty()) << err;
    saved_ = sources::CurrentSourceSettings();
  }
  void TearDown() override { sources::SetSourceSettings(saved_); }

  void UseSources(const std::string& kodoHost) {
    sources::SourceSettings s = saved_;
    s.SafeHTTPClient = std::make_shared<net::SafeClient>();
    s.SafeHTTPClient->mode = net::ModeOff;
    s.KodoManagementHost = kodoHost;
    sources::SetSourceSettings(s);
  }

  void FillDestination(dispatch::TaskInfo& t, const std::string& name, size_t size) {
    t.DstAk = worker_test::kAk;
    t.DstSk = worker_test::kSk;
    t.DstEndpoint = store_.endpoint();
    t.DstBucketName = "dst";
    t.DstObjectName = name;
    t.DstStorageClass = "STANDARD";
    t.ObjectSize = static_cast<int64_t>(size);
  }

  std::pair<int32_t, std::string> Run(dispatch::TaskInfo& t, int64_t blockSize) {
    MigrationSettings s;
    s.MaxRetry = 1;
    s.BlockSize = blockSize;
    s.MultiMaxConcurrency = 3;
    auto out = Task::NewTask(t, 9, s);
    if (!out.task) return {-1, out.err ? out.err->text : "no task"};
    auto [status, err] = out.task->Run();
    return {status, err.ok() ? "" : err.error().text};
  }

  // Copied whole, with the CRC-64/NVME of its bytes recorded; or not there at all.
  void ExpectCopied(const std::string& name, const std::string& data) {
    auto got = store_.Get("dst", name);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == data);
    auto meta = store_.Head("dst", name);
    ASSERT_TRUE(meta.has_value());
    bool recorded = false;
    for (const auto& [k, v] : meta->UserMeta) {
      if (strcasecmp(k.c_str(), kCrc64MetaName) == 0) recorded = v == util::Crc64Text(util::Crc64Nvme(data));
    }
    EXPECT_TRUE(recorded);
  }

  worker_test::TempDir dir_;
  worker_test::Store store_;
  sources::SourceSettings saved_;
};

TEST_F(SourceProofTest, KodoBytesAreProvedAgainstTheQetag) {
  const std::string small = Pattern(5000, 1), parts = Pattern(300 * kKiB + 3, 2), big = Pattern(9 * kMiB + 5, 3);
  // A multipart upload's tag over parts of other sizes (0x9e) depends on the upload, not only
  // on the bytes: it is no claim. A one-block tag of other bytes is a claim the bytes fail.
  const std::string v2Tag = providers::kodo::UrlSafeBase64("\x9e" + util::Sha1("the parts' tags"));
  const std::string otherTag = providers::kodo::Qetag("other bytes");
  nlohmann::json objects = nlohmann::json::array({
      {{"bucket", "qb"}, {"key", "k/small"}, {"contentBase64", util::Base64Encode(small)}},
      {{"bucket", "qb"}, {"key", "k/parts"}, {"contentBase64", util::Base64Encode(parts)}},
      {{"bucket", "qb"}, {"key", "k/big"}, {"contentBase64", util::Base64Encode(big)}},
      {{"bucket", "qb"}, {"key", "k/v2"}, {"contentBase64", util::Base64Encode(small)}, {"kodoHash", v2Tag}},
      {{"bucket", "qb"}, {"key", "k/other"}, {"contentBase64", util::Base64Encode(small)}, {"kodoHash", otherTag}},
  });
  // The download path is the key's; the first GET of a task is the one-byte probe.
  const std::string flipAll = "mode=flip,method=GET,path=/k/";
  const std::string flipOnePart = "mode=flip,method=GET,path=/k/,count=1,skip=2";
  struct Case {
    const char* name;
    std::string key;
    const std::string* data;
    int64_t blockSize;
    std::string fault;
    std::string want;  // empty: copied
  } cases[] = {
      {"single read", "k/small", &small, 64 * kKiB, "", ""},
      {"parts inside one block", "k/parts", &parts, 64 * kKiB, "", ""},
      {"parts on block boundaries", "k/big", &big, 4 * kMiB, "", ""},
      {"parts across block boundaries", "k/big", &big, 3 * kMiB, "", ""},
      {"tag of an upload, not of the bytes", "k/v2", &small, 64 * kKiB, "", ""},
      {"flipped single read", "k/small", &small, 64 * kKiB, flipAll, "qetag of the bytes read is "},
      {"flipped part inside one block", "k/parts", &parts, 64 * kKiB, flipOnePart, "qetag of the bytes read is "},
      {"flipped part on block boundaries", "k/big", &big, 4 * kMiB, flipOnePart, "qetag of the bytes read is "},
      {"flipped part across block boundaries", "k/big", &big, 3 * kMiB, flipOnePart, "qetag of the bytes read is "},
      {"stated tag of other bytes", "k/other", &small, 64 * kKiB, "", ", the source states " + otherTag + " (stat hash)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> flags = {"--bucket", "qb"};
    if (!c.fault.empty()) flags.insert(flags.end(), {"--fault", c.fault});
    std::string err;
    auto kodo = testsupport::ProviderStoreProcess::Start("kodo-store", "QAK", "QSK-secret", objects, flags, &err);
    ASSERT_NE(kodo, nullptr) << err;
    UseSources(kodo->url());
    dispatch::TaskInfo t;
    t.SrcType = dispatch::MIGRATE_FROM_KODO_TO_VEX;
    t.SrcAk = "QAK";
    t.SrcSk = "QSK-secret";
    t.SrcEndpoint = kodo->url();
    t.SrcBucketName = "qb";
    t.SrcObjectName = c.key;
    const std::string name = "kodo-" + std::to_string(++n);
    FillDestination(t, name, c.data->size());
    auto [status, text] = Run(t, c.blockSize);
    if (c.want.empty()) {
      ASSERT_EQ(status, VEX_OK) << text;
      ExpectCopied(name, *c.data);
      continue;
    }
    EXPECT_EQ(status, CONTENT_CHECKSUM_MISMATCH) << text;
    EXPECT_EQ(text.rfind("content checksum mismatch: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    EXPECT_FALSE(store_.Get("dst", name).has_value());
  }
}

TEST_F(SourceProofTest, HttpBytesAreProvedAgainstContentMd5) {
  // A loopback HTTP server with ranges and the stand-ins' fault switch; its entity tags are
  // opaque (never an MD5 of the bytes), as an HTTP server's may be.
  std::map<std::string, devstack::CatalogObject> objects;
  auto add = [&](const std::string& path, size_t size, bool md5) {
    devstack::CatalogObject o;
    o.key = path;
    o.data = Pattern(size, static_cast<uint32_t>(size));
    if (md5) o.contentMd5 = util::Base64Encode(util::Md5(o.data));
    objects[path] = o;
  };
  add("/with-md5/small", 7000, true);
  add("/with-md5/parts", 200 * kKiB + 9, true);
  add("/without-md5/small", 7000, false);
  devstack::FaultPlan faults;
  devstack::HttpServer web({}, [&](devstack::HttpRequest& req) {
    auto it = objects.find(req.path);
    if (it == objects.end()) {
      devstack::HttpResponse r;
      r.status = 404;
      return r;
    }
    auto fault = faults.Pick(req.method, req.path, {});
    devstack::HttpResponse r = devstack::ServeObject(req, it->second, true, "X-Meta-");
    r.headers.Set("ETag", "\"0123456789abcdef0123456789abcdef\"");
    devstack::ApplyLateFault(fault, r);
    return r;
  });
  ASSERT_TRUE(web.Start().ok());
  UseSources("");
  struct Case {
    const char* name;
    std::string path;
    std::string fault;
    std::string want;  // empty: copied
  } cases[] = {
      {"single read", "/with-md5/small", "", ""},
      {"parts", "/with-md5/parts", "", ""},
      {"no Content-MD5, an entity tag that is no digest", "/without-md5/small", "", ""},
      {"flipped single read", "/with-md5/small", "mode=flip,method=GET",
       "content checksum mismatch: MD5 of the bytes read is "},
      // The first GET learns the headers; its body is not read.
      {"flipped part", "/with-md5/parts", "mode=flip,method=GET,count=1,skip=2",
       "content checksum mismatch: MD5 of the bytes read is "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(faults.Replace(c.fault).ok());
    const std::string& data = objects[c.path].data;
    dispatch::TaskInfo t;
    t.SrcType = dispatch::MIGRATE_FROM_HTTP_TO_VEX;
    t.SrcObjectURL = "http://" + web.Address() + c.path;
    t.SrcObjectName = c.path.substr(1);
    const std::string name = "http-" + std::to_string(++n);
    FillDestination(t, name, data.size());
    auto [status, text] = Run(t, 64 * kKiB);
    if (c.want.empty()) {
      ASSERT_EQ(status, VEX_OK) << text;
      ExpectCopied(name, data);
      continue;
    }
    EXPECT_EQ(status, CONTENT_CHECKSUM_MISMATCH) << text;
    EXPECT_EQ(text.rfind(c.want, 0), 0u) << text;
    EXPECT_NE(text.find("(Content-MD5)"), std::string::npos) << text;
    EXPECT_FALSE(store_.Get("dst", name).has_value());
  }
  web.Stop();
}

}  // namespace
}  // namespace tidemark::worker
