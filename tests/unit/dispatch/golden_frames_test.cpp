// The frames of docs/rpc.md, byte for byte: each record is encoded by the code and framed,
// and the result must equal the hex block of the same name on that page.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "dispatch/messages.h"
#include "rpc/frame.h"

namespace tidemark::dispatch {
namespace {

// Every "```golden NAME" block of the page, decoded from hex.
std::map<std::string, std::string> GoldenBlocks(const std::string& path) {
  std::ifstream in(path);
  std::map<std::string, std::string> out;
  std::string line, name, bytes;
  bool inBlock = false;
  while (std::getline(in, line)) {
    if (!inBlock && line.rfind("```golden ", 0) == 0) {
      inBlock = true;
      name = line.substr(10);
      bytes.clear();
    } else if (inBlock && line == "```") {
      inBlock = false;
      out[name] = bytes;
    } else if (inBlock) {
      std::istringstream hex(line);
      std::string pair;
      while (hex >> pair) bytes.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
    }
  }
  return out;
}

TEST(GoldenFramesTest, CodeWritesTheDocumentedBytes) {
  GetTaskRequest get;
  get.TaskNum = 2;
  get.SecurityToken = "tok";
  get.ClientIP = "10.0.0.9";
  CompleteTaskRequest notify;
  notify.TaskType = 0;
  notify.TaskID = "t-1";
  notify.RetCode = -1;
  notify.ErrInfo = "\xc3\xa9";
  notify.ClientIP = "";
  notify.ObjectSize = std::numeric_limits<int64_t>::max();
  RenewTaskResponse renew;
  renew.Code = 459;
  renew.ErrMsg = "gone";
  const std::map<std::string, std::string> want = {
      {"get-task-request", rpc::EncodeFrame(rpc::kKindRequest, 1, "TaskServer.GetTask", Encode(get))},
      {"invalid-token-reply", rpc::EncodeFrame(rpc::kKindReply, 1, "invalid token", "")},
      {"notify-request", rpc::EncodeFrame(rpc::kKindRequest, 300, "TaskServer.NotifyTask", Encode(notify))},
      {"renew-reply", rpc::EncodeFrame(rpc::kKindReply, 258, "", Encode(renew))},
  };
  const auto golden = GoldenBlocks(std::string(TIDEMARK_SOURCE_DIR) + "/docs/rpc.md");
  ASSERT_EQ(golden.size(), want.size());
  for (const auto& [name, bytes] : want) {
    SCOPED_TRACE(name);
    auto it = golden.find(name);
    ASSERT_NE(it, golden.end());
    EXPECT_EQ(::testing::PrintToString(it->second), ::testing::PrintToString(bytes));
    // And the page's bytes parse back into the same frame.
    rpc::Frame f;
    auto took = rpc::ParseFrame(it->second, 1 << 20, f);
    ASSERT_TRUE(took.ok()) << took.error().text;
    EXPECT_EQ(*took, it->second.size());
  }
}

}  // namespace
}  // namespace tidemark::dispatch
