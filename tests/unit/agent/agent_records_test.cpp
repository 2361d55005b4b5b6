/*
 * Pins the JSON form of the agent's records in both directions. Requests go through EncodeJson and
 * are mostly compared as exact text, so member names, order and defaults all count. Replies are
 * parsed by nlohmann::json first and then handed to DecodeJson, which has to be lenient about key
 * case and unknown members but strict about value types and ranges. The last test covers how a
 * task item prints through util::Format.
 */
#include "agent/agent_records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/crypto.h"
#include "util/format.h"

namespace tidemark::agent {
namespace {

// With no tasks the member is still written, as [] rather than null or nothing.
TEST(AgentRecords, EmptyTaskListRegistersWithEmptyArray) {
  EXPECT_EQ(EncodeJson(AgentInitializationConfig{}), R"({"taskIdList":[]})");
  EXPECT_EQ(EncodeJson(AgentInitializationConfig{{"t1", "t2"}}), R"({"taskIdList":["t1","t2"]})");
}

// The comparison is on the whole text, so reordering members breaks it even where the JSON would
// mean the same. DispatchDone is never set here and must still appear, as false.
TEST(AgentRecords, UpdateRequestKeepsDocumentedMemberOrder) {
  AgentUpdateReqConfig req;
  UpdateTaskReqItem item;
  item.Name = "n";
  item.TaskID = "t";
  item.FinishedCount = 3;
  item.FailedCount = 1;
  item.TotalBytes = 40;
  item.Offset = 77;
  item.SliceDispatchDone = true;
  item.NeedUpdateListURL = true;
  item.FailedTasks.push_back({"a b", 10, "STANDARD", "boom \"quoted\""});
  req.TaskUpdateInfo.push_back(item);
  req.AgentToken = "tok";
  EXPECT_EQ(EncodeJson(req),
            R"({"taskUpdateInfo":[{"name":"n","taskId":"t","finishedCount":3,"failedCount":1,"totalBytes":40,)"
            R"("offset":77,"sliceDispatchDone":true,"dispatchDone":false,"needUpdateListUrl":true,)"
            R"("failedTasks":[{"objectName":"a b","size":10,"storageClass":"STANDARD","errInfo":"boom \"quoted\""}]}],)"
            R"("agentToken":"tok"})");
  // An item without failures still carries an empty list.
  req.TaskUpdateInfo[0].FailedTasks.clear();
  EXPECT_NE(EncodeJson(req).find(R"("failedTasks":[])"), std::string::npos);
}

// These records are filled by position, so reordering their fields changes what is sent. The four
// numbers 2, 10, 99 and 1 differ, which makes a swap show up in the text.
TEST(AgentRecords, OtherRequestsEncodeTheirKeys) {
  EXPECT_EQ(EncodeJson(AgentQuitReqConfig{"tok"}), R"({"agentToken":"tok"})");
  EXPECT_EQ(EncodeJson(AgentGetUploadSTSReq{3600, "t", "bj"}), R"({"expirationTime":3600,"taskId":"t","region":"bj"})");
  EXPECT_EQ(EncodeJson(AgentFileSystemNotify{2, 10, 99, 1, "t", "b"}),
            R"({"sliceIndexNum":2,"totalCount":10,"totalBytes":99,"fsListDone":1,"taskId":"t","dstBucket":"b"})");
}

TEST(AgentRecords, BytesThatAreNotUtf8NeverMakeAReportUnsendable) {
  AgentUpdateReqConfig req;
  UpdateTaskReqItem item;
  // 0xff and 0xfe can never occur in UTF-8, and 0xc3 opens a two-byte sequence that is cut off by
  // the end of the string.
  item.FailedTasks.push_back({std::string("bad\xff\xfe"), 1, "", std::string("err\xc3")});
  req.TaskUpdateInfo.push_back(item);
  std::string out = EncodeJson(req);
  auto parsed = nlohmann::json::parse(out);  // throws when the text is not valid JSON
  // EF BF BD is U+FFFD, the replacement character. Each of the two bad bytes yields one, and the
  // valid "bad" before them is kept.
  EXPECT_EQ(parsed["taskUpdateInfo"][0]["failedTasks"][0]["objectName"], "bad\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(AgentRecords, RepliesDecodeWithoutRegardToCaseAndIgnoreUnknownMembers) {
  auto j = nlohmann::json::parse(R"({"STATUSCODE":1,"Message":"ok","agenttoken":"tok","unknown":{"x":[1,2]},
    "Result":[{"SRCBUCKET":"src","taskid":"t1","RunningStatus":2,"srcakencrypt":")" +
                                 util::Base64Encode(std::string("\x01\x02\xff", 3)) + R"(",
      "dispatchDone":true,"offset":12,"dailyStartTime":-120,"keepPath":1,"urlList":"u","extra":null}]})");
  AgentInitResBody body;
  ASSERT_TRUE(DecodeJson(j, &body).ok());
  EXPECT_EQ(body.StatusCode, 1);
  EXPECT_EQ(body.Message, "ok");
  EXPECT_EQ(body.AgentToken, "tok");
  ASSERT_EQ(body.Result.size(), 1u);
  const TaskInfoItem& t = body.Result[0];
  EXPECT_EQ(t.SrcBucket, "src");
  EXPECT_EQ(t.TaskID, "t1");
  EXPECT_EQ(t.RunningStatus, 2);
  // The encrypted key travels as base64 and is decoded to raw bytes: "AQL/" becomes 01 02 ff. The
  // field can therefore hold bytes that are not text.
  EXPECT_EQ(t.SrcAkEncrypt, std::string("\x01\x02\xff", 3));
  EXPECT_TRUE(t.DispatchDone);
  EXPECT_EQ(t.Offset, 12);
  EXPECT_EQ(t.DailyStartTime, -120);
  EXPECT_EQ(t.KeepPath, 1);
  // The wire name is urlList although the field is called SrcObjectURL.
  EXPECT_EQ(t.SrcObjectURL, "u");
}

