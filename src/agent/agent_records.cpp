/*
 * Turns the agent's requests to the control plane into JSON text and fills reply records from
 * parsed JSON. Decoding goes through one chained reader: a call looks up a member, converts it
 * into the caller's field and returns the reader, and done() hands back the outcome. The first
 * error is kept and turns later reads into no-ops, so a decoder can be one unbroken chain. Lists
 * call the matching item decoder for their elements. A record may be partly filled when decoding
 * fails, so the status must be checked before the record is used.
 */
#include "agent/agent_records.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "config/record_format.h"
#include "dispatch/types.h"
#include "kvo/kvo_request.h"
#include "util/crypto.h"

namespace tidemark::agent {
namespace {

using nlohmann::json;

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The type is the one the field expects, not the one found in the document.
Error TypeError(std::string_view key, std::string_view type) {
  return util::Errorf("json: cannot unmarshal into field %s of type %s", key, type);
}

// These two must be declared ahead of Fields::List. They live in the unnamed namespace, where
// argument-dependent lookup from the template would not find them. The TaskInfoItem overload needs
// no such line, as it sits in the same namespace as its argument type.
Status DecodeJson(const json& j, UpdateResItem* out);
Status DecodeJson(const json& j, FileSystemFetchStatus* out);

// Reads members by name without regard to case; absent or null members leave the field as
// it is, so a record decodes its zero values for them.
class Fields {
 public:
  // A document that is not an object becomes an ordinary first error, so find returns before it
  // ever searches j_ and the chain still ends in done().
  explicit Fields(const json& j) : j_(j) {
    if (!j.is_object()) fail(Error("json: cannot unmarshal non-object into a reply record"));
  }

  Fields& Str(std::string_view key, std::string* out) {
    if (const json* v = find(key)) {
      if (v->is_string()) *out = v->get<std::string>();
      else fail(TypeError(key, "string"));
    }
    return *this;
  }
  Fields& Int(std::string_view key, int64_t* out) {
    if (const json* v = find(key)) {
      // nlohmann parses a non-negative integer as unsigned, so a value above INT64_MAX has to be
      // caught before the conversion. 9223372036854775807 is accepted, 9223372036854775808 is
      // refused, and 3.0 is refused because it parses as a float.
      if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))) {
        *out = v->get<int64_t>();
      } else {
        fail(TypeError(key, "int64"));
      }
    }
    return *this;
  }
  Fields& Int32(std::string_view key, int32_t* out) {
    int64_t wide = *out;
    // Presence is noted before Int runs, because find returns null once an error is set. An absent
    // member thus skips the range check and leaves the field alone.
    const bool had = find(key) != nullptr;
    Int(key, &wide);
    // Int has already refused non-integers; this step only narrows. 2147483647 is stored, while
    // 2147483648 fits int64 but is reported as not being an int32.
    if (had && err_.ok()) {
      if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) {
        fail(TypeError(key, "int32"));
      } else {
        *out = static_cast<int32_t>(wide);
      }
    }
    return *this;
  }
  Fields& Bool(std::string_view key, bool* out) {
    if (const json* v = find(key)) {
      if (v->is_boolean()) *out = v->get<bool>();
      else fail(TypeError(key, "bool"));
    }
    return *this;
  }
  // The member must be a string of base64, and the field receives the raw bytes: "AQI=" becomes
  // the two bytes 1 and 2. On a decoding error the field keeps its earlier value.
  Fields& Bytes(std::string_view key, std::string* out) {
    if (const json* v = find(key)) {
      if (!v->is_string()) return fail(TypeError(key, "[]uint8"));
      auto raw = util::Base64Decode(v->get<std::string>());
      if (!raw) return fail(util::Errorf("json: field %s is not base64: %s", key, raw.error().text));
      *out = std::move(*raw);
    }
    return *this;
  }
  // Elements are decoded into a separate vector that replaces the target only after the last one
  // succeeds. One bad element therefore leaves the old list whole, and an empty array empties it.
  template <typename T>
  Fields& List(std::string_view key, std::vector<T>* out) {
    if (const json* v = find(key)) {
      if (!v->is_array()) return fail(TypeError(key, "array"));
      std::vector<T> items;
      for (const json& e : *v) {
        T item;
        // Checked here so that the error names the list's key; the item decoder's own message for
        // a non-object does not. A null element is refused too, unlike a null member.
        if (!e.is_object()) return fail(TypeError(key, "array of objects"));
        if (Status st = DecodeJson(e, &item); !st.ok()) return fail(st.error());
        items.push_back(std::move(item));
      }
      *out = std::move(items);
    }
    return *this;
  }
  // Gives the first error of the chain, or success. Fields read before the error keep their new
  // values.
  Status done() const { return err_; }

 private:
  // The single gate for the readers: after an error it reports every member as absent, which is
  // what makes the rest of the chain harmless. A JSON null counts as absent too.
  const json* find(std::string_view key) const {
    if (!err_.ok()) return nullptr;
    const json* v = kvo::FindKeyFold(j_, key);
    return v && !v->is_null() ? v : nullptr;
  }
  // Keeps the first error, since later ones could not add a cause. Returning the reader lets a
  // method fail and end in one statement.
  Fields& fail(Error e) {
    if (err_.ok()) err_ = Status(std::move(e));
    return *this;
  }
  // Only a reference is held, so the document must outlive the reader and any copy of it.
  const json& j_;
  Status err_;
};

