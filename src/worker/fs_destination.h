#pragma once
// File-system destinations: a VEX object downloaded into a file (source type 14) and a local file
// copied to another local path (type 15). Every destination path is kept inside the task's DstPrefix.
// Thread safety: free functions; each task writes only its own destination path.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "dispatch/task.h"
#include "util/result.h"
#include "worker/worker_error_code.h"

namespace tidemark::kvo::vex {
class Client;
}

namespace tidemark::worker {

// Downloads bucket/object into the file at path (created or truncated, 0644): the VEX client's
// BasicGetObjectToFile.
using ObjectDownloader =
    std::function<Status(const std::string& bucket, const std::string& object, const std::string& path)>;

// Status code of the attempt and, on failure, its outcome text.
using FsMigrateResult = std::pair<WorkerErrorCodeType, Status>;

// Makes sure `path` is a directory, creating it with its missing parents (0755).
Status EnsureDir(const std::string& path);

// The destination path to write when `dstObjectName` stays inside the directory `dstPrefix`:
// "." and ".." resolved lexically, and no symbolic link on the way (existing or dangling) leading
// out of the prefix. Returns the lexically cleaned path; an error says why it was refused.
Result<std::string> containedDestination(const std::string& dstPrefix, const std::string& dstObjectName);

FsMigrateResult migratorVEXToFS(const ObjectDownloader& download, const dispatch::TaskInfo& task, uint32_t logID);
// The same, downloading through the task's VEX client (BasicGetObjectToFile).
FsMigrateResult migratorVEXToFS(const kvo::vex::Client& client, const dispatch::TaskInfo& task, uint32_t logID);
FsMigrateResult migratorFSToFS(const dispatch::TaskInfo& task, uint32_t logID);

}  // namespace tidemark::worker
