/*
 * Signs and sends object requests to a TOS endpoint and decodes its JSON replies and errors. Each
 * operation builds a signed request and passes it through one checked step, which leaves a
 * successful reply's body open and turns other replies into errors. Credentials, region, clock and
 * transport come from a session that several clients can share. The operations that consume a
 * reply close its body, while GetObject leaves that to its caller.
 */
#include "providers/tos/tos_client.h"

#include <cctype>
#include <ctime>
#include <nlohmann/json.hpp>

#include "net/body_stream.h"
#include "util/crypto.h"
#include "util/format.h"

namespace tidemark::providers::tos {
namespace {

constexpr std::string_view kRequestIdHeader = "x-tos-request-id";

// Decodes all of the text or none of it: "a%20b" becomes "a b", but "50% off" comes back
// unchanged, because one malformed escape discards what was decoded so far. A plus sign is not
// turned into a space.
std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // Both characters were checked as hex digits, so std::stoi cannot throw here.
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (s[i] == '%') {
      return s;  // not an encoded text: kept as it came
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string text(const nlohmann::json& j, const char* name) {
  // Absent members, values that are not strings and a j that is not an object all give "". The
  // checks come first because indexing a const json with an absent key is undefined.
  return j.is_object() && j.contains(name) && j[name].is_string() ? j[name].get<std::string>() : "";
}

// Readable as a bucket label in front of the endpoint host.
bool virtualHostable(const std::string& bucket) {
  // Dots are not accepted under any scheme, so "a.bc" goes into the path. The length test also
  // protects the front and back reads below.
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (char c : bucket) {
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-')) return false;
  }
  return bucket.front() != '-' && bucket.back() != '-';
}

}  // namespace

// Formats in UTC, so 0 gives "19700101T000000Z". The caller uses the result as the X-Tos-Date
// header as well as the signing date.
std::string TosDate(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Result<TosObjectAcl> ParseTosAcl(std::string_view body) {
  // The false argument turns off exceptions; bad JSON then comes back as a discarded value, tested
  // on the next line.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error("decode acl document: not a JSON object");
  TosObjectAcl acl;
  if (j.contains("Owner")) acl.OwnerID = text(j["Owner"], "ID");
  // A value of another type is ignored and leaves the struct's own default in place.
  if (j.contains("IsDefault") && j["IsDefault"].is_boolean()) acl.IsDefault = j["IsDefault"].get<bool>();
  if (j.contains("Grants") && j["Grants"].is_array()) {
    for (const auto& g : j["Grants"]) {
      TosGrant grant;
      if (g.is_object() && g.contains("Grantee")) {
        const auto& e = g["Grantee"];
        grant.GranteeType = text(e, "Type");
        grant.ID = text(e, "ID");
        grant.DisplayName = text(e, "DisplayName");
        grant.Canned = text(e, "Canned");
      }
      grant.Permission = text(g, "Permission");
      // An entry with no usable fields is still added, with those fields empty, so Grants has as
      // many entries as the array.
      acl.Grants.push_back(std::move(grant));
    }
  }
  return acl;
}

// Builds the error from the JSON body where it can. The request id from the header wins, and the
// body's RequestId is used only when the header gave none.
Error TosServiceError(int status, std::string_view statusText, std::string_view body, std::string_view requestId) {
  std::string code, message, rid(requestId);
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    code = text(j, "Code");
    message = text(j, "Message");
    if (rid.empty()) rid = text(j, "RequestId");
  }
  // Without a Code in the body the general service error is used. A HEAD failure ends up here,
  // since such a reply carries no body.
  if (code.empty()) return ServiceError(status, statusText, "", rid);
  return Error(util::Format("%s: %s, status code: %d, request id: %s", code, message, status, rid), kProviderServiceError);
}

TosClient::TosClient(std::shared_ptr<const TosSession> session, Endpoint endpoint)
    : session_(std::move(session)), endpoint_(std::move(endpoint)), sender_(session_->transport) {}

Result<std::shared_ptr<TosClient>> TosClient::New(std::shared_ptr<const TosSession> session, const std::string& endpoint) {
  if (!session) return Error("no tos session");
  auto ep = ParseEndpoint(endpoint);
  if (!ep.ok()) return ep.error();
  std::string host = ep->host;
  // Only this copy is lower-cased, for the comparison below; the endpoint itself keeps its
  // spelling.
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The prefix must start a host label: "tos-s3-x.host" and "abc.tos-s3-x.host" are refused, while
  // "mytos-s3-x.host" is not.
  if (host.rfind("tos-s3-", 0) == 0 || host.find(".tos-s3-") != std::string::npos) {
    return util::Errorf("invalid endpoint %s: the tos-s3- hosts are S3-compatible endpoints", endpoint);
  }
  return std::shared_ptr<TosClient>(new TosClient(std::move(session), std::move(*ep)));
}

net::HttpRequest TosClient::BuildRequest(const std::string& method, const std::string& bucket, const std::string& key,
                                         const std::vector<std::pair<std::string, std::string>>& query,
                                         const std::vector<std::pair<std::string, std::string>>& extraHeaders) const {
  std::string host = endpoint_.host;
  // The key stays raw here. The signer receives this raw path, and CanonicalURI is applied to it
  // only when the URL is put together.
  std::string path = "/" + key;
  // Bucket "abc" and key "k" give host "abc.HOST" and path "/k"; with an address or an unsuitable
  // name the path is "/abc/k".
  if (!endpoint_.HostIsAddress() && virtualHostable(bucket)) {
    host = bucket + "." + host;
  } else {
    path = "/" + bucket + path;
  }
  const std::string hostHeader = endpoint_.HostHeader(host);
  TosSignRequest sreq;
  sreq.method = method;
  sreq.path = path;
  sreq.query = query;
  // The time is read once and shared by the signing date and the header. Two readings could
  // straddle a second and disagree.
  sreq.date = TosDate(session_->now ? session_->now() : static_cast<int64_t>(std::time(nullptr)));
  sreq.headers = {{"Host", hostHeader}, {"X-Tos-Date", sreq.date}};
  // Extra headers must be added before SignTos4 runs, because the signer sees only what is in
  // sreq.
  for (const auto& h : extraHeaders) sreq.headers.push_back(h);
  const TosSignResult sig = SignTos4(sreq, TosCredentials{session_->accessKey, session_->secretKey, session_->region});

  net::HttpRequest req;
  req.method = method;
  std::string q;
  for (const auto& [k, v] : query) {
    q += q.empty() ? "?" : "&";
    q += UriEncode(k, false);
    if (!v.empty()) q += "=" + UriEncode(v, false);
  }
  req.url = endpoint_.scheme + "://" + hostHeader + CanonicalURI(path) + q;
  req.headers = sreq.headers;
  req.headers.emplace_back("Authorization", sig.authorization);
  return req;
}

// Passes a 2xx reply on with its body still open, so callers must close it. Any other status,
// redirects included, becomes an error after its body is read and closed.
Result<net::HttpResponse> TosClient::checked(const net::HttpRequest& req) const {
  auto resp = sender_.Do(req);
  if (!resp.ok()) return resp.error();
  if (resp->statusCode >= 200 && resp->statusCode <= 299) return resp;
  auto body = net::ReadAll(resp->Body(), 64 * 1024);
  (void)resp->Body().Close();
  // If the error body could not be read, an empty text is passed instead, so the status and
  // request id are still reported.
  return TosServiceError(resp->statusCode, resp->statusText, body.ok() ? *body : "", resp->Header(kRequestIdHeader));
}

Result<ObjectHead> TosClient::HeadObject(const std::string& bucket, const std::string& key) const {
  auto resp = checked(BuildRequest("HEAD", bucket, key, {}, {}));
  if (!resp.ok()) return resp.error();
  ObjectHead head = ReadObjectHead(*resp, {"x-tos-"});
  (void)resp->Body().Close();
  // Decoding is applied to the disposition and to metadata values, not to metadata names. Text
  // that is not validly encoded passes through unchanged.
  if (head.ContentDisposition) head.ContentDisposition = percentDecode(*head.ContentDisposition);
  for (auto& [k, v] : head.Metadata) v = percentDecode(v);
  return head;
}

Result<net::HttpResponse> TosClient::GetObject(const std::string& bucket, const std::string& key,
                                               const std::string& range) const {
  std::vector<std::pair<std::string, std::string>> extra;
  if (!range.empty()) extra.emplace_back("Range", range);
  return checked(BuildRequest("GET", bucket, key, {}, extra));
}

Result<TosObjectAcl> TosClient::GetObjectAcl(const std::string& bucket, const std::string& key) const {
  auto resp = checked(BuildRequest("GET", bucket, key, {{"acl", ""}}, {}));
  if (!resp.ok()) return resp.error();
  // The limit is 1048576 bytes. The body is closed before the result is looked at, so a failed
  // read does not leave it open.
  auto body = net::ReadAll(resp->Body(), 1 << 20);
  (void)resp->Body().Close();
  if (!body.ok()) return body.error();
  return ParseTosAcl(*body);
}

// Sends a small JSON body, unlike the other operations. Any 2xx reply counts as success, and its
// content is read and discarded.
Status TosClient::RestoreObject(const std::string& bucket, const std::string& key) const {
  static const std::string kBody = R"({"Days":0})";
  // The body's hash is sent and signed: a signature check that takes the payload line from
  // this header and one that hashes the body it received then agree (without the header the
  // first would sign the empty-body hash, the second the body's).
  net::HttpRequest req = BuildRequest("POST", bucket, key, {{"restore", ""}},
                                      {{"Content-MD5", util::Base64Encode(util::Md5(kBody))},
                                       {"X-Tos-Content-Sha256", util::HexEncode(util::Sha256(kBody))}});
  // BuildRequest has no body parameter, so the body is attached after signing. It must stay the
  // same kBody that the two hashes were taken from, or they would no longer describe what is sent.
  req.bodyBuffer = kBody;
  auto resp = checked(req);
  if (!resp.ok()) return resp.error();
  (void)net::ReadAll(resp->Body(), 64 * 1024);
  (void)resp->Body().Close();
  return Ok();
}

}  // namespace tidemark::providers::tos