// Every reply record begins with its message and application status.
Fields ReplyFields(const json& j, std::string* message, int32_t* statusCode) {
  Fields f(j);
  f.Str("message", message).Int32("statusCode", statusCode);
  // The returned reader still points at the caller's document and carries any error already met,
  // so the caller simply goes on chaining.
  return f;
}

// The replies that carry a list of results and its count.
template <typename Reply>
Fields ListReplyFields(const json& j, Reply* out) {
  Fields f = ReplyFields(j, &out->Message, &out->StatusCode);
  // The element type of Result selects the item decoder. TotalCount is taken as sent and is not
  // compared with the length of the list.
  f.List("result", &out->Result).Int("totalCount", &out->TotalCount);
  return f;
}

// The item's statusCode is 64 bits wide, unlike the 32-bit one of the enclosing reply, hence Int
// and not Int32.
Status DecodeJson(const json& j, UpdateResItem* out) {
  return Fields(j)
      .Str("name", &out->Name)
      .Str("taskId", &out->TaskID)
      .Bool("dispatchDone", &out->DispatchDone)
      .Str("nextSliceFileName", &out->NextSliceFileName)
      .Str("nextSliceFileUrl", &out->NextSliceFileURL)
      .Bool("nextUrlValid", &out->NextURLValid)
      .Int("statusCode", &out->StatusCode)
      .done();
}

// fetchDone is an integer on the wire, so a JSON true would be refused.
Status DecodeJson(const json& j, FileSystemFetchStatus* out) {
  return Fields(j).Str("fileName", &out->FileName).Str("fileUrl", &out->FileURL).Int("fetchDone", &out->FetchDone).done();
}

}  // namespace

std::string EncodeJson(const AgentInitializationConfig& v) {
  json j = json::object();
  // The array is created up front so that an agent without tasks sends "taskIdList":[] and not an
  // object lacking the member.
  j["taskIdList"] = json::array();
  for (const auto& id : v.TaskIDList) j["taskIdList"].push_back(id);
  return Dump(j);
}

std::string EncodeJson(const AgentUpdateReqConfig& v) {
  // nlohmann keeps members sorted; the documented order is kept by writing them by hand.
  std::string out = "{\"taskUpdateInfo\":[";
  for (size_t i = 0; i < v.TaskUpdateInfo.size(); ++i) {
    const UpdateTaskReqItem& t = v.TaskUpdateInfo[i];
    if (i) out += ",";
    // Dump turns each text into a quoted and escaped JSON string, so no quotes are added around it
    // here. Numbers and booleans are written bare.
    out += "{\"name\":" + Dump(t.Name) + ",\"taskId\":" + Dump(t.TaskID) +
           ",\"finishedCount\":" + std::to_string(t.FinishedCount) +
           ",\"failedCount\":" + std::to_string(t.FailedCount) + ",\"totalBytes\":" + std::to_string(t.TotalBytes) +
           ",\"offset\":" + std::to_string(t.Offset) +
           ",\"sliceDispatchDone\":" + (t.SliceDispatchDone ? "true" : "false") +
           ",\"dispatchDone\":" + (t.DispatchDone ? "true" : "false") +
           ",\"needUpdateListUrl\":" + (t.NeedUpdateListURL ? "true" : "false") + ",\"failedTasks\":[";
    for (size_t k = 0; k < t.FailedTasks.size(); ++k) {
      const FailedTaskItem& f = t.FailedTasks[k];
      if (k) out += ",";
      out += "{\"objectName\":" + Dump(f.ObjectName) + ",\"size\":" + std::to_string(f.Size) +
             ",\"storageClass\":" + Dump(f.StorageClass) + ",\"errInfo\":" + Dump(f.ErrInfo) + "}";
    }
    out += "]}";
  }
  // With no tasks and the token t1 the result is {"taskUpdateInfo":[],"agentToken":"t1"}.
  out += "],\"agentToken\":" + Dump(v.AgentToken) + "}";
  return out;
}

