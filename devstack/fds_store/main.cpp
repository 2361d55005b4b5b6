// fds-store: a read-only stand-in of Xiaomi Galaxy FDS for tests and demos. Objects come from a
// JSON description (as for s3-store); every request must carry a valid "Galaxy-V2" signature.
// Path style only (/BUCKET/KEY): GET ?metadata answers in headers with an empty body, GET
// (ranges), HEAD and GET ?acl. See docs/devstack.md.
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/s3_layout.h"
#include "common/stand_in_main.h"
#include "fds_store/galaxy_check.h"
#include "util/http_date.h"

using namespace tidemark::devstack;
using nlohmann::json;

namespace {

const char* kUsage =
    "usage: fds-store --objects FILE --credentials FILE [options]\n"
    "  --listen HOST:PORT   address to listen on (default 127.0.0.1:0)\n"
    "  --objects FILE       the objects, a JSON description (docs/devstack.md)\n"
    "  --credentials FILE   lines of APP_KEY APP_SECRET\n"
    "  --fault RULE         a fault rule (repeatable), as for vex-store\n"
    "  --seed N             seed of the fault probabilities (default 1)\n"
    "  --clock-skew SECONDS allowed distance of the date from now (default 900)\n"
    "The first line on standard output is \"listening on HOST:PORT\".\n";

// Builds the error body used for injected faults, refusals and missing objects alike; rid is the
// same id that Handle puts in the x-xiaomi-request-id header.
HttpResponse JsonError(int status, const std::string& code, const std::string& message, const std::string& rid) {
  HttpResponse r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = json{{"code", code}, {"message", message}, {"requestId", rid}}.dump();
  return r;
}

// Maps the catalog's canned ACL to grants. The owner always has FULL_CONTROL; public-read adds one
// group grant, public-read-write adds two, and other values add none.
std::string AclJson(const CatalogObject& obj) {
  // json::array is spelled out because nlohmann::json can turn a bare brace list of string-keyed
  // pairs into an object.
  json acl = json::array({{{"grantee", {{"id", "owner-id"}, {"type", "USER"}}}, {"permission", "FULL_CONTROL"}}});
  if (obj.acl == "public-read" || obj.acl == "public-read-write") {
    acl.push_back({{"grantee", {{"id", "ALL_USERS"}, {"type", "GROUP"}}}, {"permission", "READ"}});
  }
  if (obj.acl == "public-read-write") {
    acl.push_back({{"grantee", {{"id", "ALL_USERS"}, {"type", "GROUP"}}}, {"permission", "WRITE"}});
  }
  return json{{"owner", {{"id", "owner-id"}}}, {"accessControlList", acl}}.dump();
}

// Holds what requests share. The pointers are not owned and have to be set before the first call
// to Handle.
struct Service {
  const ObjectCatalog* catalog = nullptr;
  FaultPlan* faults = nullptr;
  const std::map<std::string, std::string>* keys = nullptr;
  int64_t skew = 900;

  // Wraps serve so that every reply it returns, errors included, gets the request id and server
  // name.
  HttpResponse Handle(HttpRequest& req) const {
    const std::string rid = NewRequestId();
    HttpResponse r = serve(req, rid);
    r.headers.Set("x-xiaomi-request-id", rid);
    r.headers.Set("Server", "fds-store");
    return r;
  }

