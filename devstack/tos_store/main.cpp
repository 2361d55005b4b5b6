// tos-store: a stand-in of Volcengine TOS for tests and demos. Objects come from a JSON
// description (as for s3-store); every request must carry a valid "TOS4-HMAC-SHA256"
// signature. Serves HEAD, ranged GET, the JSON object ACL and RestoreObject, whose state moves
// from none to in progress to restored after --restore-seconds. See docs/devstack.md.
#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "common/s3_layout.h"
#include "common/stand_in_main.h"
#include "tos_store/tos_check.h"
#include "util/crypto.h"
#include "util/http_date.h"

using namespace tidemark::devstack;
using nlohmann::json;

namespace {

const char* kUsage =
    "usage: tos-store --objects FILE --credentials FILE [options]\n"
    "  --listen HOST:PORT     address to listen on (default 127.0.0.1:0)\n"
    "  --objects FILE         the objects, a JSON description (docs/devstack.md)\n"
    "  --credentials FILE     lines of ACCESS_KEY SECRET_KEY\n"
    "  --region REGION        the region requests must be signed for (default cn-beijing)\n"
    "  --domain DOMAIN        hosts BUCKET.DOMAIN name a bucket (default tos-cn-beijing.volces.com)\n"
    "  --restore-seconds N    a restore is in progress for N seconds, then restored (default 2)\n"
    "  --fault RULE           a fault rule (repeatable), as for vex-store\n"
    "  --seed N               seed of the fault probabilities (default 1)\n"
    "  --clock-skew SECONDS   allowed distance of X-Tos-Date from now (default 900)\n"
    "The first line on standard output is \"listening on HOST:PORT\".\n";

// The storage classes that serve() hands to Readable to decide whether a GET may see the bytes.
// They are also the classes restore() accepts: an object of another class, or with no class at
// all, is refused with 403.
const std::set<std::string> kArchived = {"ARCHIVE", "COLD_ARCHIVE", "DEEP_COLD_ARCHIVE"};

// Handle repeats the same rid in x-tos-request-id, so body and header of a refusal can be matched.
HttpResponse JsonError(int status, const std::string& code, const std::string& message, const std::string& rid) {
  HttpResponse r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = json{{"Code", code}, {"Message", message}, {"RequestId", rid}, {"HostId", "tos-store"}}.dump();
  return r;
}

// The owner's FULL_CONTROL grant is always first. "public-read" adds one group grant, giving two
// in all, and "public-read-write" adds READ and WRITE, giving three; any other acl text leaves the
// owner's grant alone.
std::string AclJson(const CatalogObject& obj) {
  json grants = json::array({{{"Grantee", {{"ID", "owner-id"}, {"Type", "CanonicalUser"}}}, {"Permission", "FULL_CONTROL"}}});
  auto group = [](const char* perm) {
    return json{{"Grantee", {{"Type", "Group"}, {"Canned", "AllUsers"}}}, {"Permission", perm}};
  };
  if (obj.acl == "public-read" || obj.acl == "public-read-write") grants.push_back(group("READ"));
  if (obj.acl == "public-read-write") grants.push_back(group("WRITE"));
  return json{{"Owner", {{"ID", "owner-id"}}}, {"Grants", grants}, {"BucketOwnerEntrusted", false}, {"IsDefault", false}}.dump();
}

// Handles one request at a time per caller, from several threads if need be. The three pointers
// are borrowed: they must be set before the first Handle and stay valid as long as the service.
// The catalog is only read; what changes here is restores_, which mu_ guards.
class Service {
 public:
  const ObjectCatalog* catalog = nullptr;
  FaultPlan* faults = nullptr;
  const std::map<std::string, std::string>* keys = nullptr;
  std::string domain, region;
  int64_t skew = 900;
  // With 0 a restore has no in-progress phase: now < started + 0 is false at once, so the next GET
  // finds the object restored.
  int64_t restoreSeconds = 2;

  // The headers are added after serve returns, so refusals and early faults carry them as well as
  // served objects.
  HttpResponse Handle(HttpRequest& req) {
    const std::string rid = NewRequestId();
    HttpResponse r = serve(req, rid);
    r.headers.Set("x-tos-request-id", rid);
    r.headers.Set("Server", "tos-store");
    return r;
  }