// fsListDone goes out as a number, not as true or false. The two text members must pass through
// Dump for their quotes and escapes.
std::string EncodeJson(const AgentFileSystemNotify& v) {
  return "{\"sliceIndexNum\":" + std::to_string(v.SliceIndexNum) + ",\"totalCount\":" + std::to_string(v.TotalCount) +
         ",\"totalBytes\":" + std::to_string(v.TotalBytes) + ",\"fsListDone\":" + std::to_string(v.FsListDone) +
         ",\"taskId\":" + Dump(v.TaskID) + ",\"dstBucket\":" + Dump(v.DstBucket) + "}";
}

std::string EncodeJson(const AgentQuitReqConfig& v) { return "{\"agentToken\":" + Dump(v.AgentToken) + "}"; }

std::string EncodeJson(const AgentGetUploadSTSReq& v) {
  return "{\"expirationTime\":" + std::to_string(v.ExpirationTime) + ",\"taskId\":" + Dump(v.TaskID) +
         ",\"region\":" + Dump(v.Region) + "}";
}

// Some wire names differ from the fields they fill: urlList goes to SrcObjectURL. The four
// encrypted key members arrive as base64 and are stored as raw bytes, and strategy is the one
// 32-bit number.
Status DecodeJson(const json& j, TaskInfoItem* out) {
  return Fields(j)
      .Str("name", &out->Name)
      .Str("taskId", &out->TaskID)
      .Int("runningStatus", &out->RunningStatus)
      .Int("migrationDone", &out->MigrationDone)
      .Int32("strategy", &out->Strategy)
      .Bytes("SrcAkEncrypt", &out->SrcAkEncrypt)
      .Bytes("SrcSkEncrypt", &out->SrcSkEncrypt)
      .Str("srcProvider", &out->SrcProvider)
      .Str("srcBucket", &out->SrcBucket)
      .Str("srcPrefix", &out->SrcPrefix)
      .Str("srcEndpoint", &out->SrcEndpoint)
      .Str("srcRegion", &out->SrcRegion)
      .Str("urlList", &out->SrcObjectURL)
      .Bytes("DstAkEncrypt", &out->DstAkEncrypt)
      .Bytes("DstSkEncrypt", &out->DstSkEncrypt)
      .Str("dstBucket", &out->DstBucket)
      .Str("dstPrefix", &out->DstPrefix)
      .Str("dstEndpoint", &out->DstEndpoint)
      .Str("dstRegion", &out->DstRegion)
      .Str("dstAcl", &out->DstACL)
      .Str("dstStorageClass", &out->DstStorageClass)
      .Str("dstBucketStorageClass", &out->DstBucketStorageClass)
      .Int("totalCount", &out->TotalCount)
      .Int("totalBytes", &out->TotalBytes)
      .Int("finishedCount", &out->FinishedCount)
      .Int("failedCount", &out->FailedCount)
      .Str("listFileSliceUrl", &out->ListFileSliceURL)
      .Str("listFileSliceName", &out->ListFileSliceName)
      .Int("listFileSliceIndex", &out->ListFileSliceIndex)
      .Int("offset", &out->Offset)
      .Bool("dispatchDone", &out->DispatchDone)
      .Int("dailyStartTime", &out->DailyStartTime)
      .Int("dailyEndTime", &out->DailyEndTime)
      .Int("keepPath", &out->KeepPath)
      .Int("fileSystemListDone", &out->FileSystemListDone)
      .Int("srcObjectStartTime", &out->SrcObjectStartTime)
      .Int("srcObjectEndTime", &out->SrcObjectEndTime)
      .Str("notIncludeConfig", &out->NotIncludeConfig)
      .done();
}

