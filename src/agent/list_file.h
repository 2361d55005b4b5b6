#pragma once
// Object-list files: the line format, the local file names of slices, their download and the
// small file helpers the generator uses. A line is "NAME CLASS SIZE [DSTNAME]" ended by a line
// feed; names are query-escaped.
// Thread safety: pure functions; downloadFile2Local is safe from any thread.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"
#include "util/result.h"

namespace tidemark::agent {

// Splits one line (without or with its line feed) into fields: trimmed of white space at
// both ends, then cut at every single space (two spaces give an empty field).
std::vector<std::string> SplitListLine(std::string_view line);
// The same as views into `line` (valid while it is), into a reused vector: no field is copied.
void SplitListLine(std::string_view line, std::vector<std::string_view>& fields);

// One decoded line. `ok` is false for lines that give no transfer task (fewer than three fields).
struct ListLine {
  bool ok = false;
  std::string srcName;        // decoded, or the raw field when it does not decode
  bool srcNameDecoded = true;
  std::string storageClass;
  int64_t size = 0;           // 0 when the field is not a signed 64-bit decimal
  std::string dstName;        // decoded fourth field of exactly four, else srcName
};
ListLine DecodeListLine(const std::vector<std::string>& fields);
// The size field: 0 when it is not a signed 64-bit decimal.
int64_t ListLineSize(std::string_view field);

// The "NAME" of "scheme://host/NAME?query"; "the url not format" for any other shape.
Result<std::string> GenFileNameFromURL(const std::string& url);

// "<PROVIDER>_<task>_<srcbucket>_<escaped srcprefix>_<dstbucket>".
struct TaskFileNameParts {
  std::string SrcDataProvider, TaskID, SrcBucket, SrcPrefix, DstBucket;
};
std::string GenMigrationTaskFileName(const TaskFileNameParts& t);

// A file name from the control plane may only name a file directly inside the data
// directory: one non-empty path element, not "." or "..", without NUL.
bool IsSingleElementName(const std::string& name);

// The local path of a slice file, or an empty text when nothing may be written or deleted
// for this name: an empty or unsafe name, or a joined path ending in "data" (the data
// directory itself).
std::string SliceFilePath(const std::string& dataPath, const std::string& name);

// Downloads `url` to `filePath` with one GET: status 200, a known content length and exactly
// that many bytes written, else an error. The bytes go to a temporary file beside the target
// that is renamed into place only when complete, so a partial file never counts as downloaded.
// Returns the content length. When `cancel` is given and becomes true, the download stops between
// two reads with an error and leaves nothing behind.
Result<int64_t> downloadFile2Local(net::HttpClient& http, const std::string& url, const std::string& filePath,
                                   const std::atomic<bool>* cancel = nullptr);

bool FileExists(const std::string& path);
// Removes the file when it exists; a missing file is no error.
Status DeleteLocalFile(const std::string& path);
// The size of a file, or the stat error.
Result<int64_t> LocalFileSize(const std::string& path);

}  // namespace tidemark::agent
