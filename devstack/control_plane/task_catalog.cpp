/*
 * Turns the JSON tasks file into a Catalog and cuts object lists into slice files. LoadCatalog
 * reads the file and calls ParseCatalog, which collects the top-level members first, then parses
 * each task and fills its unset slice settings from the global ones. Task members are matched
 * against tables of names and member pointers, and the first error ends the parsing. CutSlices
 * does not depend on the catalog: it streams a list into numbered files, counting bytes, lines and
 * objects as it goes.
 */
#include "control_plane/task_catalog.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/http_message.h"

namespace tidemark::devstack::controlplane {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Descriptive members sent to the agent as they stand: key, whether text (else integer), and
// the integer default. Window [0, 1440] is always open; runningStatus 2 lets the task dispatch.
struct InfoField {
  const char* key;
  bool text;
  int64_t fallback;
};
constexpr InfoField kInfoFields[] = {
    {"name", true, 0},          {"runningStatus", false, 2},      {"migrationDone", false, 0},
    {"strategy", false, 0},     {"srcProvider", true, 0},         {"srcBucket", true, 0},
    {"srcPrefix", true, 0},     {"srcEndpoint", true, 0},         {"srcRegion", true, 0},
    {"urlList", true, 0},       {"dstBucket", true, 0},           {"dstPrefix", true, 0},
    {"dstEndpoint", true, 0},   {"dstRegion", true, 0},           {"dstAcl", true, 0},
    {"dstStorageClass", true, 0}, {"dstBucketStorageClass", true, 0}, {"dailyStartTime", false, 0},
    {"dailyEndTime", false, 1440}, {"keepPath", false, 0},        {"fileSystemListDone", false, 0},
    {"srcObjectStartTime", false, 0}, {"srcObjectEndTime", false, 0}, {"notIncludeConfig", true, 0},
};

// Each table pairs a member name with the field it fills and holds one field type, because
// SetFromTable deduces T from it; a field of a new type needs its own table and a call in
// ApplyTaskMember.
const std::pair<const char*, std::string TaskEntry::*> kTextMembers[] = {
    {"taskId", &TaskEntry::taskId},
    {"objectList", &TaskEntry::objectList},
    {"uploadSessionToken", &TaskEntry::uploadSessionToken},
};
const std::pair<const char*, std::optional<std::string> TaskEntry::*> kOptionalTextMembers[] = {
    {"srcAccessKey", &TaskEntry::srcAccessKey}, {"srcSecretKey", &TaskEntry::srcSecretKey},
    {"dstAccessKey", &TaskEntry::dstAccessKey}, {"dstSecretKey", &TaskEntry::dstSecretKey},
    {"listFileSliceName", &TaskEntry::sliceName},
};
const std::pair<const char*, int64_t TaskEntry::*> kIntMembers[] = {
    {"sliceLines", &TaskEntry::sliceLines},   {"finishedCount", &TaskEntry::finishedCount},
    {"failedCount", &TaskEntry::failedCount}, {"totalBytes", &TaskEntry::totalBytes},
    {"offset", &TaskEntry::offset},           {"listFileSliceIndex", &TaskEntry::sliceIndex},
};
const std::pair<const char*, std::optional<int64_t> TaskEntry::*> kOptionalIntMembers[] = {
    {"totalCount", &TaskEntry::totalCount},
};
const std::pair<const char*, bool TaskEntry::*> kBoolMembers[] = {
    {"dispatchDone", &TaskEntry::dispatchDone},
};

Result<std::string> TextOf(const json& v, const std::string& where) {
  if (!v.is_string()) return Error(where + " must be a string");
  return v.get<std::string>();
}

Result<int64_t> IntOf(const json& v, const std::string& where) {
  // A number written as 3.0 is a float to the parser and is refused here.
  if (!v.is_number_integer()) return Error(where + " must be an integer");
  return v.get<int64_t>();
}

std::string Resolve(const std::string& baseDir, const std::string& path) {
  // An empty path stays empty because it means "none"; joining it would turn it into the base
  // directory. With base /srv/stack, ../lists/t1.txt becomes /srv/lists/t1.txt.
  if (path.empty() || fs::path(path).is_absolute()) return path;
  return (fs::path(baseDir) / path).lexically_normal().string();
}

Result<bool> BoolOf(const json& v, const std::string& where) {
  if (!v.is_boolean()) return Error(where + " must be true or false");
  return v.get<bool>();
}

// Stores the parsed value when `key` names a member of `table`; nullopt when it names none.
template <typename T, size_t N, typename Parse>
std::optional<Status> SetFromTable(TaskEntry& t, const std::pair<const char*, T TaskEntry::*> (&table)[N],
                                   const std::string& key, const Parse& parse) {
  for (const auto& [name, member] : table) {
    if (!EqualsIgnoreCase(key, name)) continue;
    auto v = parse();
    // A known name with a bad value yields an error status, not nullopt, so the caller stops
    // instead of trying the next table.
    if (!v) return Status(v.error());
    t.*member = *v;
    return Ok();
  }
  return std::nullopt;
}

// Applies one member of a task object; false in *known when the name is not a task member.
Status ApplyTaskMember(TaskEntry& t, const std::string& key, const json& v, const std::string& where, bool* known) {
  *known = true;
  // Both readers run only after a name has matched, so a type error concerns the kind that member
  // needs.
  auto text = [&] { return TextOf(v, where); };
  auto integer = [&] { return IntOf(v, where); };
  for (const auto& f : kInfoFields) {
    if (!EqualsIgnoreCase(key, f.key)) continue;
    if (f.text) {
      auto s = text();
      if (!s) return s.error();
      // Stored under the table's spelling, so "SRCBUCKET" in the file still ends up in the info as
      // "srcBucket".
      t.info[f.key] = *s;
    } else {
      auto n = integer();
      if (!n) return n.error();
      t.info[f.key] = *n;
    }
    return Ok();
  }
  // Tests whether the table knew the name, not whether the read succeeded; *st may hold an error.
  if (auto st = SetFromTable(t, kTextMembers, key, text)) return *st;
  if (auto st = SetFromTable(t, kOptionalTextMembers, key, text)) return *st;
  if (auto st = SetFromTable(t, kIntMembers, key, integer)) return *st;
  if (auto st = SetFromTable(t, kOptionalIntMembers, key, integer)) return *st;
  if (auto st = SetFromTable(t, kBoolMembers, key, [&] { return BoolOf(v, where); })) return *st;
  *known = false;
  return Ok();
}

Result<TaskEntry> ParseTask(const json& o, size_t index, const std::string& baseDir) {
  std::string at = "tasks[" + std::to_string(index) + "]";
  if (!o.is_object()) return Error(at + " is not an object");
  TaskEntry t;
  t.info = json::object();
  // Defaults go in before the members are read, so every key of the table is present even when the
  // file omits it.
  for (const auto& f : kInfoFields) {
    if (f.text) t.info[f.key] = "";
    else t.info[f.key] = f.fallback;
  }
  for (auto it = o.begin(); it != o.end(); ++it) {
    bool known = false;
    if (auto st = ApplyTaskMember(t, it.key(), it.value(), at + "." + it.key(), &known); !st) return st.error();
    if (!known) return Error(at + ": unknown member \"" + it.key() + "\"");
  }
  if (t.taskId.empty()) return Error(at + ": taskId is required");
  at += " (" + t.taskId + ")";
  // The fallback for an empty name waits until here because taskId is settled only after the loop
  // has seen all members, whatever their order.
  if (t.info["name"].get<std::string>().empty()) t.info["name"] = t.taskId;
  t.info["taskId"] = t.taskId;
  // Zero passes: ParseCatalog reads it as unset and puts in the global value.
  if (t.sliceLines < 0) return Error(at + ": sliceLines must not be negative");
  for (int64_t v : {t.finishedCount, t.failedCount, t.totalBytes, t.offset, t.sliceIndex}) {
    if (v < 0) return Error(at + ": progress counters must not be negative");
  }
  t.objectList = Resolve(baseDir, t.objectList);
  return t;
}

}  // namespace

