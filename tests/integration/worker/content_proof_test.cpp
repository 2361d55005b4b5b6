// The content proof end to end against the local VEX store as a real process: the CRC-64/NVME
// recorded with every copied object, and a byte flipped in a source body, in a ranged part or at
// the store caught and reported as a failed object.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>

#include "integration/worker/store_fixture.h"
#include "sources/data_source.h"
#include "util/crc64.h"
#include "worker/migration_task.h"

namespace tidemark::worker {
namespace {

using worker_test::Pattern;

constexpr int64_t kBlock = 64 * 1024;

// The recorded value; header names are case-insensitive, and the client hands them back in its
// canonical case.
std::optional<std::string> RecordedCrc(const kvo::vex::ObjectMeta& meta) {
  for (const auto& [k, v] : meta.UserMeta) {
    std::string lower = k;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == kCrc64MetaName) return v;
  }
  return std::nullopt;
}

class ContentProofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err = store_.Start(dir_.path());
    ASSERT_TRUE(err.empty()) << err;
  }

  MigrationSettings Settings(int64_t maxRetry) {
    MigrationSettings s;
    s.MaxRetry = maxRetry;
    s.BlockSize = kBlock;
    s.MultiMaxConcurrency = 3;
    return s;
  }

  dispatch::TaskInfo FileTask(const std::string& name, const std::string& data) {
    std::string path = dir_ / ("src/" + name);
    worker_test::WriteFile(path, data);
    dispatch::TaskInfo t;
    t.SrcType = dispatch::MIGRATE_FROM_FILESYSTEM_TO_VEX;
    t.SrcObjectName = path;
    fillDestination(t, name, data.size());
    return t;
  }

  // A VEX object put whole, so the store states its Content-MD5 (the source's claim).
  dispatch::TaskInfo VexTask(const std::string& name, const std::string& data) {
    EXPECT_TRUE(store_.Put("src", name, data));
    dispatch::TaskInfo t = VexSourceTask(name, data.size());
    t.DstStorageClass = "SAME_AS_SOURCE";
    return t;
  }

  // The copy of the VEX object src/`name` of `size` bytes to dst/`name`.
  dispatch::TaskInfo VexSourceTask(const std::string& name, size_t size) {
    dispatch::TaskInfo t;
    t.SrcType = dispatch::MIGRATE_FROM_VEX_TO_VEX;
    t.SrcAk = worker_test::kAk;
    t.SrcSk = worker_test::kSk;
    t.SrcEndpoint = store_.endpoint();
    t.SrcBucketName = "src";
    t.SrcObjectName = name;
    fillDestination(t, name, size);
    return t;
  }

  void fillDestination(dispatch::TaskInfo& t, const std::string& name, size_t size) {
    t.DstAk = worker_test::kAk;
    t.DstSk = worker_test::kSk;
    t.DstEndpoint = store_.endpoint();
    t.DstBucketName = "dst";
    t.DstObjectName = name;
    t.DstStorageClass = "STANDARD";
    t.ObjectSize = static_cast<int64_t>(size);
  }

  std::pair<int32_t, std::string> Run(dispatch::TaskInfo& t, int64_t maxRetry) {
    auto out = Task::NewTask(t, 7, Settings(maxRetry));
    if (!out.task) return {-1, out.err ? out.err->text : "no task"};
    auto [status, err] = out.task->Run();
    return {status, err.ok() ? "" : err.error().text};
  }

  worker_test::TempDir dir_;
  worker_test::Store store_;
};

// The recorded value equals the CRC-64/NVME of the bytes read back, for one PUT and for parts.
TEST_F(ContentProofTest, RecordsTheCrcOfEveryCopiedObject) {
  struct Case {
    const char* name;
    size_t size;
    bool vexSource;
  } cases[] = {{"file-empty", 0, false},     {"file-small", 1000, false},  {"file-parts", 5 * kBlock + 17, false},
               {"vex-small", 4321, true},    {"vex-parts", 3 * kBlock + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = Pattern(c.size, static_cast<uint32_t>(c.size) + 3);
    auto t = c.vexSource ? VexTask(c.name, data) : FileTask(c.name, data);
    auto [status, err] = Run(t, 1);
    ASSERT_EQ(status, VEX_OK) << err;
    auto got = store_.Get("dst", c.name);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, data);
    auto meta = store_.Head("dst", c.name);
    ASSERT_TRUE(meta.has_value());
    auto recorded = RecordedCrc(*meta);
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(*recorded, util::Crc64Text(util::Crc64Nvme(*got)));
  }
}

