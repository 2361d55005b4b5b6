#pragma once
// Objects of the provider stand-ins (s3-store, ks3-store, kodo-store), described in a JSON file
// and served read-only: HEAD, ranged GET, ACL and restore state, plus the faults every
// provider front shares.
//
// The file: {"objects":[{...}, ...]}, each object with
//   "bucket", "key"                      required
//   "content" | "contentBase64" | "file" the bytes (text, base64, or a file path relative to
//                                        the description's directory); none: empty
//   "storageClass", "restore"            sent as given (omitted when absent)
//   "acl"                                "private" (default), "public-read", "public-read-write"
//   "contentType", "cacheControl", "contentDisposition", "contentMd5"
//   "lastModified"                       Unix seconds (default 1700000000)
//   "meta"                               {"name": "value"} user metadata
//   "ignoreRange"                        true: a range is answered 200 with the whole object
//   "type"                               Kodo file type (default 0)
//   "kodoHash"                           Kodo stat "hash" (default: the qetag of the bytes)
// Thread safety: a loaded catalogue is read-only, safe from many threads.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/fault_plan.h"
#include "common/http_message.h"
#include "util/result.h"

namespace tidemark::devstack {

struct CatalogObject {
  std::string bucket;
  std::string key;
  std::string data;
  std::optional<std::string> storageClass;
  std::optional<std::string> restore;
  std::string acl = "private";
  std::optional<std::string> contentType, cacheControl, contentDisposition, contentMd5;
  int64_t lastModified = 1700000000;
  std::vector<std::pair<std::string, std::string>> meta;
  bool ignoreRange = false;
  int64_t type = 0;
  std::optional<std::string> kodoHash;
};

class ObjectCatalog {
 public:
  static Result<ObjectCatalog> Load(const std::string& path);
  const CatalogObject* Find(const std::string& bucket, const std::string& key) const;

 private:
  std::map<std::pair<std::string, std::string>, CatalogObject> objects_;
};

// The reply to a GET (withBody) or HEAD of an object: content headers, Last-Modified, ETag,
// user metadata under metaPrefix, and a Range answered 206/416 unless the object ignores it.
HttpResponse ServeObject(const HttpRequest& req, const CatalogObject& obj, bool withBody, const std::string& metaPrefix);

// What a provider front does with a picked fault: a finished reply (reset or error status,
// whose body `errorBody` builds from status and code), or nullopt when the fault applies to
// the normal reply (truncate, delay; see ApplyLateFault).
std::optional<HttpResponse> EarlyFault(const FaultAction& fault,
                                       const std::function<HttpResponse(int status, const std::string& code)>& errorBody);
void ApplyLateFault(const std::optional<FaultAction>& fault, HttpResponse& resp);

// Lines "ACCESS_KEY SECRET_KEY" ('#' starts a comment).
Result<std::map<std::string, std::string>> LoadKeyPairs(const std::string& path);

// A random request id of 16 hex characters.
std::string NewRequestId();

// Parses "--name value" / "--name=value" flags; `repeatable` names collect every value.
struct ToolFlags {
  std::map<std::string, std::string> values;
  std::map<std::string, std::vector<std::string>> lists;
  std::string error;  // set when the command line is bad
};
ToolFlags ParseToolFlags(int argc, char** argv, const std::vector<std::string>& known,
                         const std::vector<std::string>& repeatable);

}  // namespace tidemark::devstack
