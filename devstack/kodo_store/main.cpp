// kodo-store: a read-only stand-in of Qiniu Kodo for tests: one port plays the bucket's
// download domain (private download URLs with their deadline and token verified) and the
// management host (stat with a "Qiniu" or "QBox" management token verified). Objects come from
// a JSON description. See docs/devstack.md.
#include <algorithm>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/stand_in_main.h"
#include "util/crypto.h"

using namespace tidemark::devstack;
using tidemark::util::Base64Decode;
using tidemark::util::Base64Encode;
using tidemark::util::HmacSha1;

namespace {

const char* kUsage =
    "usage: kodo-store --objects FILE --credentials FILE --bucket BUCKET [options]\n"
    "  --listen HOST:PORT   address to listen on (default 127.0.0.1:0)\n"
    "  --objects FILE       the objects, a JSON description (docs/devstack.md)\n"
    "  --credentials FILE   lines of ACCESS_KEY SECRET_KEY\n"
    "  --bucket BUCKET      the bucket whose download domain this port plays\n"
    "  --fault RULE         a fault rule (repeatable), as for vex-store\n"
    "  --seed N             seed of the fault probabilities (default 1)\n"
    "The first line on standard output is \"listening on HOST:PORT\".\n";

// Turns standard base64 into the url-safe alphabet and leaves "=" padding in place, so "a+b/"
// becomes "a-b_".
std::string UrlSafe(std::string s) {
  for (auto& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// The reverse mapping, needed before Base64Decode can read the entry in a stat path.
std::string FromUrlSafe(std::string s) {
  for (auto& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return s;
}

// The Qiniu ETag: SHA-1 of each 4 MiB block; one block gives 0x16 + its SHA-1, more give
// 0x96 + the SHA-1 of the block digests joined; url-safe base64.
std::string QiniuEtag(const std::string& data) {
  constexpr size_t kBlock = 4 << 20;
  std::string raw;
  // Data of exactly 4194304 bytes, and empty data, take the one-block form. One byte more gives
  // two blocks, of 4194304 bytes and 1 byte.
  if (data.size() <= kBlock) {
    raw = "\x16" + tidemark::util::Sha1(data);
  } else {
    std::string digests;
    // substr stops at the end of the data, so the last block may be short without a special case.
    for (size_t off = 0; off < data.size(); off += kBlock) digests += tidemark::util::Sha1(data.substr(off, kBlock));
    raw = "\x96" + tidemark::util::Sha1(digests);
  }
  // With a 20-byte digest raw is 21 bytes, which encodes to 28 characters without padding.
  return UrlSafe(Base64Encode(raw));
}

HttpResponse JsonError(int status, const std::string& text) {
  HttpResponse r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = nlohmann::json{{"error", text}}.dump();
  return r;
}

// Serves both roles from one catalog: Handle routes by path to Stat or Download, and both verify
// through TokenHolds. The pointers are not owned and must be set before use.
struct Service {
  const ObjectCatalog* catalog = nullptr;
  const std::map<std::string, std::string>* keys = nullptr;
  FaultPlan* faults = nullptr;
  std::string bucket;

  // The token "AK:SIGN" holds for `data` under a known key.
  bool TokenHolds(const std::string& token, const std::string& data) const {
    auto colon = token.find(':');
    if (colon == std::string::npos) return false;
    auto key = keys->find(token.substr(0, colon));
    // The end test has to come first, as key may not be dereferenced for an unknown access key.
    // The comparison is on the encoded text, so the token must keep its "=" padding.
    return key != keys->end() && UrlSafe(Base64Encode(HmacSha1(key->second, data))) == token.substr(colon + 1);
  }

  // Rebuilds the signed text by the scheme named in Authorization. ok starts false, so a missing
  // header or another scheme ends in 401 like a wrong signature.
  HttpResponse Stat(const HttpRequest& req) const {
    const std::string auth = req.headers.GetOr("Authorization");
    const std::string pathAndQuery = req.target;
    const std::string contentType = req.headers.GetOr("Content-Type");
    std::string body;
    // A failed read leaves body empty, so a signature that covers a non-empty body then does not
    // match.
    if (auto b = req.body.ReadAll(); b.ok()) body = *b;
    bool ok = false;
    if (auth.rfind("Qiniu ", 0) == 0) {
      // For GET /stat/abc on host h with no other signed headers, the text ends up as "GET
      // /stat/abc", "Host: h" and an empty line, each closed by a newline.
      std::string data = req.method + " " + pathAndQuery + "\nHost: " + req.headers.GetOr("Host") + "\n";
      if (!contentType.empty()) data += "Content-Type: " + contentType + "\n";
      std::vector<std::pair<std::string, std::string>> qiniu;
      for (const auto& f : req.headers.fields()) {
        std::string lower = ToLowerAscii(f.name);
        // The prefix is 8 characters long, so the size test skips a header named just "X-Qiniu-".
        if (lower.size() > 8 && lower.rfind("x-qiniu-", 0) == 0) {
          std::string canon = f.name;
          bool up = true;
          // Capitalises the first letter and each letter after a hyphen and lowers the rest:
          // "x-qiniu-fooBar" becomes "X-Qiniu-Foobar". The casts to unsigned char matter because
          // toupper and tolower are undefined for negative values other than EOF.
          for (auto& c : canon) {
            c = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
            up = c == '-';
          }
          qiniu.emplace_back(canon, f.value);
        }
      }
      // Sorted by name and then value, so arrival order has no effect; repeated headers keep a
      // line each.
      std::sort(qiniu.begin(), qiniu.end());
      for (const auto& [k, v] : qiniu) data += k + ": " + v + "\n";
      // This blank line closes the header part even when no x-qiniu- header was sent.
      data += "\n";
      if (contentType == "application/x-www-form-urlencoded" || contentType == "application/json") data += body;
      ok = TokenHolds(auth.substr(6), data);
    } else if (auth.rfind("QBox ", 0) == 0) {
      // QBox covers neither the method nor the host, and it takes in the body for form content
      // only, not for JSON.
      std::string data = pathAndQuery + "\n";
      if (contentType == "application/x-www-form-urlencoded") data += body;
      ok = TokenHolds(auth.substr(5), data);
    }
    if (!ok) return JsonError(401, "bad token");
    // Handle sends only paths starting with "/stat/" here, so the 6 characters skipped are always
    // present.
    auto entry = Base64Decode(FromUrlSafe(req.path.substr(6)));
    if (!entry.ok() || entry->find(':') == std::string::npos) return JsonError(400, "invalid EncodedEntryURI");
    // Split at the first colon, so a key may itself contain colons: "photos:a:b.jpg" gives bucket
    // "photos" and key "a:b.jpg".
    const std::string b = entry->substr(0, entry->find(':')), k = entry->substr(entry->find(':') + 1);
    const CatalogObject* obj = catalog->Find(b, k);
    // A missing entry answers 612 here, whereas Download uses 404.
    if (!obj) return JsonError(612, "no such file or directory");
    HttpResponse r;
    r.headers.Set("Content-Type", "application/json");
    // A hash given in the catalog wins over the computed one. putTime is lastModified times
    // 10000000, which turns seconds into units of 100 nanoseconds.
    r.body = nlohmann::json{{"fsize", obj->data.size()},
                            {"hash", obj->kodoHash.value_or(QiniuEtag(obj->data))},
                            {"mimeType", obj->contentType.value_or("application/octet-stream")},
                            {"putTime", obj->lastModified * 10000000},
                            {"type", obj->type}}
                 .dump();
    return r;
  }

  // Works on the raw target, since the signature covers the URL exactly as sent. The token is
  // verified before the deadline is read, so an altered deadline is reported as a bad token.
  HttpResponse Download(const HttpRequest& req) const {
    // The token is the last parameter and signs the URL before it.
    const std::string target = req.target;
    auto tokenAt = target.find("&token=");
    auto eAt = target.find("?e=");
    // "?e=" must come before "&token=", otherwise the deadline's length computed below would be
    // meaningless.
    if (tokenAt == std::string::npos || eAt == std::string::npos || eAt > tokenAt) return JsonError(401, "token not specified");
    // The scheme is fixed to http, so the client has to sign an http URL with the same Host value,
    // port included.
    const std::string signedURL = "http://" + req.headers.GetOr("Host") + target.substr(0, tokenAt);
    if (!TokenHolds(target.substr(tokenAt + 7), signedURL)) return JsonError(401, "bad token");
    int64_t deadline = 0;
    try {
      // In "/a.jpg?e=1700000000&token=AK:SIGN" eAt is 6 and tokenAt is 19, so 10 characters are
      // taken from position 9.
      deadline = std::stoll(target.substr(eAt + 3, tokenAt - eAt - 3));
    } catch (...) {
      return JsonError(401, "bad deadline");
    }
    // A deadline equal to the current second still passes.
    if (deadline < static_cast<int64_t>(std::time(nullptr))) return JsonError(401, "token out of date");
    auto path = PercentDecode(req.path);
    if (!path) return JsonError(400, "bad path");
    // The leading slash is dropped to get the key; the bucket comes from --bucket and not from the
    // host.
    const CatalogObject* obj = catalog->Find(bucket, path->substr(1));
    if (!obj) return JsonError(404, "Document not found");
    return ServeObject(req, *obj, req.method == "GET", "X-Qn-Meta-");
  }

  HttpResponse Handle(HttpRequest& req) const {
    auto query = ParseQuery(req.rawQuery);
    std::vector<std::string> names;
    // A query that does not parse is not refused here; the fault plan just sees no parameter
    // names.
    if (query) {
      for (auto& [k, v] : *query) names.push_back(k);
    }
    // Picked before any token is checked, so an early fault needs no valid signature.
    std::optional<FaultAction> fault = faults->Pick(req.method, req.path, names);
    if (fault) {
      auto early = EarlyFault(*fault, [](int status, const std::string& code) { return JsonError(status, code); });
      if (early) return *early;
    }
    const bool stat = req.path.rfind("/stat/", 0) == 0;
    HttpResponse r = stat ? Stat(req) : Download(req);
    // A flip is a change of object bytes: a stat reply is never flipped.
    if (!(stat && fault && fault->mode == FaultMode::kFlip)) ApplyLateFault(fault, r);
    r.headers.Set("Server", "kodo-store");
    return r;
  }
};

}  // namespace

int main(int argc, char** argv) {
  StandInSetup setup;
  setup.name = "kodo-store";
  setup.usage = kUsage;
  setup.ownFlags = {"--bucket"};
  setup.makeHandler = [](StandInContext& ctx, std::string* err) -> std::function<HttpResponse(HttpRequest&)> {
    auto svc = std::make_shared<Service>();
    svc->catalog = &ctx.catalog;
    svc->keys = &ctx.keys;
    svc->faults = ctx.faults;
    // operator[] yields an empty string for an absent flag, so the test below catches both a
    // missing and an empty --bucket.
    svc->bucket = ctx.flags["--bucket"];
    if (svc->bucket.empty()) *err = "--bucket is required";
    // The captured shared_ptr keeps the service alive for as long as the handler exists.
    return [svc](HttpRequest& req) { return svc->Handle(req); };
  };
  return RunStandIn(setup, argc, argv);
}
