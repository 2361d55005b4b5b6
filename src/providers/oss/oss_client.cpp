/*
 * Signs and sends object requests to an OSS endpoint and turns the replies into results. A bucket
 * handle holds a shared client and passes its fixed bucket name to the client's BuildRequest,
 * which picks host and path, signs, and hands back a request for the sender. Names are checked
 * when the handle is made, so the request code does not check them again. After construction the
 * configuration, endpoint and bucket name are const, and calls share no mutable state of their own
 * here.
 */
#include "providers/oss/oss_client.h"

#include <cctype>
#include <ctime>
#include <pugixml.hpp>

#include "net/body_stream.h"
#include "util/format.h"
#include "util/http_date.h"

namespace tidemark::providers::oss {
namespace {

constexpr std::string_view kRequestIdHeader = "x-oss-request-id";

// Drops a namespace prefix up to the first colon, so "a:Grant" and "Grant" both give "Grant".
std::string localName(std::string_view name) {
  auto colon = name.find(':');
  return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which a byte above 127 can
    // be where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Returns the first matching element, skipping text and comment nodes. With no match it returns a
// null node, whose own children are empty, so calls can be nested without a check at each level.
pugi::xml_node child(pugi::xml_node node, std::string_view name) {
  for (auto c : node.children()) {
    if (c.type() == pugi::node_element && localName(c.name()) == name) return c;
  }
  return {};
}

}  // namespace

Result<std::string> ParseOssAcl(std::string_view body) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) return util::Errorf("decode acl document: %s", parsed.description());
  // The root's name is not checked. For a root holding AccessControlList with a Grant of "private"
  // the result is "private"; if either level is absent, the null node's text is "". The text is
  // copied into a string because it belongs to doc, which dies on return.
  return std::string(child(child(doc.document_element(), "AccessControlList"), "Grant").text().get());
}

OssClient::OssClient(OssClientConfig config, Endpoint endpoint)
    : config_(std::move(config)), endpoint_(std::move(endpoint)), sender_(config_.transport) {}

Result<std::shared_ptr<OssClient>> OssClient::New(OssClientConfig config) {
  auto ep = ParseEndpoint(config.endpoint);
  if (!ep.ok()) return ep.error();
  return std::shared_ptr<OssClient>(new OssClient(std::move(config), std::move(*ep)));
}

// Takes the date as an argument so that the same text is both signed and sent, and so that a given
// input gives a repeatable signature. It only assembles the request; nothing is sent here.
net::HttpRequest OssClient::BuildRequest(const std::string& method, const std::string& bucket, const std::string& key,
                                         const std::vector<std::pair<std::string, std::string>>& query,
                                         const std::vector<std::pair<std::string, std::string>>& extraHeaders,
                                         const std::string& date) const {
  std::string host = endpoint_.host;
  std::string path = "/" + UriEncode(key, true);
  if (endpoint_.HostIsAddress()) {
    // An address cannot take a bucket label in front, so bucket "abc" and key "k" give the path
    // "/abc/k" on the plain host.
    path = "/" + bucket + path;
  } else {
    host = bucket + "." + host;
  }
  OssSignRequest sreq;
  sreq.method = method;
  sreq.date = date;
  sreq.headers = extraHeaders;
  // Built from the raw bucket and key rather than from path, so the addressing choice above does
  // not alter the signature.
  sreq.resource = OssCanonicalResource(bucket, key, query);
  for (const auto& [k, v] : extraHeaders) {
    // These two headers have lines of their own in the signed text, so they are copied out
    // whatever their case. If one is repeated, the last value is the one signed.
    if (equalFold(k, "Content-Type")) sreq.contentType = v;
    if (equalFold(k, "Content-MD5")) sreq.contentMd5 = v;
  }
  net::HttpRequest req;
  req.method = method;
  std::string q;
  for (const auto& [k, v] : query) {
    q += q.empty() ? "?" : "&";
    q += UriEncode(k, false);
    // A parameter with an empty value is sent bare, "?acl" and not "?acl=", which is also how the
    // canonical resource writes it.
    if (!v.empty()) q += "=" + UriEncode(v, false);
  }
  req.url = endpoint_.scheme + "://" + endpoint_.HostHeader(host) + path + q;
  req.headers = {{"Host", endpoint_.HostHeader(host)}, {"Date", date}};
  for (const auto& h : extraHeaders) req.headers.push_back(h);
  req.headers.emplace_back("Authorization", OssAuthorization(config_.accessKeyId, config_.accessKeySecret, sreq));
  return req;
}