  HttpResponse serve(HttpRequest& req, const std::string& rid) const {
    auto query = ParseQuery(req.rawQuery);
    auto path = PercentDecode(req.path);
    if (!query || !path) return JsonError(400, "InvalidURI", "Couldn't parse the specified URI.", rid);
    std::vector<std::string> names;
    bool acl = false, metadata = false;
    for (auto& [k, v] : *query) {
      names.push_back(k);
      acl = acl || k == "acl";
      metadata = metadata || k == "metadata";
    }
    // The fault is picked once, ahead of the signature check, so an early fault also answers
    // requests that would be refused. The same pick is applied to the finished reply at the end.
    std::optional<FaultAction> fault = faults->Pick(req.method, req.path, names);
    if (fault) {
      auto early = EarlyFault(*fault, [&](int status, const std::string& code) { return JsonError(status, code, "injected fault", rid); });
      if (early) return *early;
    }
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // A value here means refusal. The check runs before the method and catalog tests, so a badly
    // signed PUT gets the signature error rather than 405, and a missing object is reported only
    // to a signed request.
    if (auto refusal = fdsstore::CheckGalaxyV2({&req, keys, now, skew})) {
      return JsonError(refusal->status, refusal->code, refusal->message, rid);
    }
    if (req.method != "GET" && req.method != "HEAD") return JsonError(405, "MethodNotAllowed", "method not allowed", rid);
    // The decoded path is used, so the catalog is searched by the plain key rather than its
    // percent-encoded form.
    BucketAndKey a = AddressOf(req, *path, "");
    const CatalogObject* obj = catalog->Find(a.bucket, a.key);
    if (!obj) {
      // A reply to HEAD carries no body, so the missing object is told by the status alone.
      if (req.method == "HEAD") {
        HttpResponse r;
        r.status = 404;
        return r;
      }
      return JsonError(404, "NoSuchObject", "The object does not exist.", rid);
    }
    HttpResponse resp;
    // acl is tested first and therefore wins when a query names both acl and metadata.
    if (acl) {
      resp.headers.Set("Content-Type", "application/json");
      resp.body = AclJson(*obj);
    } else if (metadata) {
      // The metadata travels in headers; the reply's own Content-Length is its empty body's.
      HttpResponse full = ServeObject(req, *obj, false, "x-xiaomi-meta-");
      // Only header fields are copied, not the status. Add rather than Set keeps fields that occur
      // more than once.
      for (const auto& f : full.headers.fields()) {
        if (!EqualsIgnoreCase(f.name, "Content-Length") && !EqualsIgnoreCase(f.name, "Accept-Ranges")) {
          resp.headers.Add(f.name, f.value);
        }
      }
      // The object's size moves to this header: a 1000-byte object gives "1000" here while the
      // body stays empty.
      resp.headers.Set("x-xiaomi-meta-content-length", std::to_string(obj->data.size()));
      if (obj->storageClass) resp.headers.Set("x-xiaomi-storage-class", *obj->storageClass);
    } else {
      // The flag is true for GET and false for HEAD, the only two methods left after the 405 test.
      resp = ServeObject(req, *obj, req.method == "GET", "x-xiaomi-meta-");
    }
    // Reached only by replies for an object that was found; the error replies above return without
    // a late fault.
    ApplyLateFault(fault, resp);
    return resp;
  }
};

}  // namespace

int main(int argc, char** argv) {
  StandInSetup setup;
  setup.name = "fds-store";
  setup.usage = kUsage;
  setup.ownFlags = {"--clock-skew"};
  setup.makeHandler = [](StandInContext& ctx, std::string* err) -> std::function<HttpResponse(HttpRequest&)> {
    // The lambda below shares ownership of the service, which keeps it alive after this function
    // returns. The pointers set here lead into ctx, so ctx has to outlive the handler.
    auto svc = std::make_shared<Service>();
    svc->catalog = &ctx.catalog;
    svc->faults = ctx.faults;
    svc->keys = &ctx.keys;
    // std::stoll throws when the text does not start with a number or the number overflows; the
    // failure is passed on through err, and skew keeps its 900.
    try {
      if (ctx.flags.count("--clock-skew")) svc->skew = std::stoll(ctx.flags["--clock-skew"]);
    } catch (...) {
      *err = "bad --clock-skew";
    }
    return [svc](HttpRequest& req) { return svc->Handle(req); };
  };
  return RunStandIn(setup, argc, argv);
}
