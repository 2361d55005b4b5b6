/*
 * Loads object descriptions from JSON into a map keyed by bucket and key, and turns an object
 * found there into a GET or HEAD reply. Faults act in two phases around that reply: EarlyFault can
 * replace it before it is built, and ApplyLateFault marks the finished one for delay, truncation
 * or a flipped byte. The remaining helpers read key pairs, make request ids and parse command-line
 * flags. The loaders stop at the first bad entry and return an error, not a partial result.
 */
#include "common/object_catalog.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/http_range.h"
#include "util/crypto.h"
#include "util/http_date.h"

namespace tidemark::devstack {
namespace {

using json = nlohmann::json;

// A field of the wrong type counts as absent, so "acl": 5 leaves the default in place.
std::optional<std::string> optText(const json& o, const char* name) {
  if (!o.contains(name) || !o[name].is_string()) return std::nullopt;
  return o[name].get<std::string>();
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Result<ObjectCatalog> ObjectCatalog::Load(const std::string& path) {
  auto text = readFile(path);
  if (!text.ok()) return text.error();
  // Base for relative "file" entries: "conf/objects.json" gives "conf" and a bare name gives ".".
  // For "/objects.json" it is empty, and the "/" added later still makes a path from the root.
  const std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  // With exceptions turned off, bad JSON yields a discarded value, which the next check reports
  // together with a wrong shape.
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("objects") || !doc["objects"].is_array()) {
    return Error(path + ": want {\"objects\": [...]}");
  }
  ObjectCatalog cat;
  size_t index = 0;
  for (const auto& o : doc["objects"]) {
    ++index;
    const std::string where = path + ": object " + std::to_string(index);
    if (!o.is_object() || !o.contains("bucket") || !o.contains("key") || !o["bucket"].is_string() || !o["key"].is_string()) {
      return Error(where + ": bucket and key are required texts");
    }
    CatalogObject obj;
    obj.bucket = o["bucket"];
    obj.key = o["key"];
    // The three sources are read in turn and a later one replaces an earlier one, so "file" wins
    // over "contentBase64", which wins over "content".
    if (auto c = optText(o, "content")) obj.data = *c;
    if (auto c = optText(o, "contentBase64")) {
      auto raw = util::Base64Decode(*c);
      if (!raw.ok()) return Error(where + ": bad contentBase64");
      obj.data = *raw;
    }
    if (auto f = optText(o, "file")) {
      auto raw = readFile(f->rfind('/', 0) == 0 ? *f : dir + "/" + *f);
      if (!raw.ok()) return Error(where + ": " + raw.error().text);
      obj.data = *raw;
    }
    obj.storageClass = optText(o, "storageClass");
    obj.restore = optText(o, "restore");
    if (auto a = optText(o, "acl")) obj.acl = *a;
    obj.contentType = optText(o, "contentType");
    obj.cacheControl = optText(o, "cacheControl");
    obj.contentDisposition = optText(o, "contentDisposition");
    obj.contentMd5 = optText(o, "contentMd5");
    if (o.contains("lastModified") && o["lastModified"].is_number_integer()) obj.lastModified = o["lastModified"];
    if (o.contains("meta") && o["meta"].is_object()) {
      for (const auto& [k, v] : o["meta"].items()) {
        if (v.is_string()) obj.meta.emplace_back(k, v.get<std::string>());
      }
    }
    obj.ignoreRange = o.value("ignoreRange", false);
    obj.type = o.value("type", int64_t{0});
    obj.kodoHash = optText(o, "kodoHash");
    // A repeated bucket and key replaces the earlier object. The map key is copied from obj before
    // the assignment moves its contents out, since std::move itself is only a cast.
    cat.objects_[{obj.bucket, obj.key}] = std::move(obj);
  }
  return cat;
}

// The pointer leads into the catalogue's map, so it must not be used after the catalogue is
// destroyed.
const CatalogObject* ObjectCatalog::Find(const std::string& bucket, const std::string& key) const {
  auto it = objects_.find({bucket, key});
  return it == objects_.end() ? nullptr : &it->second;
}

HttpResponse ServeObject(const HttpRequest& req, const CatalogObject& obj, bool withBody, const std::string& metaPrefix) {
  HttpResponse r;
  r.headers.Set("Content-Type", obj.contentType.value_or("application/octet-stream"));
  if (obj.cacheControl) r.headers.Set("Cache-Control", *obj.cacheControl);
  if (obj.contentDisposition) r.headers.Set("Content-Disposition", *obj.contentDisposition);
  if (obj.contentMd5) r.headers.Set("Content-Md5", *obj.contentMd5);
  r.headers.Set("Last-Modified", util::FormatGMT(obj.lastModified));
  // The hash covers the whole object even when a range is sent, so parts fetched separately carry
  // the same ETag. It is computed anew for each reply.
  r.headers.Set("ETag", "\"" + util::HexEncode(util::Md5(obj.data)) + "\"");
  r.headers.Set("Accept-Ranges", "bytes");
  for (const auto& [k, v] : obj.meta) r.headers.Add(metaPrefix + k, v);
  std::string body = obj.data;
  ByteRange range;
  auto rangeHeader = req.headers.Get("Range");
  // An ignored Range is treated like a missing one and leaves the whole object in `body`.
  RangeKind kind = rangeHeader && !obj.ignoreRange ? ParseSingleRange(*rangeHeader, obj.data.size(), &range) : RangeKind::kNone;
  if (kind == RangeKind::kUnsatisfiable) {
    r.status = 416;
    r.headers.Set("Content-Range", "bytes */" + std::to_string(obj.data.size()));
    body.clear();
  } else if (kind == RangeKind::kSatisfiable) {
    r.status = 206;
    // Both ends are inclusive: first 0 and last 99 of a 1000-byte object give "bytes 0-99/1000".
    r.headers.Set("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                       std::to_string(obj.data.size()));
    body = obj.data.substr(range.first, range.Length());
  }
  if (withBody) {
    r.body = std::move(body);
  } else {
    // A HEAD announces the length a GET would send.
    r.headers.Set("Content-Length", std::to_string(body.size()));
  }
  return r;
}

std::optional<HttpResponse> EarlyFault(const FaultAction& fault,
                                       const std::function<HttpResponse(int status, const std::string& code)>& errorBody) {
  // All modes are listed without a default label, so a compiler that warns about unhandled enum
  // values points here when a mode is added.
  switch (fault.mode) {
    case FaultMode::kReset: {
      HttpResponse r;
      r.reset = true;
      return r;
    }
    case FaultMode::kStatus500:
    case FaultMode::kStatus503:
    case FaultMode::kHttp400:
    case FaultMode::kStatus: {
      // "json" lets the provider front build the error in its own format, with "InjectedFault"
      // standing in for an empty code. "garbage" sends HTML that such a client cannot parse, and
      // any other value leaves the body empty.
      if (fault.body == "json") return errorBody(fault.status, fault.code.empty() ? "InjectedFault" : fault.code);
      HttpResponse r;
      r.status = fault.status;
      if (fault.body == "garbage") {
        r.headers.Set("Content-Type", "text/html");
        r.body = "<html>upstream failure</html>";
      }
      return r;
    }
    case FaultMode::kTruncate:
    case FaultMode::kDelay:
    case FaultMode::kFlip:
      break;
  }
  return std::nullopt;
}

// Call it once the body is final, because the offsets come from its length: 1001 bytes are cut at,
// or flipped at, offset 500. An empty body has no byte to flip, hence the length test.
void ApplyLateFault(const std::optional<FaultAction>& fault, HttpResponse& resp) {
  if (!fault) return;
  if (fault->mode == FaultMode::kDelay) resp.delay = std::chrono::milliseconds(fault->delayMs);
  if (fault->mode == FaultMode::kTruncate) resp.truncateAt = resp.BodyLength() / 2;
  if (fault->mode == FaultMode::kFlip && resp.BodyLength() > 0) resp.flipAt = resp.BodyLength() / 2;
}

Result<std::map<std::string, std::string>> LoadKeyPairs(const std::string& path) {
  auto text = readFile(path);
  if (!text.ok()) return text.error();
  std::map<std::string, std::string> out;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string ak, sk;
    if (!(fields >> ak)) continue;
    if (!(fields >> sk)) return Error(path + ": a line without a secret key");
    // A repeated access key keeps its last secret, and fields after the second are ignored.
    out[ak] = sk;
  }
  if (out.empty()) return Error(path + ": no key pairs");
  return out;
}

std::string NewRequestId() {
  unsigned char raw[8];
  // If no random bytes are available the id is a fixed one of the same length, so callers need no
  // error path, but such ids are not unique.
  if (!util::RandomBytes(raw, sizeof raw)) return "0000000000000000";
  return util::HexEncode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
}

ToolFlags ParseToolFlags(int argc, char** argv, const std::vector<std::string>& known,
                         const std::vector<std::string>& repeatable) {
  ToolFlags f;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i], value;
    // The split is at the first '=', so "--a=b=c" gives the value "b=c".
    if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    } else if (i + 1 < argc) {
      // The next argument is taken whatever it looks like: in "--host --port", "--port" becomes
      // the value of "--host".
      value = argv[++i];
    } else {
      f.error = "flag " + a + " needs a value";
      return f;
    }
    // Names keep their dashes as map keys, so callers look up "--domain". A repeatable flag
    // gathers its values in order, while another known flag keeps the last one. After an error the
    // flags read so far remain, so `error` must be checked first.
    if (std::find(repeatable.begin(), repeatable.end(), a) != repeatable.end()) {
      f.lists[a].push_back(value);
    } else if (std::find(known.begin(), known.end(), a) != known.end()) {
      f.values[a] = value;
    } else {
      f.error = "unknown flag " + a;
      return f;
    }
  }
  return f;
}

}  // namespace tidemark::devstack
