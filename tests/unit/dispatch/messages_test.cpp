#include "dispatch/messages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "rpc/codec.h"
#include "rpc/frame.h"

namespace tidemark::dispatch {
namespace {

TaskInfo Sample(int i) {
  TaskInfo t;
  t.Type = 0;
  t.SrcType = 13;
  t.SrcAkEncrypt = std::string("\x00\xff\x01", 3);
  t.DstSkEncrypt = std::string(300, '\x7f');
  t.SrcObjectName = "dir/\xe4\xb8\xad/obj" + std::to_string(i);
  t.TaskID = "id" + std::to_string(i);
  t.EncryptionType = -1;
  t.Strategy = 2;
  t.ObjectSize = -(int64_t(1) << 40);
  t.ErrTask = true;
  return t;
}

TEST(MessagesTest, RecordsRoundTrip) {
  GetTaskResponse rsp;
  for (int i = 0; i < 3; ++i) rsp.Tasks.push_back(Sample(i));
  rsp.Code = 7;
  GetTaskResponse back;
  ASSERT_TRUE(Decode(Encode(rsp), back).ok());
  ASSERT_EQ(back.Tasks.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(back.Tasks[i], rsp.Tasks[i]);
  EXPECT_EQ(back.Code, 7);

  CompleteTaskRequest c{0, "tid", -1, "failed", "10.0.0.1", 99};
  CompleteTaskRequest cb;
  ASSERT_TRUE(Decode(Encode(c), cb).ok());
  EXPECT_EQ(cb.TaskID, "tid");
  EXPECT_EQ(cb.RetCode, -1);
  EXPECT_EQ(cb.ErrInfo, "failed");
  EXPECT_EQ(cb.ClientIP, "10.0.0.1");
  EXPECT_EQ(cb.ObjectSize, 99);

  GetTaskRequest g{-5, "tok", "ip"};
  GetTaskRequest gb;
  ASSERT_TRUE(Decode(Encode(g), gb).ok());
  EXPECT_EQ(gb.TaskNum, -5);
  EXPECT_EQ(gb.SecurityToken, "tok");
}

TEST(MessagesTest, TruncatedAndPaddedBodiesAreRejected) {
  GetTaskResponse rsp;
  rsp.Tasks.push_back(Sample(1));
  std::string body = Encode(rsp);
  GetTaskResponse out;
  for (size_t cut = 0; cut < body.size(); ++cut) {
    EXPECT_FALSE(Decode(std::string_view(body).substr(0, cut), out).ok()) << cut;
  }
  EXPECT_FALSE(Decode(body + "x", out).ok());
  RenewTaskRequest r;
  EXPECT_FALSE(Decode("", r).ok());
}

// Random and mutated bodies: decoding either fails cleanly or yields a record that
// survives its own round trip; it never reads past the input or allocates beyond it.
TEST(MessagesTest, HostileBodiesNeverMisbehave) {
  std::mt19937 rng(12345);
  GetTaskResponse seed;
  seed.Tasks.push_back(Sample(2));
  seed.Tasks.push_back(Sample(3));
  const std::string base = Encode(seed);
  int decoded = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string body;
    if (iter % 2 == 0) {
      body = base;
      int flips = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < flips; ++k) body[rng() % body.size()] = static_cast<char>(rng());
    } else {
      body.resize(rng() % 64);
      for (auto& c : body) c = static_cast<char>(rng());
    }
    GetTaskResponse m;
    if (Decode(body, m).ok()) {
      ++decoded;
      GetTaskResponse again;
      ASSERT_TRUE(Decode(Encode(m), again).ok());
      ASSERT_EQ(again.Tasks, m.Tasks);
      ASSERT_LE(m.Tasks.size(), body.size());
    }
    CompleteTaskRequest c;
    (void)Decode(body, c);
    GetTaskRequest g;
    (void)Decode(body, g);
  }
  EXPECT_GT(decoded, 0);  // some mutations only change field contents
}

// The fewest bytes one encoded TaskInfo takes: every field empty or zero, one byte each.
size_t MinTaskInfoBytes() { return Encode(TaskInfo{}).size(); }

// A peer announces far more tasks than its body holds: the list grows with the tasks
// actually decoded, never with the announced count.
TEST(MessagesTest, AnnouncedTaskCountDoesNotSizeTheList) {
  struct Case {
    const char* name;
    uint64_t count;
    size_t filler;  // zero bytes after the count: each TaskInfo{} decodes from a run of them
  };
  const Case cases[] = {
      {"count equals the body size", 200000, 200000},
      {"count just fits", 4000, 4000},
      {"count beyond the body", 200001, 200000},
  };
  for (const auto& c : cases) {
    rpc::Writer w;
    w.Uint(c.count);
    std::string body = w.Take() + std::string(c.filler, '\0');
    GetTaskResponse m;
    EXPECT_FALSE(Decode(body, m).ok()) << c.name;
    size_t most = body.size() / MinTaskInfoBytes();
    EXPECT_LE(m.Tasks.capacity(), 2 * most + 1) << c.name;
  }
}

// Every input kept in the fuzz corpus (seeds and anything that ever crashed a decoder)
// parses and decodes to a value or an error, with lists bounded by the bytes present.
TEST(MessagesCorpus, EveryKeptInputDecodesOrFails) {
  const std::filesystem::path dir = std::filesystem::path(TIDEMARK_SOURCE_DIR) / "tests/fuzz/corpus/rpc_frame";
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string input = bytes.str();
    std::vector<std::string> bodies = {input};
    rpc::Frame f;
    auto took = rpc::ParseFrame(input, 1 << 20, f);
    if (took.ok() && *took > 0) bodies.push_back(f.body);
    for (const auto& body : bodies) {
      GetTaskResponse m;
      Status st = Decode(body, m);
      if (!st.ok()) {
        EXPECT_FALSE(st.error().text.empty()) << entry.path();
      }
      EXPECT_LE(m.Tasks.capacity(), 2 * (body.size() / MinTaskInfoBytes()) + 1) << entry.path();
    }
    ++files;
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace tidemark::dispatch
