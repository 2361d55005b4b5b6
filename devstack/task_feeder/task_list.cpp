/*
 * Turns a text file with one JSON object per line into transfer tasks. Each line is parsed on its
 * own, and a table from field name to setter checks every value and writes it either into the task
 * or into the settings object attached to it. The file reader then adds what a single line cannot
 * know: the line number, an ID where none was given, and the test that IDs are unique. The first
 * error stops the reading, so a caller gets the complete list or none of it.
 */
#include "task_feeder/task_list.h"

#include <fstream>
#include <functional>
#include <map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "util/crypto.h"
#include "util/format.h"

namespace tidemark::devstack {

namespace {

using nlohmann::json;
// A field goes either into the record or into the settings it carries.
using Setter = std::function<Status(const json&, dispatch::TransferTask&, dispatch::TransferSettings&)>;

// The value is read as 64 bits and then held against the range of the target type: 3000000000 is
// refused for an int32_t field instead of being cut. A number written as 1.0 is a float to the
// JSON library and is refused too. On an error out keeps its old value.
template <typename T>
Status GetInt(const json& v, const char* key, T& out) {
  if (!v.is_number_integer()) return util::Errorf("%s: want an integer", key);
  int64_t x = v.get<int64_t>();
  if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) return util::Errorf("%s: out of range", key);
  out = static_cast<T>(x);
  return Ok();
}

Status GetStr(const json& v, const char* key, std::string& out) {
  if (!v.is_string()) return util::Errorf("%s: want a string", key);
  out = v.get<std::string>();
  return Ok();
}

// The field receives the decoded bytes, which need not be printable text; a decoding error is
// passed on with the field name in front.
Status GetBytes(const json& v, const char* key, std::string& out) {
  if (!v.is_string()) return util::Errorf("%s: want a base64 string", key);
  auto d = util::Base64Decode(v.get<std::string>());
  if (!d) return util::Errorf("%s: %s", key, d.error().text);
  out = std::move(*d);
  return Ok();
}

// The table is built on the first call and shared by later ones. A name that is not in it is
// refused by ParseTaskLine, so a new task field can be used in files only after it gets an entry
// here.
const std::map<std::string, Setter>& Setters() {
  using T = dispatch::TransferTask;
  using S = dispatch::TransferSettings;
// #F makes the member name serve as JSON key and as label in error messages, so renaming a member
// also changes the file format.
#define STR(F) {#F, [](const json& v, T& t, S&) { return GetStr(v, #F, t.F); }}
#define INT(F) {#F, [](const json& v, T& t, S&) { return GetInt(v, #F, t.F); }}
#define SETTING_STR(F) {#F, [](const json& v, T&, S& s) { return GetStr(v, #F, s.F); }}
#define SETTING_BYTES(F) {#F, [](const json& v, T&, S& s) { return GetBytes(v, #F, s.F); }}
#define SETTING_INT(F) {#F, [](const json& v, T&, S& s) { return GetInt(v, #F, s.F); }}
// Fields the worker fills itself: accepted only empty, so nobody expects them to travel.
#define WORKER_ONLY(F) {#F, [](const json& v, T&, S&) -> Status { \
    std::string s; \
    if (auto st = GetStr(v, #F, s); !st) return st; \
    if (!s.empty()) return Error(#F " is filled by the worker; give plain credentials in the matching *Encrypt field with EncryptionType 0"); \
    return Ok(); }}
  static const std::map<std::string, Setter> m = {
      INT(Type),
      SETTING_INT(SrcType),
      WORKER_ONLY(SrcAk),
      WORKER_ONLY(SrcSk),
      WORKER_ONLY(SrcStsToken),
      SETTING_BYTES(SrcAkEncrypt),
      SETTING_BYTES(SrcSkEncrypt),
      SETTING_BYTES(SrcStsTokenEncrypt),
      SETTING_STR(SrcEndpoint),
      SETTING_STR(SrcBucketName),
      STR(SrcObjectName),
      SETTING_STR(SrcRegion),
      STR(SrcStorageClass),
      SETTING_STR(SrcPrefix),
      WORKER_ONLY(DstAk),
      WORKER_ONLY(DstSk),
      SETTING_BYTES(DstAkEncrypt),
      SETTING_BYTES(DstSkEncrypt),
      SETTING_STR(DstEndpoint),
      SETTING_STR(DstBucketName),
      STR(DstObjectName),
      SETTING_STR(DstRegion),
      SETTING_STR(DstPrefix),
      SETTING_STR(DstStorageClass),
      SETTING_STR(DstBucketStorageClass),
      SETTING_STR(DstACL),
      SETTING_INT(EncryptionType),
      SETTING_STR(MigTaskInfoID),
      STR(TaskID),
      SETTING_STR(UserID),
      SETTING_INT(Strategy),
      {"RequestID", [](const json& v, T& t, S&) { return GetStr(v, "RequestID", t.RequestID); }},
      {"ObjectSize", [](const json& v, T& t, S&) -> Status {
         // ObjectSize is written through store(), so GetInt fills a plain local first, and the
         // task is touched only when the value is good.
         int64_t x = 0;
         if (auto st = GetInt(v, "ObjectSize", x); !st) return st;
         t.ObjectSize.store(x);
         return Ok();
       }},
      STR(SrcObjectURL),
      {"ErrTask", [](const json& v, T& t, S&) -> Status {
         // Only true and false pass; the numbers 0 and 1 are refused.
         if (!v.is_boolean()) return Error("ErrTask: want true or false");
         t.ErrTask = v.get<bool>();
         return Ok();
       }},
  };
#undef STR
#undef INT
#undef SETTING_STR
#undef SETTING_BYTES
#undef SETTING_INT
#undef WORKER_ONLY
  return m;
}

}  // namespace

// Builds one task with its own settings object. Fields that the line leaves out keep the values
// the two objects were created with. Errors carry neither file nor line number, which ReadTaskList
// adds.
Result<dispatch::TransferTaskPtr> ParseTaskLine(const std::string& line) {
  json j;
  // The parser reports bad input by throwing; the exception is turned into an error result here so
  // that it does not reach the callers.
  try {
    j = json::parse(line);
  } catch (const std::exception& e) {
    return util::Errorf("not JSON: %s", e.what());
  }
  if (!j.is_object()) return Error("want a JSON object");
  auto t = std::make_shared<dispatch::TransferTask>();
  auto settings = dispatch::NewTransferSettings();
  const auto& setters = Setters();
  // The JSON library keeps object keys sorted, so with several bad fields the error names the
  // first in that order, not the first on the line.
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto s = setters.find(it.key());
    if (s == setters.end()) return util::Errorf("unknown field %q", it.key());
    if (auto st = s->second(it.value(), *t, *settings); !st) return st.error();
  }
  t->Settings = std::move(settings);
  return t;
}

