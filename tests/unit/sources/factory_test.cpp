#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sources/data_source.h"
#include "sources/fs_data_source.h"
#include "sources/vex_data_source.h"

namespace tidemark::sources {
namespace {

// Restores the process-wide source settings when a test ends.
struct SettingsScope {
  SourceSettings saved = CurrentSourceSettings();
  ~SettingsScope() { SetSourceSettings(saved); }
};

TEST(FactoryTest, EveryTypeTable) {
  SettingsScope scope;
  // The VEX types must reach the VEX constructor; with the address check on, a loopback
  // endpoint is refused before any connection is made.
  SourceSettings s;
  s.IsCheckInternalIP = true;
  SetSourceSettings(s);
  const std::string file = ::testing::TempDir() + "/factory-src.txt";
  std::ofstream(file) << "abc";

  struct Case {
    int32_t type;
    std::string wantErr;  // empty: a source is built
  };
  std::vector<Case> cases = {
      {0, "taskType: 0 not suppost"},
      {16, "taskType: 16 not suppost"},
      {-1, "taskType: -1 not suppost"},
      {8, "check dest endpoint: 127.0.0.1:9 failed, err: host: 127.0.0.1 has an internal address: 127.0.0.1"},
      {14, "check dest endpoint: 127.0.0.1:9 failed, err: host: 127.0.0.1 has an internal address: 127.0.0.1"},
      {11, "sessionToken should not be empty"},  // the share source needs its token
      {9, "no safe http client"},                  // the URL source needs the worker's safe client
      {13, ""},
      {15, ""},
  };
  // Provider sources dial through the address check: a loopback endpoint is never reached.
  const std::string refused = ": no valid addrs";
  cases.push_back({6, refused});
  cases.push_back({7, refused});
  for (int32_t t : {1, 2, 3, 5, 10}) cases.push_back({t, refused});
  // A Kodo domain without a scheme does not make a URL.
  cases.push_back({4, "parse \"127.0.0.1:9/" + file + "\": invalid URL"});
  for (const auto& c : cases) {
    dispatch::TaskInfo info;
    info.SrcType = c.type;
    info.SrcEndpoint = "127.0.0.1:9";
    info.SrcBucketName = "factory-bucket-" + std::to_string(c.type);  // a fresh cache key per case
    info.SrcAk = "ak";
    info.SrcRegion = "us-east-1";
    info.SrcStorageClass = "STANDARD";
    info.SrcSk = "sk";
    info.SrcObjectName = file;
    info.ObjectSize = 3;
    auto src = newDataSource(info, 11);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(src.ok()) << c.type << ": " << src.error().text;
      EXPECT_NE(dynamic_cast<FSDataSource*>(src->get()), nullptr) << c.type;
    } else if (c.wantErr == refused) {
      ASSERT_FALSE(src.ok()) << c.type;
      EXPECT_NE(src.error().text.find(refused), std::string::npos) << c.type << ": " << src.error().text;
    } else {
      ASSERT_FALSE(src.ok()) << c.type;
      EXPECT_EQ(src.error().text, c.wantErr) << c.type;
    }
  }
  std::filesystem::remove(file);
}

TEST(FactoryTest, VexStorageClassTable) {
  const int64_t now = 1700000000;
  const std::string restored = "ongoing-request=\"false\", expiry-date=\"Fri, 01 Jan 2100 00:00:00 GMT\"";
  const std::string expired = "ongoing-request=\"false\", expiry-date=\"Mon, 01 Jan 2001 00:00:00 GMT\"";
  struct Case {
    std::string cls, restore, want, wantErr;
  };
  const std::vector<Case> cases = {
      {"", "", "STANDARD", ""},
      {"STANDARD", "", "STANDARD", ""},
      {"MAZ_STANDARD", "", "STANDARD", ""},
      {"STANDARD_IA", "", "STANDARD_IA", ""},
      {"MAZ_STANDARD_IA", "", "STANDARD_IA", ""},
      {"COLD", "", "COLD", ""},
      {"ARCHIVE", restored, "ARCHIVE", ""},
      {"ARCHIVE", expired, "", "source storage class: ARCHIVE not allow download, it must be retrieved after thawing"},
      {"ARCHIVE", "ongoing-request=\"true\"", "", "source storage class: ARCHIVE not allow download, it must be retrieved after thawing"},
      {"GLACIER", "", "", "source storage class: GLACIER not support"},
      {"standard", "", "", "source storage class: standard not support"},
  };
  for (const auto& c : cases) {
    auto r = vexStorageClass(c.cls, c.restore, now);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.ok()) << c.cls;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.cls;
      EXPECT_EQ(r.error().text, c.wantErr);
    }
  }
}

}  // namespace
}  // namespace tidemark::sources
