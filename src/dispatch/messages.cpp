/*
 * Encodes and decodes the messages exchanged between agent and workers. No field name or number is
 * passed to the writer, so the order of the calls is the format: each Encode and its Decode must
 * handle the same fields in the same order and with matching kinds. Decoders read straight through
 * and return the reader's verdict from Finish, so a record may be partly overwritten when decoding
 * fails. Tasks can be written from a TaskInfo or directly from a TransferTask, and Get reads both.
 */
#include "dispatch/messages.h"

#include <type_traits>

#include "rpc/codec.h"

namespace tidemark::dispatch {

namespace {

// One field order for both: a TaskInfo as it is, and a transfer-task record as
// ToTaskInfo gives it (plain credentials and RequestID empty), without making the copy.
// `c` holds the fields a record shares with its migration task: the TaskInfo itself, or the
// record's Settings.
template <class T, class C>
void PutFields(rpc::Writer& w, const T& t, const C& c) {
  constexpr bool kRecord = std::is_same_v<T, TransferTask>;
  // Handles fields that a TransferTask does not supply. The accessors are generic lambdas and the
  // branch is chosen at compile time, so for a TransferTask they are never instantiated and the
  // fields need not exist there.
  auto plain = [&](const auto& field) {
    if constexpr (kRecord) {
      // The empty value holds the field's place. Leaving it out would make Get read each later
      // field from the wrong position.
      w.Bytes({});
    } else {
      w.Bytes(field(t));
    }
  };
  w.Int(t.Type);
  w.Int(c.SrcType);
  plain([](const auto& x) -> const std::string& { return x.SrcAk; });
  plain([](const auto& x) -> const std::string& { return x.SrcSk; });
  plain([](const auto& x) -> const std::string& { return x.SrcStsToken; });
  w.Bytes(c.SrcAkEncrypt);
  w.Bytes(c.SrcSkEncrypt);
  w.Bytes(c.SrcStsTokenEncrypt);
  w.Bytes(c.SrcEndpoint);
  w.Bytes(c.SrcBucketName);
  w.Bytes(t.SrcObjectName);
  w.Bytes(c.SrcRegion);
  w.Bytes(t.SrcStorageClass);
  w.Bytes(c.SrcPrefix);
  plain([](const auto& x) -> const std::string& { return x.DstAk; });
  plain([](const auto& x) -> const std::string& { return x.DstSk; });
  w.Bytes(c.DstAkEncrypt);
  w.Bytes(c.DstSkEncrypt);
  w.Bytes(c.DstEndpoint);
  w.Bytes(c.DstBucketName);
  w.Bytes(t.DstObjectName);
  w.Bytes(c.DstRegion);
  w.Bytes(c.DstPrefix);
  w.Bytes(c.DstStorageClass);
  w.Bytes(c.DstBucketStorageClass);
  w.Bytes(c.DstACL);
  w.Int(c.EncryptionType);
  w.Bytes(c.MigTaskInfoID);
  w.Bytes(t.TaskID);
  w.Bytes(c.UserID);
  w.Int(c.Strategy);
  plain([](const auto& x) -> const std::string& { return x.RequestID; });
  // In a TransferTask the size is atomic and needs an explicit load; in a TaskInfo it is a plain
  // number.
  if constexpr (kRecord) {
    w.Int(t.ObjectSize.load());
  } else {
    w.Int(t.ObjectSize);
  }
  w.Bytes(t.SrcObjectURL);
  w.Bool(t.ErrTask);
}

void Put(rpc::Writer& w, const TaskInfo& t) { PutFields(w, t, t); }
// Settings is dereferenced unchecked, here and in RecordSizeBound, so a record must have its
// settings before it is encoded.
void PutRecord(rpc::Writer& w, const TransferTask& t) { PutFields(w, t, *t.Settings); }

// An upper bound of PutRecord's output, so the reply is written into one allocation.
size_t RecordSizeBound(const TransferTask& t) {
  const TransferSettings& c = *t.Settings;
  // 35 is the number of fields PutFields writes: 23 texts listed below, 6 blanks, 5 numbers and a
  // flag. Texts of 400 bytes in total give a bound of 750. A field added to PutFields must be
  // counted here, and its text added to the list, or the bound no longer holds.
  size_t n = 35 * 10;  // a tag or length of at most 10 bytes per field
  for (const std::string* f : {&c.SrcAkEncrypt, &c.SrcSkEncrypt, &c.SrcStsTokenEncrypt, &c.SrcEndpoint,
                               &c.SrcBucketName, &t.SrcObjectName, &c.SrcRegion, &t.SrcStorageClass, &c.SrcPrefix,
                               &c.DstAkEncrypt, &c.DstSkEncrypt, &c.DstEndpoint, &c.DstBucketName, &t.DstObjectName,
                               &c.DstRegion, &c.DstPrefix, &c.DstStorageClass, &c.DstBucketStorageClass, &c.DstACL,
                               &c.MigTaskInfoID, &t.TaskID, &c.UserID, &t.SrcObjectURL}) {
    n += f->size();
  }
  return n;
}

// Mirrors PutFields line by line, so a change to one needs the same change in the other, and both
// ends must then run the new format. Type, SrcType and Strategy are read as 32-bit values.
void Get(rpc::Reader& r, TaskInfo& t) {
  t.Type = r.Int32();
  t.SrcType = r.Int32();
  t.SrcAk = r.Bytes();
  t.SrcSk = r.Bytes();
  t.SrcStsToken = r.Bytes();
  t.SrcAkEncrypt = r.Bytes();
  t.SrcSkEncrypt = r.Bytes();
  t.SrcStsTokenEncrypt = r.Bytes();
  t.SrcEndpoint = r.Bytes();
  t.SrcBucketName = r.Bytes();
  t.SrcObjectName = r.Bytes();
  t.SrcRegion = r.Bytes();
  t.SrcStorageClass = r.Bytes();
  t.SrcPrefix = r.Bytes();
  t.DstAk = r.Bytes();
  t.DstSk = r.Bytes();
  t.DstAkEncrypt = r.Bytes();
  t.DstSkEncrypt = r.Bytes();
  t.DstEndpoint = r.Bytes();
  t.DstBucketName = r.Bytes();
  t.DstObjectName = r.Bytes();
  t.DstRegion = r.Bytes();
  t.DstPrefix = r.Bytes();
  t.DstStorageClass = r.Bytes();
  t.DstBucketStorageClass = r.Bytes();
  t.DstACL = r.Bytes();
  t.EncryptionType = r.Int();
  t.MigTaskInfoID = r.Bytes();
  t.TaskID = r.Bytes();
  t.UserID = r.Bytes();
  t.Strategy = r.Int32();
  t.RequestID = r.Bytes();
  t.ObjectSize = r.Int();
  t.SrcObjectURL = r.Bytes();
  t.ErrTask = r.Bool();
}

}  // namespace

std::string Encode(const TaskInfo& m) {
  rpc::Writer w;
  Put(w, m);
  return w.Take();
}

Status Decode(std::string_view body, TaskInfo& m) {
  rpc::Reader r(body);
  Get(r, m);
  return r.Finish("TaskInfo");
}

std::string Encode(const GetTaskRequest& m) {
  rpc::Writer w;
  w.Int(m.TaskNum);
  w.Bytes(m.SecurityToken);
  w.Bytes(m.ClientIP);
  return w.Take();
}

Status Decode(std::string_view body, GetTaskRequest& m) {
  rpc::Reader r(body);
  m.TaskNum = r.Int();
  m.SecurityToken = r.Bytes();
  m.ClientIP = r.Bytes();
  return r.Finish("GetTaskRequest");
}

std::string Encode(const GetTaskResponse& m) {
  rpc::Writer w;
  // The count goes first because the decoder needs it to know where the tasks end and Code begins.
  w.Uint(m.Tasks.size());
  for (const auto& t : m.Tasks) Put(w, t);
  w.Int(m.Code);
  return w.Take();
}

// Must write the same layout as Encode(GetTaskResponse) with Code 0, since the same Decode reads
// both. It works from the stored records, which saves building a TaskInfo for each task.
std::string EncodeGetTaskResponse(const std::vector<TransferTaskPtr>& tasks) {
  rpc::Writer w;
  // Ten bytes each for the task count and Code, the two values outside the tasks.
  size_t bound = 20;
  for (const auto& t : tasks) bound += RecordSizeBound(*t);
  w.buffer().reserve(bound);
  w.Uint(tasks.size());
  for (const auto& t : tasks) PutRecord(w, *t);
  w.Int(0);  // Code
  return w.Take();
}

Status Decode(std::string_view body, GetTaskResponse& m) {
  rpc::Reader r(body);
  uint64_t n = r.Count();
  // Drops tasks left from an earlier use of the record, as the loop below only appends.
  m.Tasks.clear();
  // No reserve from the peer's count: a decoded TaskInfo is far larger than its
  // smallest encoding, so the list grows only with tasks actually present.
  for (uint64_t i = 0; i < n && r.ok(); ++i) {
    // The entry is added before it is read, so a failed read leaves a partial last one. A count of
    // 5 with data for two tasks ends the loop after the third entry, and the caller must discard
    // the list when Finish reports the error.
    m.Tasks.emplace_back();
    Get(r, m.Tasks.back());
  }
  m.Code = r.Int();
  return r.Finish("GetTaskResponse");
}

std::string Encode(const CompleteTaskRequest& m) {
  rpc::Writer w;
  w.Int(m.TaskType);
  w.Bytes(m.TaskID);
  w.Int(m.RetCode);
  w.Bytes(m.ErrInfo);
  w.Bytes(m.ClientIP);
  w.Int(m.ObjectSize);
  return w.Take();
}

Status Decode(std::string_view body, CompleteTaskRequest& m) {
  rpc::Reader r(body);
  // Assigned from views: a request decoded into a reused record costs no allocation.
  m.TaskType = r.Int32();
  // BytesView refers to memory inside the body, so the text is copied here and the record stays
  // valid after the body is gone. Assigning reuses the string's existing capacity.
  m.TaskID.assign(r.BytesView());
  m.RetCode = r.Int32();
  m.ErrInfo.assign(r.BytesView());
  m.ClientIP.assign(r.BytesView());
  m.ObjectSize = r.Int();
  return r.Finish("CompleteTaskRequest");
}

std::string Encode(const CompleteTaskResponse& m) {
  rpc::Writer w;
  w.Int(m.Code);
  w.Bytes(m.ErrMsg);
  return w.Take();
}

Status Decode(std::string_view body, CompleteTaskResponse& m) {
  rpc::Reader r(body);
  // Read as 32 bits, unlike Code in GetTaskResponse, which is read with Int.
  m.Code = r.Int32();
  m.ErrMsg = r.Bytes();
  return r.Finish("CompleteTaskResponse");
}

std::string Encode(const RenewTaskRequest& m) {
  rpc::Writer w;
  w.Int(m.TaskType);
  w.Bytes(m.TaskID);
  return w.Take();
}

Status Decode(std::string_view body, RenewTaskRequest& m) {
  rpc::Reader r(body);
  m.TaskType = r.Int32();
  // Copied from a view as in CompleteTaskRequest, so a reused record can keep its string buffer.
  m.TaskID.assign(r.BytesView());
  return r.Finish("RenewTaskRequest");
}

}  // namespace tidemark::dispatch