// A file with no tasks gives an empty list, not an error.
Result<std::vector<dispatch::TransferTaskPtr>> ReadTaskList(const std::string& path) {
  std::ifstream in(path);
  if (!in) return util::Errorf("open %s: cannot read the file", path);
  std::vector<dispatch::TransferTaskPtr> out;
  std::unordered_set<std::string> ids;
  std::string line;
  int64_t lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    // Blank lines are skipped after being counted, so reported numbers match those of an editor.
    // The "\r" covers blank lines with Windows line ends.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto t = ParseTaskLine(line);
    if (!t) return util::Errorf("%s: line %d: %s", path, lineno, t.error().text);
    auto& task = *t;
    task->TaskCreatetime = dispatch::SystemUnixSeconds();
    // This comes before the uniqueness test, so generated IDs are checked against the given ones
    // as well.
    if (task->TaskID.empty()) {
      if (auto st = task->GenTransferID(); !st) return st.error();
    }
    if (!ids.insert(task->TaskID).second) return util::Errorf("%s: line %d: repeated TaskID %q", path, lineno, task->TaskID);
    task->Offset = lineno;
    out.push_back(std::move(task));
  }
  // The loop ends in the same way at the end of the file and on a read error; bad() tells them
  // apart, so that a partly read list is not returned as complete.
  if (in.bad()) return util::Errorf("read %s: I/O error", path);
  return out;
}

}  // namespace tidemark::devstack
