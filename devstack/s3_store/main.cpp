// s3-store: a read-only stand-in of Amazon S3 for tests, benchmarks and demos. Objects come from
// a JSON description; every request must carry a valid Signature Version 4. See docs/devstack.md.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>

#include "common/fault_plan.h"
#include "common/http_server.h"
#include "common/object_catalog.h"
#include "s3_store/sigv4_check.h"

using namespace tidemark::devstack;

namespace {

const char* kUsage =
    "usage: s3-store --objects FILE --credentials FILE [options]\n"
    "  --listen HOST:PORT   address to listen on (default 127.0.0.1:0)\n"
    "  --objects FILE       the objects, a JSON description (docs/devstack.md)\n"
    "  --credentials FILE   lines of ACCESS_KEY SECRET_KEY\n"
    "  --region REGION      the region requests must be signed for (default us-east-1)\n"
    "  --domain DOMAIN      hosts BUCKET.DOMAIN name a bucket (default s3.amazonaws.com)\n"
    "  --fault RULE         a fault rule (repeatable), as for vex-store\n"
    "  --seed N             seed of the fault probabilities (default 1)\n"
    "  --clock-skew SECONDS allowed distance of x-amz-date from now (default 900)\n"
    "The first line on standard output is \"listening on HOST:PORT\".\n";

int Fail(const std::string& msg) {
  std::fprintf(stderr, "s3-store: %s\n%s", msg.c_str(), kUsage);
  return 2;
}

std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

HttpResponse XmlError(int status, const std::string& code, const std::string& message, const std::string& requestId) {
  HttpResponse r;
  r.status = status;
  r.headers.Set("Content-Type", "application/xml");
  r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + XmlEscape(code) + "</Code><Message>" +
           XmlEscape(message) + "</Message><RequestId>" + requestId + "</RequestId></Error>";
  return r;
}

std::string AclDocument(const CatalogObject& obj) {
  std::string grants =
      "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"CanonicalUser\"><ID>owner-id</ID>"
      "<DisplayName>owner</DisplayName></Grantee><Permission>FULL_CONTROL</Permission></Grant>";
  auto group = [](const char* perm) {
    return std::string(
               "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"Group\">"
               "<URI>http://acs.amazonaws.com/groups/global/AllUsers</URI></Grantee><Permission>") +
           perm + "</Permission></Grant>";
  };
  if (obj.acl == "public-read" || obj.acl == "public-read-write") grants += group("READ");
  if (obj.acl == "public-read-write") grants += group("WRITE");
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AccessControlPolicy xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
         "<Owner><ID>owner-id</ID><DisplayName>owner</DisplayName></Owner><AccessControlList>" +
         grants + "</AccessControlList></AccessControlPolicy>";
}

// The restored copy of an archived object is readable while its expiry lies ahead.
bool Readable(const CatalogObject& obj, int64_t now) {
  if (!obj.storageClass || (*obj.storageClass != "GLACIER" && *obj.storageClass != "DEEP_ARCHIVE")) return true;
  if (!obj.restore) return false;
  auto pos = obj.restore->find("expiry-date=\"");
  if (pos == std::string::npos) return false;
  std::tm tm{};
  const char* end = strptime(obj.restore->c_str() + pos + 13, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return end && timegm(&tm) > now;
}

struct Service {
  ObjectCatalog catalog;
  std::map<std::string, std::string> keys;
  std::string region = "us-east-1";
  std::string domain = "s3.amazonaws.com";
  int64_t skew = 900;
  FaultPlan* faults = nullptr;

  HttpResponse Handle(HttpRequest& req) {
    const std::string rid = NewRequestId();
    HttpResponse r = Serve(req, rid);
    r.headers.Set("x-amz-request-id", rid);
    r.headers.Set("Server", "s3-store");
    return r;
  }

  HttpResponse Serve(HttpRequest& req, const std::string& rid) {
    auto query = ParseQuery(req.rawQuery);
    auto path = PercentDecode(req.path);
    if (!query || !path) return XmlError(400, "InvalidURI", "Couldn't parse the specified URI.", rid);
    std::vector<std::string> names;
    bool acl = false;
    for (auto& [k, v] : *query) {
      names.push_back(k);
      acl = acl || k == "acl";
    }
    std::optional<FaultAction> fault = faults->Pick(req.method, req.path, names);
    if (fault) {
      auto early = EarlyFault(*fault, [&](int status, const std::string& code) {
        return XmlError(status, code, "injected fault", rid);
      });
      if (early) return *early;
    }
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (auto failure = s3store::CheckSigV4({&req, &keys, region, now, skew})) {
      return XmlError(failure->status, failure->code, failure->message, rid);
    }
    // Addressing: BUCKET.DOMAIN is virtual-host style, any other host path style.
    std::string host = ToLowerAscii(req.headers.GetOr("Host"));
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) host.resize(colon);
    std::string bucket, key;
    const std::string suffix = "." + domain;
    if (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
      bucket = host.substr(0, host.size() - suffix.size());
      key = path->substr(1);
    } else {
      auto slash = path->find('/', 1);
      bucket = path->substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
      key = slash == std::string::npos ? "" : path->substr(slash + 1);
    }
    if (req.method != "GET" && req.method != "HEAD") {
      return XmlError(405, "MethodNotAllowed", "The specified method is not allowed against this resource.", rid);
    }
    const CatalogObject* obj = catalog.Find(bucket, key);
    if (!obj) {
      if (req.method == "HEAD") {
        HttpResponse r;
        r.status = 404;
        return r;
      }
      return XmlError(404, "NoSuchKey", "The specified key does not exist.", rid);
    }
    HttpResponse resp;
    if (acl) {
      resp.headers.Set("Content-Type", "application/xml");
      resp.body = AclDocument(*obj);
    } else {
      if (req.method == "GET" && !Readable(*obj, now)) {
        return XmlError(403, "InvalidObjectState", "The operation is not valid for the object's storage class", rid);
      }
      resp = ServeObject(req, *obj, req.method == "GET", "x-amz-meta-");
      if (obj->storageClass) resp.headers.Set("x-amz-storage-class", *obj->storageClass);
      if (obj->restore) resp.headers.Set("x-amz-restore", *obj->restore);
    }
    ApplyLateFault(fault, resp);
    return resp;
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "-h" || std::string(argv[i]) == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  ToolFlags flags = ParseToolFlags(argc, argv, {"--listen", "--objects", "--credentials", "--region", "--domain", "--seed",
                                                "--clock-skew"},
                                   {"--fault"});
  if (!flags.error.empty()) return Fail(flags.error);
  auto& v = flags.values;
  if (!v.count("--objects") || !v.count("--credentials")) return Fail("--objects and --credentials are required");
  Service svc;
  auto catalog = ObjectCatalog::Load(v["--objects"]);
  if (!catalog.ok()) return Fail(catalog.error().text);
  svc.catalog = std::move(*catalog);
  auto keys = LoadKeyPairs(v["--credentials"]);
  if (!keys.ok()) return Fail(keys.error().text);
  svc.keys = std::move(*keys);
  if (v.count("--region")) svc.region = v["--region"];
  if (v.count("--domain")) svc.domain = ToLowerAscii(v["--domain"]);
  uint64_t seed = 1;
  try {
    if (v.count("--seed")) seed = std::stoull(v["--seed"]);
    if (v.count("--clock-skew")) svc.skew = std::stoll(v["--clock-skew"]);
  } catch (...) {
    return Fail("bad number");
  }
  FaultPlan faults(seed);
  for (const auto& text : flags.lists["--fault"]) {
    auto rule = ParseFaultRule(text);
    if (!rule.ok()) return Fail("--fault " + text + ": " + rule.error().text);
    faults.Add(*rule);
  }
  svc.faults = &faults;

  HttpServerOptions so;
  const std::string listen = v.count("--listen") ? v["--listen"] : "127.0.0.1:0";
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return Fail("--listen wants HOST:PORT");
  so.host = listen.substr(0, colon);
  try {
    so.port = static_cast<uint16_t>(std::stoul(listen.substr(colon + 1)));
  } catch (...) {
    return Fail("--listen: bad port");
  }

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  HttpServer server(so, [&svc](HttpRequest& req) { return svc.Handle(req); });
  if (auto st = server.Start(); !st) return Fail(st.error().text);
  std::printf("listening on %s\n", server.Address().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&sigs, &sig);
  server.Stop();
  return 0;
}
