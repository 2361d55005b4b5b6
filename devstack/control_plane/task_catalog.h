#pragma once
// The tasks file of the control plane and the cutting of object lists into slice files.
//
// The tasks file is one JSON object (member names in any letter case; an unknown member is an
// error, so a misspelt key is caught at start-up):
//   {"publicKey": "keys/public.pem", "sliceLines": 100, "listFileSliceName": "",
//    "tasks": [{"taskId": "t1", "srcProvider": "HTTP", "objectList": "lists/t1.txt", ...}]}
// Paths are relative to the directory of the tasks file. docs/devstack.md lists every member.
// Thread safety: pure functions and plain values.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace tidemark::devstack::controlplane {

struct TaskEntry {
  std::string taskId;
  // The descriptive members of the task as the agent receives them (name, runningStatus,
  // strategy, srcProvider ... notIncludeConfig), under their wire keys, defaults filled in.
  nlohmann::json info;
  // Plain credentials, encrypted before they are sent; absent ones are sent empty.
  std::optional<std::string> srcAccessKey, srcSecretKey, dstAccessKey, dstSecretKey;
  std::string objectList;         // absolute path; empty: the task has no object list
  int64_t sliceLines = 0;         // lines per slice; 0: the file's global value
  // Name sent as listFileSliceName; "{task}" and "{index}" are replaced. Empty: none is sent
  // and the agent names the file from the URL.
  std::optional<std::string> sliceName;
  std::string uploadSessionToken;  // sessionToken of getUploadSTS
  // Where the task starts, as if an agent had already reported this far.
  int64_t finishedCount = 0, failedCount = 0, totalBytes = 0, offset = 0, sliceIndex = 0;
  bool dispatchDone = false;
  std::optional<int64_t> totalCount;  // default: the objects of the list
};

struct Catalog {
  std::string publicKeyPath;  // absolute; empty: none (then no task may carry credentials)
  int64_t sliceLines = 1000;
  std::string sliceName;      // default of TaskEntry::sliceName
  std::vector<TaskEntry> tasks;
};

// `baseDir` resolves the relative paths.
Result<Catalog> ParseCatalog(const std::string& text, const std::string& baseDir);
Result<Catalog> LoadCatalog(const std::string& path);

// A list line names an object when, stripped of surrounding white space, it splits at single
// spaces into at least three fields (the agent makes a transfer task of exactly those lines).
bool NamesObject(std::string_view line);

struct SliceFile {
  std::string path;
  uint64_t bytes = 0;
  int64_t lines = 0;    // lines in the slice (a final line without line feed counts)
  int64_t objects = 0;  // of which name an object (a line without its line feed never does)
};

// Copies the list into files "<dir>/<stem>-<index>" of `linesPerSlice` lines each, reading it
// once as a stream. The bytes are kept as they are. An empty list gives one empty slice.
Result<std::vector<SliceFile>> CutSlices(const std::string& listPath, int64_t linesPerSlice, const std::string& dir,
                                         const std::string& stem);

}  // namespace tidemark::devstack::controlplane
