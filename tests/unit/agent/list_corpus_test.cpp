// The inputs kept for the list_line and json_replies fuzz targets: slice lines decode to a
// task or nothing and survive being written again; reply bodies decode to a record or an
// error without throwing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/agent_records.h"
#include "agent/list_file.h"
#include "agent/url_path.h"
#include "dispatch/task.h"
#include "kvo/kvo_request.h"
#include "kvo/vex_model.h"
#include "support/fuzz_corpus.h"
#include "util/query_escape.h"

namespace tidemark::agent {
namespace {

// An entry is cut at its newlines and each line is decoded, then rebuilt from its decoded fields
// and decoded again. Bytes after the last newline are not decoded as a line, but the escape check
// at the end of the loop still covers them.
TEST(ListLineCorpus, EveryKeptLineDecodesAndSurvivesRewriting) {
  const auto corpus = tidemark::testing::FuzzCorpus("list_line");
  ASSERT_FALSE(corpus.empty());
  for (const auto& [name, bytes] : corpus) {
    size_t start = 0;
    for (size_t nl = bytes.find('\n'); nl != std::string::npos; nl = bytes.find('\n', start)) {
      // The line keeps its newline: in "a X 1\nb" the newline is at 5, so six characters are taken
      // and the search resumes at 6.
      const std::string line = bytes.substr(start, nl + 1 - start);
      start = nl + 1;
      std::vector<std::string> fields = SplitListLine(line);
      ASSERT_FALSE(fields.empty()) << name;
      ListLine l = DecodeListLine(fields);
      EXPECT_EQ(l.ok, fields.size() >= 3) << name;
      if (!l.ok) continue;
      (void)ParseURLPath(l.srcName);
      // The storage class is written back unescaped, unlike the names, so rewriting is limited to
      // classes that are not empty and hold no white space.
      if (!l.srcNameDecoded || l.storageClass.empty() ||
          l.storageClass.find_first_of(" \t\r\v\f") != std::string::npos) {
        continue;
      }
      std::string again = util::QueryEscape(l.srcName) + " " + l.storageClass + " " + std::to_string(l.size);
      // A destination is written only if it adds something: "k X 5 d%zz" decodes with destination
      // k, so it is rebuilt as "k X 5", which must fall back to the same name.
      if (fields.size() == 4 && l.dstName != l.srcName) again += " " + util::QueryEscape(l.dstName);
      ListLine back = DecodeListLine(SplitListLine(again + "\n"));
      EXPECT_TRUE(back.ok && back.srcNameDecoded) << name;
      EXPECT_EQ(back.srcName, l.srcName) << name;
      EXPECT_EQ(back.storageClass, l.storageClass) << name;
      EXPECT_EQ(back.size, l.size) << name;
      EXPECT_EQ(back.dstName, l.dstName) << name;
    }
    auto unescaped = dispatch::QueryUnescape(util::QueryEscape(bytes));
    ASSERT_TRUE(unescaped.ok()) << name;
    EXPECT_EQ(*unescaped, bytes) << name;
  }
}

template <typename T>
void ExpectRecordOrExplainedError(const nlohmann::json& j, const std::string& name) {
  T out;
  Status st = DecodeJson(j, &out);
  if (!st.ok()) {
    EXPECT_FALSE(st.error().text.empty()) << name;
  }
}

TEST(JsonRepliesCorpus, EveryKeptBodyDecodesOrFails) {
  const auto corpus = tidemark::testing::FuzzCorpus("json_replies");
  ASSERT_FALSE(corpus.empty());
  for (const auto& [name, body] : corpus) {
    // The raw body goes in before any parsing, so bodies that are not JSON are covered here too.
    EXPECT_NO_THROW((void)kvo::ParseServiceError(400, "Bad Request", "req-1", body)) << name;
    nlohmann::json j;
    try {
      j = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception&) {
      continue;
    }
    EXPECT_NO_THROW({
      ExpectRecordOrExplainedError<AgentInitResBody>(j, name);
      ExpectRecordOrExplainedError<AgentListTaskResBody>(j, name);
      ExpectRecordOrExplainedError<AgentUpdateResBody>(j, name);
      ExpectRecordOrExplainedError<AgentFileSystemNotifyResBody>(j, name);
      ExpectRecordOrExplainedError<AgentGetUploadSTSRes>(j, name);
      TaskInfoItem item;
      if (DecodeJson(j, &item).ok()) (void)util::Format("%v %+v", item, item);
      kvo::vex::InitiateMultipartUploadResult init;
      (void)kvo::vex::FromJson(j, &init);
      kvo::vex::CompleteMultipartUploadResult done;
      (void)kvo::vex::FromJson(j, &done);
      kvo::vex::ListMultipartUploadsResult uploads;
      if (kvo::vex::FromJson(j, &uploads).ok()) {
        // A missing key or a value that is not an array must give an empty vector; an array of
        // three must give three entries, with none dropped.
        const nlohmann::json* list = kvo::FindKeyFold(j, "uploads");
        EXPECT_EQ(uploads.Uploads.size(), list && list->is_array() ? list->size() : 0u) << name;
      }
      kvo::vex::ListPartsResult parts;
      if (kvo::vex::FromJson(j, &parts).ok()) {
        const nlohmann::json* list = kvo::FindKeyFold(j, "parts");
        EXPECT_EQ(parts.Parts.size(), list && list->is_array() ? list->size() : 0u) << name;
      }
      kvo::vex::GetObjectAclResult acl;
      if (kvo::vex::FromJson(j, &acl).ok()) {
        kvo::vex::GetObjectAclResult again;
        // ASSERT_TRUE returns from the whole test, so a failure here also ends the run over the
        // remaining bodies.
        ASSERT_TRUE(kvo::vex::FromJson(kvo::vex::ToJson(acl), &again).ok()) << name;
        // The body itself is not compared, since decoding may drop parts of it; what was decoded
        // must be stable when written and read once more.
        EXPECT_EQ(kvo::vex::ToJson(again), kvo::vex::ToJson(acl)) << name;
      }
    }) << name;
  }
}

}  // namespace
}  // namespace tidemark::agent