bool NamesObject(std::string_view line) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  // Counts spaces after trimming: "a b c" has two and names an object, "a b" has one and does not.
  // Tabs inside the line do not separate fields, and two adjacent spaces count twice.
  return !line.empty() && std::count(line.begin(), line.end(), ' ') >= 2;
}

Result<Catalog> ParseCatalog(const std::string& text, const std::string& baseDir) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error("the tasks file is not a JSON object");
  Catalog c;
  const json* tasks = nullptr;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    if (EqualsIgnoreCase(k, "publicKey")) {
      auto s = TextOf(it.value(), k);
      if (!s) return s.error();
      c.publicKeyPath = Resolve(baseDir, *s);
    } else if (EqualsIgnoreCase(k, "sliceLines")) {
      auto n = IntOf(it.value(), k);
      if (!n) return n.error();
      if (*n < 1) return Error("sliceLines must be at least 1");
      c.sliceLines = *n;
    } else if (EqualsIgnoreCase(k, "listFileSliceName")) {
      auto s = TextOf(it.value(), k);
      if (!s) return s.error();
      c.sliceName = *s;
    } else if (EqualsIgnoreCase(k, "tasks")) {
      if (!it.value().is_array()) return Error("tasks must be a list");
      // Only remembered here: the tasks need the global sliceLines, listFileSliceName and
      // publicKey, which the loop may not have reached yet. The pointer refers into j, which must
      // stay unchanged until the tasks are parsed.
      tasks = &it.value();
    } else {
      return Error("unknown member \"" + k + "\"");
    }
  }
  if (!tasks) return Error("the tasks file has no \"tasks\" list");
  std::set<std::string> ids;
  for (size_t i = 0; i < tasks->size(); ++i) {
    auto t = ParseTask((*tasks)[i], i, baseDir);
    if (!t) return t.error();
    if (!ids.insert(t->taskId).second) return Error("taskId \"" + t->taskId + "\" is listed twice");
    if (t->sliceLines == 0) t->sliceLines = c.sliceLines;
    if (!t->sliceName) t->sliceName = c.sliceName;
    // Presence counts, not content: a credential given as an empty string still requires a
    // publicKey.
    bool credentials = t->srcAccessKey || t->srcSecretKey || t->dstAccessKey || t->dstSecretKey;
    if (credentials && c.publicKeyPath.empty()) {
      return Error("task " + t->taskId + " carries credentials but the file names no publicKey");
    }
    c.tasks.push_back(std::move(*t));
  }
  return c;
}

