/*
 * Answers S3-style object requests from a catalogue. Handle decodes the target, gives the fault
 * plan its turn, resolves bucket and key, runs the `check` callback, and then starts a restore,
 * sends the ACL or serves the object. Each reply the inner lambda returns, error or not, then gets
 * the request id and Server header. NewS3LayoutService sets just the catalogue, fault plan and
 * domain; `check` is called unconditionally, so it must be set before the first request.
 */
#include "common/s3_layout.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "common/restore_ledger.h"

namespace tidemark::devstack {
namespace {

// Enough for element text only: quotes pass unchanged, so the result does not belong in an
// attribute value.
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

}  // namespace

// requestId is inserted unescaped, so it must contain no markup; Handle passes the hex digits of
// NewRequestId.
HttpResponse XmlError(int status, const std::string& code, const std::string& message, const std::string& requestId) {
  HttpResponse r;
  r.status = status;
  r.headers.Set("Content-Type", "application/xml");
  r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + XmlEscape(code) + "</Code><Message>" +
           XmlEscape(message) + "</Message><RequestId>" + requestId + "</RequestId></Error>";
  return r;
}

std::string AclDocument(const CatalogObject& obj, const std::string& allUsersURI) {
  const std::string xsi = "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
  std::string grants = "<Grant><Grantee " + xsi +
                       " xsi:type=\"CanonicalUser\"><ID>owner-id</ID><DisplayName>owner</DisplayName></Grantee>"
                       "<Permission>FULL_CONTROL</Permission></Grant>";
  auto group = [&](const char* perm) {
    return "<Grant><Grantee " + xsi + " xsi:type=\"Group\"><URI>" + allUsersURI + "</URI></Grantee><Permission>" + perm +
           "</Permission></Grant>";
  };
  // The grants build up: "public-read-write" yields both READ and WRITE for the group, and an
  // unknown acl value leaves the owner's grant alone.
  if (obj.acl == "public-read" || obj.acl == "public-read-write") grants += group("READ");
  if (obj.acl == "public-read-write") grants += group("WRITE");
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AccessControlPolicy><Owner><ID>owner-id</ID>"
         "<DisplayName>owner</DisplayName></Owner><AccessControlList>" +
         grants + "</AccessControlList></AccessControlPolicy>";
}

// Finds the bucket in the host name or else in the path. With domain "s3.test", host
// "photos.s3.test:9000" and path "/a/b.jpg" give bucket "photos" and key "a/b.jpg"; under another
// host, "/photos/a/b.jpg" gives the same pair. The host is lowercased, so domain must be lowercase
// to match.
BucketAndKey AddressOf(const HttpRequest& req, const std::string& path, const std::string& domain) {
  BucketAndKey out;
  std::string host = ToLowerAscii(req.headers.GetOr("Host"));
  // A bracketed IPv6 host keeps its text, because its last colon may belong to the address and not
  // to a port.
  if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) host.resize(colon);
  const std::string suffix = "." + domain;
  // The strict size test demands a non-empty bucket before the suffix.
  if (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
    out.bucket = host.substr(0, host.size() - suffix.size());
    out.key = path.empty() ? "" : path.substr(1);
    out.virtualHost = true;
    return out;
  }
  auto slash = path.find('/', 1);
  out.bucket = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  out.key = slash == std::string::npos ? "" : path.substr(slash + 1);
  return out;
}

int64_t ParseHttpDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end) {
    // The failed first attempt may have filled some fields, so they are cleared before the form
    // without a weekday is tried.
    tm = {};
    end = strptime(text.c_str(), "%d %b %Y %H:%M:%S GMT", &tm);
  }
  if (!end || *end) return -1;
  // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
  return static_cast<int64_t>(timegm(&tm));
}