// Absent members are no error; they leave the record's fields empty.
TEST(AgentRecords, BareStatusDecodesToEmptyRecord) {
  AgentListTaskResBody body;
  ASSERT_TRUE(DecodeJson(nlohmann::json::parse(R"({"statusCode":4})"), &body).ok());
  EXPECT_EQ(body.StatusCode, 4);
  EXPECT_TRUE(body.Message.empty());
  EXPECT_TRUE(body.Result.empty());
}

TEST(AgentRecords, UpdateAnswerDecodes) {
  AgentUpdateResBody body;
  ASSERT_TRUE(DecodeJson(nlohmann::json::parse(
                             R"({"statusCode":1,"result":[{"taskId":"t","dispatchDone":false,"nextSliceFileName":"s2",
                             "nextSliceFileUrl":"http://h/s2?x=1","nextUrlValid":true,"statusCode":7}]})"),
                         &body)
                  .ok());
  ASSERT_EQ(body.Result.size(), 1u);
  EXPECT_EQ(body.Result[0].NextSliceFileName, "s2");
  EXPECT_EQ(body.Result[0].NextSliceFileURL, "http://h/s2?x=1");
  EXPECT_TRUE(body.Result[0].NextURLValid);
  // The item has a statusCode of its own, 7 here, next to the 1 of the enclosing reply; the two
  // must not be mixed up.
  EXPECT_EQ(body.Result[0].StatusCode, 7);
}

TEST(AgentRecords, WrongTypesAndBadDocumentsAreErrors) {
  // Every text is valid JSON, so the failure has to come from DecodeJson and not from the parser.
  // 1.5 must not be truncated, 4294967296 is 2^32 and does not fit 32 bits, and
  // 18446744073709551615 is 2^64-1, beyond a signed 64-bit offset.
  const char* cases[] = {
      R"({"statusCode":"1"})",
      R"({"statusCode":1.5})",
      R"({"statusCode":4294967296})",
      R"({"statusCode":1,"result":{"taskId":"t"}})",
      R"({"statusCode":1,"result":[1]})",
      R"({"statusCode":1,"result":[{"dispatchDone":"yes"}]})",
      R"({"statusCode":1,"result":[{"SrcAkEncrypt":"not base64!"}]})",
      R"({"statusCode":1,"result":[{"offset":18446744073709551615}]})",
      R"([1,2])",
  };
  for (const char* c : cases) {
    AgentListTaskResBody body;
    EXPECT_FALSE(DecodeJson(nlohmann::json::parse(c), &body).ok()) << c;
  }
}

TEST(AgentRecords, PrintedTaskItemLeavesOutEncryptedKeys) {
  TaskInfoItem t;
  t.TaskID = "t1";
  t.SrcAkEncrypt = "SECRET-AK-BYTES";
  t.DstSkEncrypt = "SECRET-SK-BYTES";
  // All three verbs are tried because a record can be logged with any of them, and the latter two
  // conventionally add field names. Finding "t1" shows that the item was really printed, so the
  // two absence checks cannot pass on empty output.
  for (const char* verb : {"%v", "%+v", "%#v"}) {
    std::string s = util::Format(verb, t);
    EXPECT_NE(s.find("t1"), std::string::npos) << s;
    EXPECT_EQ(s.find("SECRET"), std::string::npos) << s;
    EXPECT_EQ(s.find("Encrypt"), std::string::npos) << s;
  }
}

}  // namespace
}  // namespace tidemark::agent
