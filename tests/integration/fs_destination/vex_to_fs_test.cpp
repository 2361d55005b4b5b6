// VEX objects downloaded into a local destination directory through a real vex-store on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "dispatch/task.h"
#include "integration/vex_store/store_fixture.h"
#include "kvo/vex_client.h"
#include "util/crc64.h"
#include "worker/fs_destination.h"
#include "worker/worker_error_code.h"

namespace tidemark::worker {
namespace {
namespace fs = std::filesystem;

// Puts objects into a running store, downloads them with migratorVEXToFS and compares the returned
// code, the error text and the files on disk with what was put. The fixture supplies the client
// and a destination below the store's root directory, and Task() describes one download into it.
// Failure cases arm a fault in the store or pass a writer that alters bytes, then check that an
// earlier file is still there. ReadAll yields an empty string for a file that cannot be opened, so
// existence is checked separately where it matters.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class VexToFsWireTest : public testsupport::StoreFixture {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because root_ and Address() are used below.
    StoreFixture::SetUp();
    // Only the path is set. Tests that need an earlier file create the directory themselves; the
    // others leave that to the download.
    dst_ = root_ + "/dst";
    kvo::vex::VexClientConfiguration cfg;
    cfg.Ak = "AK1";
    cfg.Sk = "SK1";
    cfg.Endpoint = "http://" + Address();
    auto c = kvo::vex::NewClientWithConfig(cfg);
    ASSERT_TRUE(c.ok()) << c.error().text();
    client_ = *c;
  }

  // The destination name is the full path, with DstPrefix as the directory it has to stay under.
  dispatch::TaskInfo Task(const std::string& object, const std::string& dstName) {
    dispatch::TaskInfo t;
    t.SrcType = 14;
    t.SrcBucketName = "bkt";
    t.SrcObjectName = object;
    t.DstEndpoint = "FILESYSTEM";
    t.DstPrefix = dst_;
    t.DstObjectName = dst_ + "/" + dstName;
    return t;
  }

  std::string dst_;
  std::shared_ptr<kvo::vex::Client> client_;
};

TEST_F(VexToFsWireTest, ObjectsArriveByteIdentical) {
  std::string big(300 * 1024 + 7, '\0');
  // 7919 is odd, so the pattern runs through all 256 byte values, zero and line feed included,
  // before it repeats.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 256);
  // The cases cover an empty object, directories that have to be created on the way, and a key
  // whose "%20" must stay literal text.
  struct Case {
    std::string key;
    std::string content;
  } cases[] = {
      {"plain.txt", "hello"},
      {"empty", ""},
      {"nested/dir/big.bin", big},
      {"odd name %20+&=.txt", "odd"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Put("/bkt/" + c.key, c.content).status, 200) << c.key;
    auto [code, st] = migratorVEXToFS(*client_, Task(c.key, c.key), 1);
    EXPECT_EQ(code, VEX_OK) << c.key << (st.ok() ? "" : st.error().text);
    EXPECT_EQ(ReadAll(fs::path(dst_) / c.key), c.content) << c.key;
  }
}

TEST_F(VexToFsWireTest, ExistingFileIsReplaced) {
  fs::create_directories(dst_);
  // The old text is longer than the new one, so writing over it without truncation would leave a
  // tail behind.
  std::ofstream(dst_ + "/f") << "an older and much longer content";
  ASSERT_EQ(Put("/bkt/f", "new").status, 200);
  auto [code, st] = migratorVEXToFS(*client_, Task("f", "f"), 2);
  EXPECT_EQ(code, VEX_OK);
  EXPECT_EQ(ReadAll(fs::path(dst_) / "f"), "new");
}

TEST_F(VexToFsWireTest, FolderMarkerMakesOnlyTheDirectory) {
  // No object is put under this key, so success cannot depend on finding one in the store.
  auto [code, st] = migratorVEXToFS(*client_, Task("folder/", "folder/"), 3);
  EXPECT_EQ(code, VEX_OK);
  EXPECT_TRUE(fs::is_directory(fs::path(dst_) / "folder"));
  EXPECT_TRUE(fs::is_empty(fs::path(dst_) / "folder"));
}

TEST_F(VexToFsWireTest, FailedDownloadsReportStatus10) {
  fs::create_directories(dst_);
  std::ofstream(dst_ + "/kept") << "good earlier copy";
  ASSERT_EQ(Put("/bkt/kept", std::string(64 * 1024, 'k')).status, 200);
  // The fault is armed after the put and names GET, so it is the download that gets cut short.
  ArmFaults("mode=truncate,method=GET");
  struct Case {
    std::string key;
    std::string dstName;
  } cases[] = {{"kept", "kept"}, {"missing-object", "missing"}};
  // A body that breaks off and an object that does not exist must give the same code and text.
  for (const auto& c : cases) {
    auto [code, st] = migratorVEXToFS(*client_, Task(c.key, c.dstName), 4);
    EXPECT_EQ(code, GET_OBJECT_ERROR) << c.key;
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, kTextDownloadVexToFs);
  }
  // The failed download must not have touched the earlier file, nor left a partial one for the
  // missing object.
  EXPECT_EQ(ReadAll(fs::path(dst_) / "kept"), "good earlier copy");
  EXPECT_FALSE(fs::exists(fs::path(dst_) / "missing"));
}