Result<Catalog> LoadCatalog(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot read tasks file " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string base = fs::path(path).parent_path().string();
  // A bare file name has no parent path, so its directory is written as ".".
  auto c = ParseCatalog(ss.str(), base.empty() ? "." : base);
  if (!c) return Error(path + ": " + c.error().text);
  return c;
}

// Opens a new slice when the current one is full, so 250 lines at 100 per slice give files -0, -1
// and -2 with 100, 100 and 50 lines. The directory must exist, since it is not created here, and
// after an error the files already written stay on disk.
Result<std::vector<SliceFile>> CutSlices(const std::string& listPath, int64_t linesPerSlice, const std::string& dir,
                                         const std::string& stem) {
  if (linesPerSlice < 1) return Error("lines per slice must be at least 1");
  std::ifstream in(listPath, std::ios::binary);
  if (!in) return Error("cannot read object list " + listPath);
  std::vector<SliceFile> slices;
  std::ofstream out;
  auto finish = [&]() -> Status {
    if (!out.is_open()) return Ok();
    out.close();
    // Closing flushes the buffer, so a write that failed earlier or in the flush shows up here.
    // The open step runs this before switching files, and the end of CutSlices runs it for the
    // last one.
    if (!out) return Error("cannot write slice file " + slices.back().path);
    return Ok();
  };
  auto open = [&]() -> Status {
    if (auto st = finish(); !st) return st;
    SliceFile s;
    s.path = dir + "/" + stem + "-" + std::to_string(slices.size());
    slices.push_back(s);
    out.open(s.path, std::ios::binary | std::ios::trunc);
    if (!out) return Error("cannot create slice file " + s.path);
    return Ok();
  };
  std::string line;
  while (std::getline(in, line)) {
    // getline returns a line with end of file set only when that line has no line feed; it is then
    // copied without one, which keeps the bytes identical.
    bool newline = !in.eof();
    if (slices.empty() || slices.back().lines == linesPerSlice) {
      if (auto st = open(); !st) return st.error();
    }
    SliceFile& s = slices.back();
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    if (newline) out.put('\n');
    s.bytes += line.size() + (newline ? 1 : 0);
    s.lines += 1;
    // Text after the last line feed is never read by the agent, so it names no object.
    if (newline && NamesObject(line)) s.objects += 1;
  }
  if (in.bad()) return Error("cannot read object list " + listPath);
  // Reached only for an empty list, where no line has opened a file.
  if (slices.empty()) {
    if (auto st = open(); !st) return st.error();
  }
  if (auto st = finish(); !st) return st.error();
  return slices;
}

}  // namespace tidemark::devstack::controlplane
