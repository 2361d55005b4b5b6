#pragma once
// Option and result records of the VEX object API.
// Thread safety: plain values.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kvo/stream.h"
#include "util/result.h"

namespace tidemark::kvo::vex {

inline constexpr const char* STORAGE_CLASS_STANDARD = "STANDARD";
inline constexpr const char* STORAGE_CLASS_STANDARD_IA = "STANDARD_IA";
inline constexpr const char* STORAGE_CLASS_COLD = "COLD";
inline constexpr const char* STORAGE_CLASS_ARCHIVE = "ARCHIVE";
inline constexpr const char* STORAGE_CLASS_MAZ_STANDARD = "MAZ_STANDARD";
inline constexpr const char* STORAGE_CLASS_MAZ_STANDARD_IA = "MAZ_STANDARD_IA";
inline constexpr const char* CANNED_ACL_PRIVATE = "private";
inline constexpr const char* CANNED_ACL_PUBLIC_READ = "public-read";
inline constexpr const char* CANNED_ACL_PUBLIC_READ_WRITE = "public-read-write";

bool IsValidStorageClass(const std::string& s);
bool IsValidCannedAcl(const std::string& s);

struct PutObjectArgs {
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentMD5;  // base64 MD5 to send instead of the computed one
  std::string ContentType;
  int64_t ContentLength = 0;  // bytes of the body to send; 0 or less means all
  std::string Expires;
  std::map<std::string, std::string> UserMeta;
  std::string ContentSha256;
  std::string ContentCrc32;
  std::string StorageClass;
  std::string Process;
  std::string CannedAcl;
  std::string ObjectTagging;
  int64_t TrafficLimit = 0;
};

struct PutObjectResult {
  std::string ETag;
  std::string CallbackResult;  // {"callback": {"result": ...}} when Process starts with "callback"
};

struct InitiateMultipartUploadArgs {
  std::string CacheControl;
  std::string ContentDisposition;
  std::string Expires;
  std::string StorageClass;
  std::string ObjectTagging;
  std::string TaggingDirective;
  std::string CannedAcl;
};

struct InitiateMultipartUploadResult {
  std::string Bucket;    // "bucket"
  std::string Key;       // "key"
  std::string UploadId;  // "uploadId"
};

struct UploadPartArgs {
  std::string ContentMD5;
  std::string ContentSha256;
  std::string ContentCrc32;
  int64_t TrafficLimit = 0;
};

struct UploadInfoType {
  int PartNumber = 0;  // "partNumber"
  std::string ETag;    // "eTag"
};

struct CompleteMultipartUploadArgs {
  std::vector<UploadInfoType> Parts;  // "parts"
  std::map<std::string, std::string> UserMeta;
  std::string Process;
  std::string ContentCrc32;
};

struct CompleteMultipartUploadResult {
  std::string Location;  // "location"
  std::string Bucket;    // "bucket"
  std::string Key;       // "key"
  std::string ETag;      // "eTag"
  std::string ContentCrc32;  // reply header "x-kvo-content-crc32"
};

// Listing of the multipart uploads in progress in a bucket ("GET /bucket?uploads").
struct ListMultipartUploadsArgs {
  std::string Prefix;     // "prefix"
  std::string KeyMarker;  // "keyMarker": uploads of keys after this one
  int MaxUploads = 0;     // "maxUploads": 1 to 1000; 0 leaves it to the store
};

struct OwnerType {
  std::string Id;           // "id"
  std::string DisplayName;  // "displayName"
};

struct MultipartUploadSummary {
  std::string Key;           // "key"
  std::string UploadId;      // "uploadId"
  std::string Initiated;     // "initiated", ISO 8601 UTC
  std::string StorageClass;  // "storageClass"
  OwnerType Owner;           // "owner"
};

struct ListMultipartUploadsResult {
  std::string Bucket;         // "bucket"
  std::string Prefix;         // "prefix"
  std::string KeyMarker;      // "keyMarker"
  std::string NextKeyMarker;  // "nextKeyMarker"
  int MaxUploads = 0;         // "maxUploads"
  bool IsTruncated = false;   // "isTruncated"
  std::vector<MultipartUploadSummary> Uploads;  // "uploads"
};

// Listing of the parts stored for one upload ("GET /bucket/object?uploadId=").
struct ListPartsArgs {
  int PartNumberMarker = 0;  // "partNumberMarker": parts after this number
  int MaxParts = 0;          // "maxParts": 1 to 1000; 0 leaves it to the store
};

struct ListPartType {
  int PartNumber = 0;         // "partNumber"
  std::string LastModified;   // "lastModified", ISO 8601 UTC
  std::string ETag;           // "eTag"
  int64_t Size = 0;           // "size"
};

struct ListPartsResult {
  std::string Bucket;             // "bucket"
  std::string Key;                // "key"
  std::string UploadId;           // "uploadId"
  std::string Initiated;          // "initiated"
  std::string StorageClass;       // "storageClass"
  int PartNumberMarker = 0;       // "partNumberMarker"
  int NextPartNumberMarker = 0;   // "nextPartNumberMarker"
  int MaxParts = 0;               // "maxParts"
  bool IsTruncated = false;       // "isTruncated"
  std::vector<ListPartType> Parts;  // "parts"
};

struct ObjectMeta {
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentEncoding;
  int64_t ContentLength = 0;
  std::string ContentRange;
  std::string ContentType;
  std::string ContentMD5;
  std::string ContentSha256;
  std::string ContentCrc32;
  std::string Expires;
  std::string LastModified;
  std::string ETag;
  std::map<std::string, std::string> UserMeta;  // names in canonical header case
  std::string StorageClass;
  std::string NextAppendOffset;
  std::string ObjectType;
  std::string KvoRestore;
  std::string VersionId;
};

using GetObjectMetaResult = ObjectMeta;

struct GetObjectResult : ObjectMeta {
  std::string ContentLanguage;
  ReadCloserPtr Body;
  bool HasContentLength = false;  // the reply carried a Content-Length header  // the open reply body; the caller closes it
};

struct GranteeType {
  std::string Id;  // "id"
};

struct AclRefererType {
  std::vector<std::string> StringLike;    // "stringLike"
  std::vector<std::string> StringEquals;  // "stringEquals"
};

struct AclCondType {
  std::vector<std::string> IpAddress;  // "ipAddress"
  AclRefererType Referer;              // "referer"
  std::vector<std::string> VpcId;      // "vpcId"
};

struct GrantType {
  std::vector<GranteeType> Grantee;       // "grantee"
  std::vector<std::string> Permission;    // "permission"
  std::vector<std::string> Resource;      // "resource"
  std::vector<std::string> NotResource;   // "notResource"
  AclCondType Condition;                  // "condition"
  std::string Effect;                     // "effect"
};

struct GetObjectAclResult {
  std::vector<GrantType> AccessControlList;  // "accessControlList"
};

// JSON forms (keys matched without regard to case when reading).
Status FromJson(const nlohmann::json& j, InitiateMultipartUploadResult* out);
Status FromJson(const nlohmann::json& j, CompleteMultipartUploadResult* out);
Status FromJson(const nlohmann::json& j, GetObjectAclResult* out);
Status FromJson(const nlohmann::json& j, ListMultipartUploadsResult* out);
Status FromJson(const nlohmann::json& j, ListPartsResult* out);
// {"parts": [{"partNumber": n, "eTag": "..."}, ...]} in the order given.
std::string CompleteMultipartUploadBody(const CompleteMultipartUploadArgs& args);
nlohmann::json ToJson(const GetObjectAclResult& acl);

}  // namespace tidemark::kvo::vex

namespace tidemark::kvo {
using vex::PutObjectArgs;
}  // namespace tidemark::kvo