 private:
  // The phase of a restore is worked out from these fields at each request; no timer runs. With
  // started 1000, restoreSeconds 2 and days 1, it is in progress through 1001, restored from 1002
  // through 87401, and gone from 87402 on.
  struct Restore {
    // 0 means that no restore has begun, which is the state of an entry just made by
    // restores_[...].
    int64_t started = 0;
    int64_t days = 1;
    // Counts the requests that passed the checks in restore(), including those then answered with
    // 409.
    int64_t requests = 0;
  };
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Restore> restores_;

  // The x-tos-restore text of an object now: our own restore state first (in progress, then
  // restored until the copy expires, then absent), else what the description says.
  std::optional<std::string> restoreText(const CatalogObject& obj, int64_t now) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = restores_.find({obj.bucket, obj.key});
    if (it == restores_.end()) return obj.restore;
    const int64_t ready = it->second.started + restoreSeconds;
    if (now < ready) return std::string("ongoing-request=\"true\"");
    const int64_t expiry = ready + it->second.days * 86400;
    // An expired copy does not fall back to the description's text: once a restore was requested
    // here, this state decides.
    if (now >= expiry) return std::nullopt;
    return "ongoing-request=\"false\", expiry-date=\"" + tidemark::util::FormatGMT(expiry) + "\"";
  }

  // The checks run before the map is touched, so a request refused for its method, digest, body or
  // storage class neither creates an entry nor counts.
  HttpResponse restore(HttpRequest& req, const CatalogObject& obj, int64_t now, const std::string& rid) {
    if (req.method != "POST") return JsonError(405, "MethodNotAllowed", "The specified method is not allowed.", rid);
    auto body = req.body.ReadAll();
    if (!body.ok()) return JsonError(400, "InvalidRequest", "unreadable body", rid);
    auto md5 = req.headers.Get("Content-MD5");
    if (!md5) return JsonError(400, "MissingContentMD5", "Missing required header for this request: Content-MD5", rid);
    if (*md5 != tidemark::util::Base64Encode(tidemark::util::Md5(*body))) {
      return JsonError(400, "InvalidDigest", "The Content-MD5 you specified is not valid.", rid);
    }
    // Parsing without exceptions yields a discarded value for bad JSON; is_object is false for it,
    // so it ends in the same 400 as a body without Days. A Days of 1.5 or "1" is refused too.
    json doc = json::parse(*body, nullptr, false);
    if (!doc.is_object() || !doc.contains("Days") || !doc["Days"].is_number_integer()) {
      return JsonError(400, "MalformedBody", "The request body must carry Days.", rid);
    }
    if (!obj.storageClass || !kArchived.count(*obj.storageClass)) {
      return JsonError(403, "InvalidObjectState", "The operation is not valid for the object's storage class.", rid);
    }
    std::lock_guard<std::mutex> lock(mu_);
    Restore& st = restores_[{obj.bucket, obj.key}];
    ++st.requests;
    if (st.started != 0 && now < st.started + restoreSeconds) {
      return JsonError(409, "RestoreAlreadyInProgress", "Object restore is already in progress.", rid);
    }
    HttpResponse r;
    // A restored copy that still exists answers 200; a new restore 202.
    r.status = st.started != 0 && now < st.started + restoreSeconds + st.days * 86400 ? 200 : 202;
    // Must come after the status, which is worked out from the old started and days.
    st.started = now;
    // The service's default duration when none is asked for.
    st.days = std::max<int64_t>(doc["Days"].get<int64_t>(), 1);
    return r;
  }

