/*
 * Shared plumbing for talking to object storage services over HTTP: endpoint parsing, escaping,
 * sending, and decoding of replies. A checked request goes through ProviderSender, which returns a
 * 2xx response with its body still open and turns other statuses into an Error built from the
 * reply's XML or, failing that, its status text. Head requests continue into ReadObjectHead, which
 * collects headers under the provider prefixes the caller supplies. XML elements are looked up by
 * local name, so a document's prefixes do not matter.
 */
#include "providers/common/wire.h"

#include <arpa/inet.h>

#include <cctype>
#include <pugixml.hpp>

#include "util/format.h"
#include "util/http_date.h"

namespace tidemark::providers {
namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 0x7F could give.
bool isUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Only s is folded, so the prefix must already be lower case or it cannot match.
bool lowerStartsWith(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The namespace URI bound to `prefix` at `node` or above.
std::string namespaceOf(pugi::xml_node node, std::string_view prefix) {
  const std::string attr = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  // Walks outward from the node, so the nearest declaration wins, as XML scoping requires.
  for (; node; node = node.parent()) {
    if (auto a = node.attribute(attr.c_str())) return a.value();
  }
  return "";
}

std::string localName(std::string_view name) {
  auto colon = name.find(':');
  return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

// First child whose local name matches (documents may carry a default namespace or prefixes).
pugi::xml_node child(pugi::xml_node node, std::string_view name) {
  // Text and comment nodes are skipped. A missing element comes back as a null node, which pugixml
  // treats as having no children and empty text, so lookups can be chained without checks.
  for (auto c : node.children()) {
    if (c.type() == pugi::node_element && localName(c.name()) == name) return c;
  }
  return {};
}

std::string childText(pugi::xml_node node, std::string_view name) { return child(node, name).text().get(); }

}  // namespace

std::string Endpoint::HostHeader(std::string_view hostName) const {
  std::string h(hostName);
  // A colon marks an IPv6 address, so hostName must not carry a port. For example, ::1 with http
  // and port 8080 gives [::1]:8080, while port 443 is left out for https but written for http.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  const bool defaultPort = port == 0 || (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  return defaultPort ? h : h + ":" + std::to_string(port);
}

bool Endpoint::HostIsAddress() const {
  if (lower(host) == "localhost") return true;
  // Sixteen bytes hold an IPv6 address, the larger of the two forms; only the return value of
  // inet_pton is used.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

Result<Endpoint> ParseEndpoint(std::string_view text) {
  Endpoint ep;
  std::string_view rest = text;
  if (auto pos = rest.find("://"); pos != std::string_view::npos) {
    ep.scheme = lower(rest.substr(0, pos));
    rest.remove_prefix(pos + 3);
    if (ep.scheme != "http" && ep.scheme != "https") return util::Errorf("unsupported endpoint scheme: %s", ep.scheme);
  }
  rest = rest.substr(0, rest.find('/'));
  std::string_view portText;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return util::Errorf("invalid endpoint: %s", text);
    ep.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() == ':') portText = rest.substr(1);
  } else {
    auto colon = rest.rfind(':');
    ep.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) portText = rest.substr(colon + 1);
  }
  if (ep.host.empty()) return util::Errorf("invalid endpoint: %s", text);
  if (!portText.empty()) {
    int port = 0;
    for (char c : portText) {
      // Checking the running value before each multiplication keeps it from overflowing on long
      // input: 700000 is rejected at its sixth digit. 70000 runs out of digits first and is caught
      // by the check after the loop.
      if (!std::isdigit(static_cast<unsigned char>(c)) || port > 65535) return util::Errorf("invalid endpoint port: %s", text);
      port = port * 10 + (c - '0');
    }
    if (port == 0 || port > 65535) return util::Errorf("invalid endpoint port: %s", text);
    ep.port = port;
  }
  return ep;
}

// Works byte by byte on raw text. Input that is already encoded gets encoded again, since the
// percent sign is escaped too: %20 becomes %2520.
std::string UriEncode(std::string_view text, bool keepSlash) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (isUnreserved(c) || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool HeaderNameIs(std::string_view name, std::string_view want) {
  if (name.size() != want.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    // Folds ASCII letters only, so the result does not depend on the process locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(name[i]) != lower(want[i])) return false;
  }
  return true;
}

// A space becomes a plus, so a literal plus has to be escaped: "a b+c" gives a+b%2Bc.
std::string FormEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ') {
      out += '+';
    } else {
      out += UriEncode(std::string_view(&c, 1), false);
    }
  }
  return out;
}

ProviderSender::ProviderSender(std::shared_ptr<net::Transport> transport) : transport_(std::move(transport)) {
  // Do relies on this: without a transport there must be a client of its own to send through.
  if (!transport_) own_ = std::make_shared<net::HttpClient>();
}

Result<net::HttpResponse> ProviderSender::Do(const net::HttpRequest& req) const {
  return transport_ ? transport_->Client().Do(req) : own_->Do(req);
}

Result<net::HttpResponse> ProviderSender::DoChecked(const net::HttpRequest& req, std::string_view requestIdHeader) const {
  auto resp = Do(req);
  if (!resp.ok()) return resp.error();
  // Redirect statuses that reach this point count as errors too. Building the error reads and
  // closes the body.
  if (resp->statusCode < 200 || resp->statusCode > 299) return ErrorFromResponse(*resp, requestIdHeader);
  return resp;
}

Result<ObjectHead> ProviderSender::Head(const net::HttpRequest& req, std::string_view requestIdHeader,
                                        const std::vector<std::string>& prefixes) const {
  auto resp = DoChecked(req, requestIdHeader);
  if (!resp.ok()) return resp.error();
  ObjectHead head = ReadObjectHead(*resp, prefixes);
  (void)resp->Body().Close();
  return head;
}