HttpResponse S3LayoutService::Handle(HttpRequest& req) const {
  const std::string rid = NewRequestId();
  auto serve = [&]() -> HttpResponse {
    auto query = ParseQuery(req.rawQuery);
    auto path = PercentDecode(req.path);
    if (!query || !path) return XmlError(400, "InvalidURI", "Couldn't parse the specified URI.", rid);
    std::vector<std::string> names;
    bool acl = false;
    for (auto& [k, v] : *query) {
      names.push_back(k);
      acl = acl || k == "acl";
    }
    // Picked before the address and the check, so an injected error also replaces a reply that
    // would have been a refusal.
    std::optional<FaultAction> fault = faults->Pick(req.method, req.path, names);
    if (fault) {
      auto early = EarlyFault(*fault, [&](int status, const std::string& code) { return XmlError(status, code, "injected fault", rid); });
      if (early) return *early;
    }
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    BucketAndKey a = AddressOf(req, *path, domain);
    // With a default bucket, the whole path is the key: "/a/b" means key "a/b", and the split
    // AddressOf made is discarded.
    if (!a.virtualHost && !defaultBucket.empty()) {
      a.bucket = defaultBucket;
      a.key = path->empty() ? "" : path->substr(1);
    }
    if (auto refusal = check(req, a, now)) return XmlError(refusal->status, refusal->code, refusal->message, rid);
    // Without a ledger this stays false, so a restore POST ends in the 405 below.
    const bool restore = restores && req.method == "POST" &&
                         std::find(names.begin(), names.end(), "restore") != names.end();
    if (req.method != "GET" && req.method != "HEAD" && !restore) {
      return XmlError(405, "MethodNotAllowed", "The specified method is not allowed against this resource.", rid);
    }
    const CatalogObject* obj = catalog->Find(a.bucket, a.key);
    if (!obj) {
      if (req.method == "GET") return XmlError(404, "NoSuchKey", "The specified key does not exist.", rid);
      // Reached by HEAD, whose reply may carry no body, and by a restore POST.
      HttpResponse r;
      r.status = 404;
      return r;
    }
    const bool isArchived = obj->storageClass && archived.count(*obj->storageClass) > 0;
    // With a ledger, requested restores override the described text, so the archive test and the
    // restore header below both follow the current state.
    const std::optional<std::string> restoreText = restores ? restores->Current(*obj, now) : obj->restore;
    HttpResponse resp;
    if (restore) {
      if (!isArchived) return XmlError(400, "OperationNotSupported", "The operation is not supported for this resource", rid);
      resp.status = restores->Request(*obj, now);
      if (resp.status == 409) return XmlError(409, "RestoreAlreadyInProgress", "The restore operation is in progress.", rid);
    } else if (acl) {
      resp.headers.Set("Content-Type", "application/xml");
      resp.body = aclDocument ? aclDocument(*obj) : AclDocument(*obj, allUsersURI);
    } else {
      // Only GET is refused; HEAD still succeeds, so a client can read the storage class and
      // restore state of an archived object.
      if (req.method == "GET" && isArchived && !(restoreText && RestoredCopyReadable(*restoreText, now))) {
        return XmlError(403, "InvalidObjectState", "The operation is not valid for the object's storage class", rid);
      }
      resp = ServeObject(req, *obj, req.method == "GET", headerPrefix + "meta-");
      if (obj->storageClass) resp.headers.Set(headerPrefix + "storage-class", *obj->storageClass);
      if (restoreText) resp.headers.Set(headerPrefix + "restore", *restoreText);
    }
    // Error replies returned earlier skip this step, so delay, truncation and flips affect
    // successful replies only.
    ApplyLateFault(fault, resp);
    return resp;
  };
  HttpResponse r = serve();
  r.headers.Set(headerPrefix + "request-id", rid);
  r.headers.Set("Server", serverName);
  return r;
}

// The service keeps a plain pointer to ctx.catalog, so ctx must outlive it. A --clock-skew that is
// not a number sets *err and leaves *skew at 900, yet the service is still returned, so the caller
// has to test *err.
std::shared_ptr<S3LayoutService> NewS3LayoutService(StandInContext& ctx, const std::string& defaultDomain, int64_t* skew,
                                                    std::string* err) {
  auto svc = std::make_shared<S3LayoutService>();
  svc->catalog = &ctx.catalog;
  svc->faults = ctx.faults;
  svc->domain = ctx.flags.count("--domain") ? ToLowerAscii(ctx.flags["--domain"]) : defaultDomain;
  *skew = 900;
  try {
    if (ctx.flags.count("--clock-skew")) *skew = std::stoll(ctx.flags["--clock-skew"]);
  } catch (...) {
    *err = "bad --clock-skew";
  }
  return svc;
}

// Looks at the described restore text alone; restores recorded in a RestoreLedger do not count
// here.
bool Readable(const CatalogObject& obj, const std::set<std::string>& archived, int64_t now) {
  if (!obj.storageClass || !archived.count(*obj.storageClass)) return true;
  return obj.restore && RestoredCopyReadable(*obj.restore, now);
}

// The 13 skips `expiry-date="` itself. A text without a date, such as one for a restore in
// progress, is not readable, and a date that fails to parse becomes -1 and so counts as long past.
// A copy expiring exactly at `now` is already unreadable.
bool RestoredCopyReadable(const std::string& restore, int64_t now) {
  auto pos = restore.find("expiry-date=\"");
  if (pos == std::string::npos) return false;
  auto end = restore.find('"', pos + 13);
  return ParseHttpDate(restore.substr(pos + 13, end - pos - 13)) > now;
}

}  // namespace tidemark::devstack