// The token is read last, so a malformed result list leaves AgentToken untouched.
Status DecodeJson(const json& j, AgentInitResBody* out) {
  return ListReplyFields(j, out).Str("agentToken", &out->AgentToken).done();
}

Status DecodeJson(const json& j, AgentListTaskResBody* out) { return ListReplyFields(j, out).done(); }

Status DecodeJson(const json& j, AgentUpdateResBody* out) { return ListReplyFields(j, out).done(); }

Status DecodeJson(const json& j, AgentFileSystemNotifyResBody* out) {
  return ReplyFields(j, &out->Message, &out->StatusCode)
      .Int("allFetchDone", &out->AllFetchDone)
      .List("fetchStatus", &out->FetchStatus)
      .done();
}

Status DecodeJson(const json& j, AgentGetUploadSTSRes* out) {
  return ReplyFields(j, &out->Message, &out->StatusCode)
      .Str("encryptedAk", &out->EncryptedAk)
      .Str("encryptedSk", &out->EncryptedSk)
      .Str("sessionToken", &out->SessionToken)
      .Str("bucketName", &out->BucketName)
      .Str("endpoint", &out->Endpoint)
      .done();
}

// Fields are listed by hand, so a new member of the record stays out of the output until it is
// added here. The four encrypted keys must stay out, because the dispatch loop traces every listed
// task with %#v.
std::string FormatValue(const TaskInfoItem& v, const util::FormatSpec& verbSpec) {
  config::RecordPrinter p("agent.TaskInfoItem", verbSpec);
  p.Field("Name", v.Name)
      .Field("TaskID", v.TaskID)
      .Field("RunningStatus", v.RunningStatus)
      .Field("MigrationDone", v.MigrationDone)
      .Field("Strategy", v.Strategy)
      .Field("SrcProvider", v.SrcProvider)
      .Field("SrcBucket", v.SrcBucket)
      .Field("SrcPrefix", v.SrcPrefix)
      .Field("SrcEndpoint", v.SrcEndpoint)
      .Field("SrcRegion", v.SrcRegion)
      .Field("SrcObjectURL", v.SrcObjectURL)
      .Field("DstBucket", v.DstBucket)
      .Field("DstPrefix", v.DstPrefix)
      .Field("DstEndpoint", v.DstEndpoint)
      .Field("DstRegion", v.DstRegion)
      .Field("DstACL", v.DstACL)
      .Field("DstStorageClass", v.DstStorageClass)
      .Field("DstBucketStorageClass", v.DstBucketStorageClass)
      .Field("TotalCount", v.TotalCount)
      .Field("TotalBytes", v.TotalBytes)
      .Field("FinishedCount", v.FinishedCount)
      .Field("FailedCount", v.FailedCount)
      .Field("ListFileSliceURL", v.ListFileSliceURL)
      .Field("ListFileSliceName", v.ListFileSliceName)
      .Field("ListFileSliceIndex", v.ListFileSliceIndex)
      .Field("Offset", v.Offset)
      .Field("DispatchDone", v.DispatchDone)
      .Field("DailyStartTime", v.DailyStartTime)
      .Field("DailyEndTime", v.DailyEndTime)
      .Field("KeepPath", v.KeepPath)
      .Field("FileSystemListDone", v.FileSystemListDone)
      .Field("SrcObjectStartTime", v.SrcObjectStartTime)
      .Field("SrcObjectEndTime", v.SrcObjectEndTime)
      .Field("NotIncludeConfig", v.NotIncludeConfig);
  return p.Done();
}

std::string FormatValue(const AgentFileSystemNotify& v, const util::FormatSpec& verbSpec) {
  config::RecordPrinter p("agent.AgentFileSystemNotify", verbSpec);
  p.Field("SliceIndexNum", v.SliceIndexNum)
      .Field("TotalCount", v.TotalCount)
      .Field("TotalBytes", v.TotalBytes)
      .Field("FsListDone", v.FsListDone)
      .Field("TaskID", v.TaskID)
      .Field("DstBucket", v.DstBucket);
  return p.Done();
}

std::string AgentStatusName(int32_t statusCode) {
  const auto& names = dispatch::AgentStatusMap();
  auto name = names.find(statusCode);
  return name == names.end() ? std::string() : name->second;
}

}  // namespace tidemark::agent