  // Answers a JSON object such as {"bucket/key": 2}, with the number of restore requests for each
  // object that has an entry.
  HttpResponse admin(const HttpRequest& req) const {
    if (req.path != "/_devstack/restores") return JsonError(404, "NoSuchAdminEndpoint", req.path, "");
    json out = json::object();
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [k, st] : restores_) out[k.first + "/" + k.second] = st.requests;
    HttpResponse r;
    r.headers.Set("Content-Type", "application/json");
    r.body = out.dump();
    return r;
  }

  // The order is parsing, admin, early faults, signature, lookup, then the operation. Early faults
  // come before the signature check, so a request with a bad signature can get one too.
  HttpResponse serve(HttpRequest& req, const std::string& rid) {
    auto query = ParseQuery(req.rawQuery);
    auto path = PercentDecode(req.path);
    if (!query || !path) return JsonError(400, "InvalidURI", "Couldn't parse the specified URI.", rid);
    // Branches off before Pick and the signature check, so a test can read the counters unsigned
    // and without involving the fault rules.
    if (path->rfind("/_devstack/", 0) == 0) return admin(req);
    std::vector<std::string> names;
    bool acl = false, restoreParam = false;
    for (auto& [k, v] : *query) {
      names.push_back(k);
      acl = acl || k == "acl";
      restoreParam = restoreParam || k == "restore";
    }
    std::optional<FaultAction> fault = faults->Pick(req.method, req.path, names);
    if (fault) {
      auto early = EarlyFault(*fault, [&](int status, const std::string& code) { return JsonError(status, code, "injected fault", rid); });
      // A fault that gives no early answer is kept for ApplyLateFault at the end. The direct
      // returns between here and there bypass it; an error from restore() does not.
      if (early) return *early;
    }
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (auto refusal = tosstore::CheckTos4({&req, keys, region, now, skew})) {
      return JsonError(refusal->status, refusal->code, refusal->message, rid);
    }
    BucketAndKey a = AddressOf(req, *path, domain);
    const CatalogObject* obj = catalog->Find(a.bucket, a.key);
    if (!obj) {
      // A HEAD response has no body in HTTP, so the JSON error is left out.
      if (req.method == "HEAD") {
        HttpResponse r;
        r.status = 404;
        return r;
      }
      return JsonError(404, "NoSuchKey", "The specified key does not exist.", rid);
    }
    HttpResponse resp;
    // Tested before the method check because a restore is a POST, which the next branch would
    // refuse.
    if (restoreParam) {
      resp = restore(req, *obj, now, rid);
    } else if (req.method != "GET" && req.method != "HEAD") {
      return JsonError(405, "MethodNotAllowed", "The specified method is not allowed.", rid);
    } else if (acl) {
      resp.headers.Set("Content-Type", "application/json");
      resp.body = AclJson(*obj);
    } else {
      // The catalog is shared and const, so the live restore state goes into a copy, and Readable
      // judges that copy.
      CatalogObject current = *obj;
      current.restore = restoreText(*obj, now);
      // HEAD is let through for archived objects, so a client can still read the storage class and
      // restore state.
      if (req.method == "GET" && !Readable(current, kArchived, now)) {
        return JsonError(403, "InvalidObjectState", "The operation is not valid for the object's storage class.", rid);
      }
      resp = ServeObject(req, *obj, req.method == "GET", "x-tos-meta-");
      if (obj->storageClass) resp.headers.Set("x-tos-storage-class", *obj->storageClass);
      if (current.restore) resp.headers.Set("x-tos-restore", *current.restore);
    }
    ApplyLateFault(fault, resp);
    return resp;
  }
};

}  // namespace

int main(int argc, char** argv) {
  StandInSetup setup;
  setup.name = "tos-store";
  setup.usage = kUsage;
  setup.ownFlags = {"--region", "--domain", "--clock-skew", "--restore-seconds"};
  // The returned handler keeps the service alive through the shared_ptr, but the service points
  // into ctx, so ctx must outlive the handler.
  setup.makeHandler = [](StandInContext& ctx, std::string* err) -> std::function<HttpResponse(HttpRequest&)> {
    auto svc = std::make_shared<Service>();
    svc->catalog = &ctx.catalog;
    svc->faults = ctx.faults;
    svc->keys = &ctx.keys;
    svc->region = ctx.flags.count("--region") ? ctx.flags["--region"] : "cn-beijing";
    // Host names do not depend on case, so the domain is held in lower case.
    svc->domain = ToLowerAscii(ctx.flags.count("--domain") ? ctx.flags["--domain"] : "tos-cn-beijing.volces.com");
    // stoll throws for text that is no number and for one out of range; both end in the same
    // message.
    try {
      if (ctx.flags.count("--clock-skew")) svc->skew = std::stoll(ctx.flags["--clock-skew"]);
      if (ctx.flags.count("--restore-seconds")) svc->restoreSeconds = std::stoll(ctx.flags["--restore-seconds"]);
    } catch (...) {
      *err = "bad --clock-skew or --restore-seconds";
    }
    if (svc->restoreSeconds < 0) *err = "--restore-seconds must not be negative";
    return [svc](HttpRequest& req) { return svc->Handle(req); };
  };
  return RunStandIn(setup, argc, argv);
}
