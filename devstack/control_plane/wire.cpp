/*
 * Decodes the JSON bodies of the control plane's operations into plain records. ParseObject comes
 * first: it bounds the nesting, parses the text and insists on an object; the Decode functions
 * then read members out of that value by case-insensitive name. Their reads report a status, and
 * the caller gets either the record or the first error, so no half-filled record leaves here.
 */
#include "control_plane/wire.h"

#include "kvo/kvo_request.h"

namespace tidemark::devstack::controlplane {

namespace {

using nlohmann::json;
using kvo::JsonField;

// Deepest bracket nesting of a JSON text, strings skipped; counted before parsing so that the
// parser never meets a body built to exhaust it.
size_t NestingDepth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    // {"a":[1]} gives 2 and ["[["] gives 1. A closer with nothing open is ignored, which keeps the
    // unsigned depth from wrapping below zero; mismatched brackets are left to the parser.
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return deepest;
}

Error Malformed(const std::string& what) { return Error("malformed body: " + what); }

// The objects of an array member; absent or null gives none.
Result<std::vector<const json*>> ObjectList(const json& object, std::string_view key) {
  // The pointers refer to elements inside the parsed body, so the body must outlive the list.
  std::vector<const json*> out;
  const json* v = kvo::FindKeyFold(object, key);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return Malformed(std::string(key) + " is not a list");
  for (const auto& e : *v) {
    if (!e.is_object()) return Malformed(std::string(key) + " holds a member that is not an object");
    out.push_back(&e);
  }
  return out;
}

Result<ReportItem> DecodeReportItem(const json& o) {
  ReportItem it;
  Status st = FirstError({JsonField(o, "name", &it.name), JsonField(o, "taskId", &it.taskId),
                          JsonField(o, "finishedCount", &it.finishedCount), JsonField(o, "failedCount", &it.failedCount),
                          JsonField(o, "totalBytes", &it.totalBytes), JsonField(o, "offset", &it.offset),
                          ReadBool(o, "sliceDispatchDone", &it.sliceDispatchDone),
                          ReadBool(o, "dispatchDone", &it.dispatchDone),
                          ReadBool(o, "needUpdateListUrl", &it.needUpdateListUrl)});
  if (!st) return st.error();
  auto failed = ObjectList(o, "failedTasks");
  if (!failed) return failed.error();
  for (const json* f : *failed) {
    FailedObject fo;
    st = FirstError({JsonField(*f, "objectName", &fo.objectName), JsonField(*f, "size", &fo.size),
                     JsonField(*f, "storageClass", &fo.storageClass), JsonField(*f, "errInfo", &fo.errInfo)});
    // One bad failedTasks entry refuses the item and, through DecodeUpdate, the whole report.
    if (!st) return st.error();
    it.failedTasks.push_back(std::move(fo));
  }
  return it;
}

}  // namespace

// The braced list is evaluated in full, left to right, before this runs: a failed read does not
// stop the later ones, and the leftmost failure is the one reported. Callers must therefore
// discard what was read when this fails.
Status FirstError(std::initializer_list<Status> reads) {
  for (const auto& r : reads) {
    if (!r) return r;
  }
  return Ok();
}

Result<json> ParseObject(std::string_view text) {
  // Depth 64 still passes and 65 is refused.
  if (NestingDepth(text) > kMaxJsonDepth) return Malformed("nested too deeply");
  // Exceptions are off, so bad input yields a discarded value instead of a throw.
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Malformed("not valid JSON");
  if (!j.is_object()) return Malformed("not a JSON object");
  return j;
}

Status ReadBool(const json& object, std::string_view key, bool* out) {
  const json* v = kvo::FindKeyFold(object, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_boolean()) return Error("json: cannot unmarshal into field " + std::string(key) + " of type bool");
  *out = v->get<bool>();
  return Ok();
}

namespace {

// A record whose members `read` fills, or the first reading error.
template <typename Record, typename Read>
Result<Record> Decoded(const Read& read) {
  // Starts from the record's default values; the status from read decides whether the record is
  // handed on.
  Record r;
  if (Status st = read(r); !st) return st.error();
  return r;
}

}  // namespace

Result<InitRequest> DecodeInit(const json& body) {
  return Decoded<InitRequest>([&](InitRequest& r) { return JsonField(body, "taskIdList", &r.taskIdList); });
}

Result<UpdateRequest> DecodeUpdate(const json& body) {
  UpdateRequest r;
  if (auto st = JsonField(body, "agentToken", &r.agentToken); !st) return st.error();
  auto items = ObjectList(body, "taskUpdateInfo");
  if (!items) return items.error();
  for (const json* o : *items) {
    // Items are decoded in order and nothing is returned until all have passed, so an error in the
    // third also drops the first two.
    auto it = DecodeReportItem(*o);
    if (!it) return it.error();
    r.items.push_back(std::move(*it));
  }
  return r;
}

Result<FsNotifyRequest> DecodeFsNotify(const json& body) {
  return Decoded<FsNotifyRequest>([&](FsNotifyRequest& r) {
    return FirstError({JsonField(body, "sliceIndexNum", &r.sliceIndexNum), JsonField(body, "totalCount", &r.totalCount),
                       JsonField(body, "totalBytes", &r.totalBytes), JsonField(body, "fsListDone", &r.fsListDone),
                       JsonField(body, "taskId", &r.taskId), JsonField(body, "dstBucket", &r.dstBucket)});
  });
}

Result<QuitRequest> DecodeQuit(const json& body) {
  return Decoded<QuitRequest>([&](QuitRequest& r) { return JsonField(body, "agentToken", &r.agentToken); });
}

Result<StsRequest> DecodeSts(const json& body) {
  return Decoded<StsRequest>([&](StsRequest& r) {
    return FirstError({JsonField(body, "expirationTime", &r.expirationTime), JsonField(body, "taskId", &r.taskId),
                       JsonField(body, "region", &r.region)});
  });
}

}  // namespace tidemark::devstack::controlplane