// A flipped byte anywhere on the way is a failed object with the mismatch status, never copied.
TEST_F(ContentProofTest, FlippedByteIsCaughtAndReported) {
  struct Case {
    const char* name;
    const char* fault;
    size_t size;
    bool vexSource;
    const char* textPart;
  } cases[] = {
      {"source-body", "mode=flip,method=GET", 5000, true, "the source states"},
      {"source-ranged-part", "mode=flip,method=GET,count=1,skip=1", 4 * kBlock + 9, true, "the source states"},
      {"store-object", "mode=flip,method=PUT", 5000, false, "the store stored the object"},
      {"store-part", "mode=flip,method=PUT,param=partNumber,count=1,skip=2", 3 * kBlock + 5, false,
       "the store stored part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = Pattern(c.size, 99);
    auto t = c.vexSource ? VexTask(c.name, data) : FileTask(c.name, data);
    ASSERT_TRUE(store_.SetFaults(c.fault));
    auto [status, err] = Run(t, 1);
    ASSERT_TRUE(store_.SetFaults(""));
    EXPECT_EQ(status, CONTENT_CHECKSUM_MISMATCH) << err;
    EXPECT_NE(err.find("content checksum mismatch"), std::string::npos) << err;
    EXPECT_NE(err.find(c.textPart), std::string::npos) << err;
    // A store that kept other bytes holds an object whose recorded CRC exposes it; otherwise
    // nothing arrives.
    auto got = store_.Get("dst", c.name);
    if (std::string(c.name) == "store-object") {
      ASSERT_TRUE(got.has_value());
      EXPECT_NE(*got, data);
      auto meta = store_.Head("dst", c.name);
      ASSERT_TRUE(meta.has_value());
      EXPECT_EQ(RecordedCrc(*meta), util::Crc64Text(util::Crc64Nvme(data)));
      EXPECT_NE(RecordedCrc(*meta), util::Crc64Text(util::Crc64Nvme(*got)));
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

// A VEX object copied by a worker carries the CRC-64/NVME of its bytes; a later copy of it (a
// bucket-to-bucket migration) proves the bytes it reads against that record, for one PUT and
// for parts. A record that does not fit the bytes fails the object and nothing arrives.
TEST_F(ContentProofTest, VexSourceBytesAreProvedAgainstTheRecordedCrc) {
  struct Case {
    const char* name;
    size_t size;
    bool recordFits;
  } cases[] = {{"fits-small", 3000, true},
               {"fits-parts", 3 * kBlock + 11, true},
               {"off-small", 3000, false},
               {"off-parts", 3 * kBlock + 11, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = Pattern(c.size, static_cast<uint32_t>(c.size) + 41);
    const uint64_t crc = util::Crc64Nvme(data) ^ (c.recordFits ? 0 : 1);
    // Put in parts at the source (no MD5 entity tag, no Content-MD5): the record is the only claim.
    auto& client = store_.client();
    auto up = client.InitiateMultipartUpload("src", c.name, "", nullptr);
    ASSERT_TRUE(up.ok());
    auto part = client.UploadPart("src", c.name, up->UploadId, 1, *kvo::NewBodyFromString(data), nullptr);
    ASSERT_TRUE(part.ok());
    kvo::vex::CompleteMultipartUploadArgs done;
    done.Parts.push_back({1, *part});
    done.UserMeta[kCrc64MetaName] = util::Crc64Text(crc);
    ASSERT_TRUE(client.CompleteMultipartUploadFromStruct("src", c.name, up->UploadId, done).ok());

    dispatch::TaskInfo t = VexSourceTask(c.name, data.size());
    auto [status, err] = Run(t, 1);
    if (c.recordFits) {
      ASSERT_EQ(status, VEX_OK) << err;
      EXPECT_EQ(store_.Get("dst", c.name), data);
    } else {
      EXPECT_EQ(status, CONTENT_CHECKSUM_MISMATCH) << err;
      EXPECT_NE(err.find("CRC-64/NVME of the bytes read is " + util::Crc64Text(util::Crc64Nvme(data))), std::string::npos)
          << err;
      EXPECT_NE(err.find("x-kvo-meta-tidemark-crc64nvme"), std::string::npos) << err;
      EXPECT_FALSE(store_.Get("dst", c.name).has_value());
    }
  }
}

// Parts read over several passes are not covered by the source's whole-object MD5: the part
// that failed in the first pass comes back changed in the second, and only one more pass over
// every part, in order, proves the object before it is completed.
TEST_F(ContentProofTest, PartsReadOverSeveralPassesAreProvedByOneMore) {
  const std::string data = Pattern(4 * kBlock + 9, 12);  // five parts
  auto t = VexTask("several-passes", data);
  // First rule first: the sixth GET (the second attempt's only part) comes back with a byte
  // changed; the second rule cuts short the reply to the third GET of the first pass.
  ASSERT_TRUE(store_.SetFaults("mode=flip,method=GET,count=1,skip=5\nmode=truncate,method=GET,count=1,skip=2"));
  store_.ClearStats();
  auto [status, err] = Run(t, 3);
  ASSERT_TRUE(store_.SetFaults(""));
  ASSERT_EQ(status, VEX_OK) << err;
  auto got = store_.Get("dst", "several-passes");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == data) << "the copy differs from its source";
  // Parts sent: four in the first pass, one in the second, and in the proving pass only the
  // part whose stored bytes differ from those read again; every part was read a second time.
  int partPuts = 0, reads = 0;
  const nlohmann::json stats = store_.Stats();
  for (const auto& r : stats["recent"]) {
    const std::string method = r["method"], path = r["path"], query = r["query"];
    partPuts += method == "PUT" && query.find("partNumber=") != std::string::npos;
    reads += method == "GET" && path.rfind("/src/", 0) == 0;
  }
  EXPECT_EQ(partPuts, 6);
  EXPECT_EQ(reads, 11);
}

// A flip that happens once costs one attempt: the next one reads the object again and copies it.
TEST_F(ContentProofTest, OneFlipIsRepairedByTheNextAttempt) {
  struct Case {
    const char* name;
    const char* fault;
    size_t size;
  } cases[] = {{"once-single", "mode=flip,method=GET,count=1", 3000},
               {"once-part", "mode=flip,method=GET,count=1,skip=2", 4 * kBlock}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = Pattern(c.size, 5);
    auto t = VexTask(c.name, data);
    ASSERT_TRUE(store_.SetFaults(c.fault));
    auto [status, err] = Run(t, 2);
    ASSERT_TRUE(store_.SetFaults(""));
    ASSERT_EQ(status, VEX_OK) << err;
    auto got = store_.Get("dst", c.name);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, data);
  }
}

// User metadata of the source arrives as x-kvo-meta-<lower-cased name> with the setting on, and
// not at all with it off (the default).
TEST_F(ContentProofTest, UserMetadataIsCarriedOnlyWhenSwitchedOn) {
  kvo::vex::PutObjectArgs put;
  put.UserMeta = {{"Color", "blue"}, {"owner-team", "storage"}};
  ASSERT_TRUE(store_.client().PutObjectFromString("src", "with-meta", "payload", &put).ok());
  sources::SourceSettings settings = sources::CurrentSourceSettings();
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    settings.CopyUserMeta = on;
    sources::SetSourceSettings(settings);
    dispatch::TaskInfo t;
    t.SrcType = dispatch::MIGRATE_FROM_VEX_TO_VEX;
    t.SrcAk = worker_test::kAk;
    t.SrcSk = worker_test::kSk;
    t.SrcEndpoint = store_.endpoint();
    t.SrcBucketName = "src";
    t.SrcObjectName = "with-meta";
    fillDestination(t, on ? "meta-on" : "meta-off", 7);
    t.DstStorageClass = "SAME_AS_SOURCE";
    auto [status, err] = Run(t, 1);
    ASSERT_EQ(status, VEX_OK) << err;
    auto meta = store_.Head("dst", t.DstObjectName);
    ASSERT_TRUE(meta.has_value());
    std::map<std::string, std::string> got;
    for (const auto& [k, v] : meta->UserMeta) {
      std::string lower = k;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower != kCrc64MetaName) got[lower] = v;
    }
    if (on) {
      EXPECT_EQ(got, (std::map<std::string, std::string>{{"color", "blue"}, {"owner-team", "storage"}}));
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
  settings.CopyUserMeta = false;
  sources::SetSourceSettings(settings);
}

}  // namespace
}  // namespace tidemark::worker
