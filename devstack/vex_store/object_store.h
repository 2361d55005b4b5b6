#pragma once
// The on-disk object store behind vex-store. Bucket names and object keys are arbitrary bytes,
// so they never become file names: each maps to the SHA-256 of its bytes in hexadecimal, and the
// real names live inside the metadata files. Layout under the data directory:
//   .spool/                            request bodies being received, temp files
//   buckets/<sha(bucket)>/bucket.meta  the bucket's name
//   buckets/<sha(bucket)>/objects/<sha(key)>.meta
//   buckets/<sha(bucket)>/data/<sha(key)>.<random>   (multipart objects: one file per part)
//   uploads/<upload id>/upload.meta, part.<n> (part record), part.<n>.<random> (part bytes)
// Every file is written under a temporary name and renamed into place, and an object's bytes
// get fresh file names per write, so readers always see one whole version. Completing a
// multipart upload renames the part files into place instead of copying them.
// Thread safety: thread-safe.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/http_message.h"
#include "util/result.h"

namespace tidemark::devstack::vexstore {

// Error kinds of this store.
enum StoreErrorKind {
  kStoreIo = 1,
  kNoSuchKey = 2,
  kNoSuchUpload = 3,
  kInvalidPart = 4,
  kInvalidPartOrder = 5,
  kEntityTooSmall = 6,
};

struct ObjectMeta {
  std::string bucket;
  std::string key;
  uint64_t size = 0;
  std::string etag;        // without quotes
  std::string contentMd5;  // base64; empty for multipart objects
  int64_t lastModified = 0;
  std::string contentType;
  std::string cacheControl;
  std::string contentDisposition;
  std::string contentEncoding;
  std::string contentLanguage;
  std::string expires;
  std::string storageClass;
  std::string restore;
  std::string acl;
  std::string tagging;
  std::string owner;
  std::string contentSha256;
  std::string contentCrc32;
  std::string objectType;  // "Normal" or "Multipart"
  std::vector<std::pair<std::string, std::string>> userMeta;  // lower-case name without x-kvo-meta-
  std::string dataFile;    // file name inside the bucket's data directory
  // A completed multipart object keeps its parts' files (inside the bucket's data directory)
  // and is their concatenation; dataFile is then empty.
  struct Segment {
    std::string file;
    uint64_t size = 0;
  };
  std::vector<Segment> segments;

  // Every data file of this version.
  std::vector<std::string> DataFiles() const;
};

// An open piece of an object's bytes.
struct OpenSegment {
  int fd = -1;
  uint64_t size = 0;
};

struct PartInfo {
  int partNumber = 0;
  std::string etag;
};

// An upload in progress as its listing shows it (initiated: Unix seconds).
struct UploadSummary {
  std::string uploadId;
  std::string key;
  int64_t initiated = 0;
  std::string storageClass;
  std::string owner;
};

// A stored part as its listing shows it (lastModified: Unix seconds).
struct StoredPart {
  int partNumber = 0;
  uint64_t size = 0;
  std::string etag;
  int64_t lastModified = 0;
};

class ObjectStore {
 public:
  explicit ObjectStore(std::string root);

  Status Init();
  // Request bodies are spooled here, on the same file system as the data, so a PUT is a rename.
  std::string SpoolDir() const;

  // Stores the body (moving its spool file when it has one) under meta.bucket/meta.key and
  // returns the stored record (etag, size, data file filled in).
  Result<ObjectMeta> Put(ObjectMeta meta, RequestBody& body);
  // nullopt when there is no such object.
  Result<std::optional<ObjectMeta>> Head(const std::string& bucket, const std::string& key) const;
  // Opens the object's bytes for reading, in order; the descriptors stay valid if the object
  // is replaced. The caller closes them.
  Result<std::vector<OpenSegment>> OpenData(const ObjectMeta& meta) const;
  Status Delete(const std::string& bucket, const std::string& key);
  // Replaces the storage class and restore text of an existing object.
  Status SetState(const std::string& bucket, const std::string& key, const std::optional<std::string>& storageClass,
                  const std::optional<std::string>& restore);

  // Multipart uploads. `init` carries the bucket, key and the headers given at initiation.
  Result<std::string> CreateUpload(const ObjectMeta& init);
  Result<std::string> PutPart(const std::string& uploadId, const std::string& bucket, const std::string& key,
                              int partNumber, RequestBody& body);
  // `extra` carries the user metadata (and checksums) given at completion.
  Result<ObjectMeta> Complete(const std::string& uploadId, const std::string& bucket, const std::string& key,
                              const std::vector<PartInfo>& parts, const ObjectMeta& extra, uint64_t minPartSize);
  Status Abort(const std::string& uploadId, const std::string& bucket, const std::string& key);
  // The uploads in progress in `bucket`, ordered by key, then initiation, then upload id.
  Result<std::vector<UploadSummary>> ListUploads(const std::string& bucket) const;
  // The upload's record (initiated in lastModified) and its parts in ascending number.
  Result<std::pair<ObjectMeta, std::vector<StoredPart>>> ListParts(const std::string& uploadId,
                                                                   const std::string& bucket,
                                                                   const std::string& key) const;
  // Moves an upload's initiation time (tests of age rules).
  Status SetUploadInitiated(const std::string& uploadId, int64_t initiated);

  // Path of a bucket's directory, for tests that check where files land.
  std::string BucketDir(const std::string& bucket) const;

 private:
  std::string ObjectMetaPath(const std::string& bucket, const std::string& key) const;
  std::string DataDir(const std::string& bucket) const;
  std::string UploadDir(const std::string& uploadId) const;
  Status EnsureBucket(const std::string& bucket);
  Result<std::string> NewTempPath() const;
  // Moves a received body to dataPath (a rename when it was spooled) and returns its raw MD5:
  // the one digested while receiving, else computed here.
  Result<std::string> StoreBody(RequestBody& body, const std::string& dataPath) const;
  // Writes the record under the key lock and drops the previous version's bytes.
  Status Commit(ObjectMeta& meta);
  std::mutex& KeyLock(const std::string& bucket, const std::string& key) const;
  // Serialises what changes one upload as a whole (a part's record, completion, abort), so that
  // a completion sees every part or finds the upload gone, never half of it. Separate from the
  // key locks: a completion commits its object under a key lock while holding this one.
  std::mutex& UploadLock(const std::string& uploadId) const;

  std::string root_;
  mutable std::array<std::mutex, 64> keyLocks_;
  mutable std::array<std::mutex, 64> uploadLocks_;
  std::mutex bucketMu_;
};

// Serialised record forms (one "name=percent-encoded value" per line), exposed for tests.
std::string EncodeMeta(const ObjectMeta& meta);
Result<ObjectMeta> DecodeMeta(const std::string& text);
// Upload ids are 32 lower-case hexadecimal characters; anything else names no upload.
bool ValidUploadId(const std::string& id);

}  // namespace tidemark::devstack::vexstore