net::HttpRequest OssClient::BuildRequest(const std::string& method, const std::string& bucket, const std::string& key,
                                         const std::vector<std::pair<std::string, std::string>>& query,
                                         const std::vector<std::pair<std::string, std::string>>& extraHeaders) const {
  // Calling an empty std::function would throw, hence the test before the call.
  const int64_t now = config_.now ? config_.now() : static_cast<int64_t>(std::time(nullptr));
  return BuildRequest(method, bucket, key, query, extraHeaders, util::FormatGMT(now));
}

Status CheckBucketName(const std::string& bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) {
    return util::Errorf("bucket name %s len is between [3-63],now is %d", bucket, bucket.size());
  }
  for (char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return util::Errorf("bucket name %s can only include lowercase letters, numbers, and -", bucket);
    }
  }
  // The length check above has already ruled out an empty name, for which front and back would be
  // undefined.
  if (bucket.front() == '-' || bucket.back() == '-') {
    return util::Errorf("bucket name %s must start and end with a lowercase letter or number", bucket);
  }
  return Ok();
}

Result<std::shared_ptr<OssBucket>> OssBucket::New(std::shared_ptr<OssClient> client, std::string bucket) {
  if (Status st = CheckBucketName(bucket); !st.ok()) return st.error();
  return std::shared_ptr<OssBucket>(new OssBucket(std::move(client), std::move(bucket)));
}

Result<net::HttpResponse> OssBucket::GetObjectDetailedMeta(const std::string& key) const {
  auto resp = client_->sender().DoChecked(client_->BuildRequest("HEAD", bucket_, key, {}, {}), kRequestIdHeader);
  if (!resp.ok()) return resp.error();
  (void)resp->Body().Close();
  return resp;
}

Result<net::HttpResponse> OssBucket::GetObject(const std::string& key, const std::string& range) const {
  std::vector<std::pair<std::string, std::string>> extra;
  // Range has no x-oss- prefix, so it is sent but takes no part in the signature.
  if (!range.empty()) extra.emplace_back("Range", range);
  return client_->sender().DoChecked(client_->BuildRequest("GET", bucket_, key, {}, extra), kRequestIdHeader);
}

Result<std::string> OssBucket::GetObjectACL(const std::string& key) const {
  auto resp = client_->sender().DoChecked(client_->BuildRequest("GET", bucket_, key, {{"acl", ""}}, {}), kRequestIdHeader);
  if (!resp.ok()) return resp.error();
  // The read is limited to 1 << 20, that is 1048576 bytes. Its result is examined only after the
  // body is closed, so a failed read closes it too.
  auto body = net::ReadAll(resp->Body(), 1 << 20);
  (void)resp->Body().Close();
  if (!body.ok()) return body.error();
  return ParseOssAcl(*body);
}

Status OssBucket::RestoreObject(const std::string& key) const {
  // "restore" is a signed sub-resource, so the resource ends in "?restore" just as the URL does.
  auto resp = client_->sender().DoChecked(client_->BuildRequest("POST", bucket_, key, {{"restore", ""}}, {}), kRequestIdHeader);
  if (!resp.ok()) return resp.error();
  (void)resp->Body().Close();
  return Ok();
}

}  // namespace tidemark::providers::oss