Error ServiceError(int status, std::string_view statusText, std::string_view body, std::string_view requestId) {
  std::string code, message, rid(requestId);
  pugi::xml_document doc;
  if (!body.empty() && doc.load_buffer(body.data(), body.size())) {
    auto root = doc.document_element();
    code = childText(root, "Code");
    message = childText(root, "Message");
    if (rid.empty()) rid = childText(root, "RequestId");
  }
  // Without a Code element the status text supplies both parts: "404 Not Found" gives code
  // NotFound and message "Not Found", replacing any Message from the body. An empty text leaves
  // the number as the code.
  if (code.empty()) {
    // As the providers' own clients do for bodiless replies: the status text names it.
    std::string_view reason = statusText;
    if (auto sp = reason.find(' '); sp != std::string_view::npos) reason.remove_prefix(sp + 1);
    for (char c : reason) {
      if (c != ' ') code += c;
    }
    if (code.empty()) code = std::to_string(status);
    message = std::string(reason);
  }
  return Error(util::Format("%s: %s, status code: %d, request id: %s", code, message, status, rid), kProviderServiceError);
}

Error ErrorFromResponse(net::HttpResponse& resp, std::string_view requestIdHeader) {
  std::string body;
  char buf[4096];
  // Bounds the memory an error reply can take. The size is tested before each read, so the body
  // may pass 64 KiB by less than one buffer. A read error just ends the loop, and what arrived is
  // used.
  while (body.size() < 64 * 1024) {
    auto n = resp.Body().Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    body.append(buf, *n);
  }
  (void)resp.Body().Close();
  return ServiceError(resp.statusCode, resp.statusText, body, resp.Header(requestIdHeader));
}

Result<std::vector<AclGrant>> ParseAclGrants(std::string_view xml) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) return util::Errorf("decode acl document: %s", parsed.description());
  std::vector<AclGrant> grants;
  // A document without this list yields no grants and no error, because the null node has no
  // children to visit.
  auto list = child(doc.document_element(), "AccessControlList");
  for (auto g : list.children()) {
    if (g.type() != pugi::node_element || localName(g.name()) != "Grant") continue;
    AclGrant grant;
    auto grantee = child(g, "Grantee");
    for (auto a : grantee.attributes()) {
      std::string_view name = a.name();
      auto colon = name.find(':');
      if (colon == std::string_view::npos || name.substr(colon + 1) != "type") continue;
      // The attribute is recognised by the namespace its prefix is bound to, not by the usual xsi
      // spelling; a type attribute without a prefix is ignored.
      if (namespaceOf(grantee, name.substr(0, colon)) == "http://www.w3.org/2001/XMLSchema-instance") {
        grant.GranteeType = a.value();
      }
    }
    grant.ID = childText(grantee, "ID");
    grant.DisplayName = childText(grantee, "DisplayName");
    grant.URI = childText(grantee, "URI");
    grant.Permission = childText(g, "Permission");
    grants.push_back(std::move(grant));
  }
  return grants;
}

std::optional<std::string> OptionalHeader(const net::HttpResponse& resp, std::string_view name) {
  // Keeps a missing header apart from one that is present but empty.
  if (!resp.HasHeader(name)) return std::nullopt;
  return resp.Header(name);
}

ObjectHead ReadObjectHead(const net::HttpResponse& resp, const std::vector<std::string>& prefixes) {
  ObjectHead h;
  if (resp.contentLength >= 0) h.ContentLength = resp.contentLength;
  h.ContentType = OptionalHeader(resp, "Content-Type");
  h.CacheControl = OptionalHeader(resp, "Cache-Control");
  h.ContentDisposition = OptionalHeader(resp, "Content-Disposition");
  h.ContentMD5 = OptionalHeader(resp, "Content-Md5");
  // An absent or unparsable date leaves the field unset instead of failing the whole head.
  if (auto lm = util::parseGMTToUnix(resp.Header("Last-Modified")); lm.ok()) h.LastModified = *lm;
  h.ETag = OptionalHeader(resp, "ETag");
  for (const auto& p : prefixes) {
    // Prefixes are tried in order and the first non-empty value stays, so the caller's order sets
    // the priority. Each must include its trailing dash, as names are simply appended.
    if (h.StorageClass.empty()) h.StorageClass = resp.Header(p + "storage-class");
    if (h.Restore.empty()) h.Restore = resp.Header(p + "restore");
    if (!h.HashCrc64ecma) h.HashCrc64ecma = OptionalHeader(resp, p + "hash-crc64ecma");
    if (h.ServerSideEncryption.empty()) h.ServerSideEncryption = resp.Header(p + "server-side-encryption");
    // Customer keys are announced by a different header, consulted only while no ordinary
    // encryption value has been found.
    if (h.ServerSideEncryption.empty() && !resp.Header(p + "server-side-encryption-customer-algorithm").empty()) {
      h.ServerSideEncryption = "customer";
    }
  }
  for (const auto& p : prefixes) {
    const std::string metaPrefix = p + "meta-";
    for (const auto& hd : resp.headers) {
      // With prefix x-amz-, X-Amz-Meta-Owner is stored under the key owner. The prefix must be
      // lower case here, although the header lookups above ignore case.
      if (lowerStartsWith(hd.name, metaPrefix)) h.Metadata.emplace(lower(hd.name.substr(metaPrefix.size())), hd.value);
    }
  }
  return h;
}

}  // namespace tidemark::providers
