// The shipped example configuration is accepted by the reader and passes the check.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/configure.h"
#include "config/configure_schema.h"
#include "config/reader.h"
#include "test_dir.h"

namespace tidemark::config {
namespace {

// Loads the shipped example file into a Configure record, compares chosen fields, then walks the
// schema to see that the file's text names each section and key. A second test loads it again,
// points two paths at a temporary directory and runs CheckValid, which must accept the record and
// print nothing.
TEST(ExampleConf, ReadsEveryKey) {
  Configure cfg;
  const std::string path = std::string(TIDEMARK_SOURCE_DIR) + "/conf/agent.conf.example";
  Status st = LoadConfigure(cfg, path);
  ASSERT_TRUE(st.ok()) << st.error().text;
  EXPECT_EQ(cfg.Agent.Type, "agent");
  EXPECT_EQ(cfg.Agent.MigrationTaskList, (std::vector<std::string>{"task-0001", "task-0002"}));
  EXPECT_EQ(cfg.Worker.BlockSize, 8388608);
  EXPECT_EQ(cfg.FlowControl.BucketFlowControl, (std::vector<std::string>{"my-bucket:100:200:1"}));
  EXPECT_EQ(cfg.Agent.SrcInternalEndpoint, "");

  // Every key of the record appears in the example.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  Configure probe;
  for (const auto& section : ConfigureSchema(probe)) {
    EXPECT_NE(text.str().find("[" + section.name + "]"), std::string::npos) << section.name;
    for (const auto& var : section.variables) {
      // The key must start a line and be followed by one space and '=', so a commented-out key
      // does not count. For Type the text sought is a newline and then "Type =".
      EXPECT_NE(text.str().find("\n" + var.name + " ="), std::string::npos) << var.name;
    }
  }
}

TEST(ExampleConf, PassesTheCheckWithLocalPaths) {
  testing::TempDir dir;
  Configure cfg;
  ASSERT_TRUE(LoadConfigure(cfg, std::string(TIDEMARK_SOURCE_DIR) + "/conf/agent.conf.example").ok());
  cfg.Log.LogPath = dir.Join("logs");
  cfg.Agent.DataPath = dir.Join("data");
  std::ostringstream out;
  ASSERT_TRUE(cfg.CheckValid(out).ok());
  EXPECT_EQ(out.str(), "");  // nothing needed correcting
  EXPECT_EQ(cfg.FlowControl.BandWidth.load(), 1000 * 131072LL);
}

}  // namespace
}  // namespace tidemark::config
