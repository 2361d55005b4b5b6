#pragma once
// File-system destinations: a VEX object downloaded into a file (source type 14) and a local file
// copied to another local path (type 15). Every destination path is kept inside the task's DstPrefix.
// Thread safety: free functions; each task writes only its own destination path.
#include <cstddef>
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

// Downloads bucket/object into the file at path (created or truncated, 0644), as the VEX
// client's BasicGetObjectToFile does; a seam for tests of the paths, without the content proof.
using ObjectDownloader =
    std::function<Status(const std::string& bucket, const std::string& object, const std::string& path)>;

// Puts bytes that were read into the destination file. Empty: written as they are; a test
// passes one that changes them on the way to show that the content proof catches it.
using FileWriter = std::function<Status(int fd, const char* data, size_t n)>;

// Status code of the attempt and, on failure, its outcome text.
using FsMigrateResult = std::pair<WorkerErrorCodeType, Status>;

// Makes sure `path` is a directory, creating it with its missing parents (0755).
Status EnsureDir(const std::string& path);

// The destination path to write when `dstObjectName` stays inside the directory `dstPrefix`:
// "." and ".." resolved lexically, and no symbolic link on the way (existing or dangling) leading
// out of the prefix. Returns the lexically cleaned path; an error says why it was refused.
Result<std::string> containedDestination(const std::string& dstPrefix, const std::string& dstObjectName);

FsMigrateResult migratorVEXToFS(const ObjectDownloader& download, const dispatch::TaskInfo& task, uint32_t logID);

// The content proof of a file destination: the bytes read are written to a file beside the
// destination, which is read back before it replaces the destination; its CRC-64/NVME must be
// that of the bytes read, and where the source states a digest of the object (a VEX object's
// Content-MD5 or MD5 entity tag, the CRC-64/NVME a worker recorded in its user metadata) the
// bytes read must have it too. A mismatch is CONTENT_CHECKSUM_MISMATCH with a text that says
// what differs, and an earlier file at the destination stays as it was.
//
// Downloads through the task's VEX client.
FsMigrateResult migratorVEXToFS(const kvo::vex::Client& client, const dispatch::TaskInfo& task, uint32_t logID,
                                const FileWriter& write = {});
FsMigrateResult migratorFSToFS(const dispatch::TaskInfo& task, uint32_t logID, const FileWriter& write = {});

}  // namespace tidemark::worker