// The content proof of a download: what the store states of the object (its MD5 entity tag,
// the CRC-64/NVME a worker recorded) is checked against the bytes read, and the file is read
// back before it replaces the destination. A mismatch is status 20 and the earlier file stays.
TEST_F(VexToFsWireTest, ContentProofCatchesChangedBytes) {
  // 200 * 1024 + 3 is 204803, the byte count that the "flipped-in-file" message must state.
  std::string data(200 * 1024 + 3, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 31) % 255);
  // Flips one bit in the middle of the chunk, yet reports success for the full length. The damage
  // can then be noticed only by reading the file back.
  auto flipWritten = [](int fd, const char* p, size_t n) -> Status {
    std::string chunk(p, n);
    chunk[n / 2] ^= 0x01;
    return ::write(fd, chunk.data(), n) == static_cast<ssize_t>(n) ? Ok() : Status(Error("write failed"));
  };
  // "recorded-other" stores a checksum with its lowest bit changed, so the bytes are intact and
  // just the recorded value disagrees. In the flipped cases the data itself changes, on the way or
  // in the file.
  struct Case {
    std::string key;
    std::string recordedCrc;  // user metadata put with the object; empty: none
    std::string fault;
    FileWriter write;
    std::string want;  // empty: copied
  } cases[] = {
      {"plain", "", "", {}, ""},
      {"recorded", util::Crc64Text(util::Crc64Nvme(data)), "", {}, ""},
      {"flipped-in-reply", "", "mode=flip,method=GET", {}, "content checksum mismatch: MD5 of the bytes read is "},
      {"recorded-other", util::Crc64Text(util::Crc64Nvme(data) ^ 1), "", {},
       "content checksum mismatch: CRC-64/NVME of the bytes read is " + util::Crc64Text(util::Crc64Nvme(data)) +
           ", the source states " + util::Crc64Text(util::Crc64Nvme(data) ^ 1) + " (x-kvo-meta-tidemark-crc64nvme)"},
      {"flipped-in-file", "", "", flipWritten, "content checksum mismatch: the file written holds 204803 bytes with "},
  };
  fs::create_directories(dst_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    kvo::vex::PutObjectArgs args;
    if (!c.recordedCrc.empty()) args.UserMeta["tidemark-crc64nvme"] = c.recordedCrc;
    ASSERT_TRUE(client_->PutObjectFromString("bkt", c.key, data, &args).ok());
    // An earlier file in every case shows both outcomes: replaced on success, kept on a mismatch.
    std::ofstream(dst_ + "/" + c.key) << "good earlier copy";
    if (!c.fault.empty()) ArmFaults(c.fault);
    auto [code, st] = migratorVEXToFS(*client_, Task(c.key, c.key), 6, c.write);
    // The fault must not reach the put and download of the next case.
    if (!c.fault.empty()) ArmFaults("");
    if (c.want.empty()) {
      EXPECT_EQ(code, VEX_OK) << (st.ok() ? "" : st.error().text);
      EXPECT_EQ(ReadAll(fs::path(dst_) / c.key), data);
      continue;
    }
    EXPECT_EQ(code, CONTENT_CHECKSUM_MISMATCH);
    ASSERT_FALSE(st.ok());
    // Only the start is compared, since the rest of some messages holds computed checksums.
    EXPECT_EQ(st.error().text.rfind(c.want, 0), 0u) << st.error().text;
    EXPECT_EQ(ReadAll(fs::path(dst_) / c.key), "good earlier copy");
  }
  // Nothing is left beside the destinations.
  EXPECT_EQ(std::distance(fs::directory_iterator(dst_), fs::directory_iterator()), 5);
}

TEST_F(VexToFsWireTest, TraversalIsRefusedBeforeAnyRequest) {
  ASSERT_EQ(Put("/bkt/x", "payload").status, 200);
  dispatch::TaskInfo t = Task("x", "");
  // This resolves to "escaped" beside dst_, although the text starts with dst_. A plain prefix
  // comparison would let it through.
  t.DstObjectName = dst_ + "/a/../../escaped";
  auto [code, st] = migratorVEXToFS(*client_, t, 5);
  EXPECT_EQ(code, INIT_TASK_INSTANCE_ERROR);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, kTextFsDirConflict);
  EXPECT_FALSE(fs::exists(fs::path(root_) / "escaped"));
  // The refusal comes before the destination directory is created.
  EXPECT_FALSE(fs::exists(dst_));
}

}  // namespace
}  // namespace tidemark::worker
