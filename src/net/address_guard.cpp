/*
 * Decides which hosts and addresses may be fetched from. Text addresses are parsed into bytes,
 * with IPv4 addresses carried inside IPv6 reduced to IPv4, and the range checks work on those
 * bytes. SSRFCheck takes the host out of a URL and hands it to checkFetchUrl, which refuses a host
 * if one of its addresses is internal; GetValidFetchAddrs instead drops the internal addresses and
 * returns the rest. Both take the resolver, the internal test and the exempt service domain from
 * the guard they are given.
 */
#include "net/address_guard.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>

#include "util/format.h"

namespace tidemark::net {
namespace {

// Check v4 before choosing a range test: when it is set only the first four bytes count, otherwise
// all sixteen do.
struct Ip {
  bool v4 = false;                   // an IPv4 address, or an IPv6 form that carries one
  bool literalV4 = false;            // written as IPv4 (no ':')
  std::array<unsigned char, 16> b{};  // v4: first 4 bytes used
};

// A ':' selects IPv6, anything else must be a dotted IPv4 address. inet_pton wants all four
// decimal parts, so short or hexadecimal forms such as "127.1" are rejected, as are host names.
// Pass a fresh Ip, since fields are only ever set here, not reset.
bool parseIp(std::string_view text, Ip& ip) {
  std::string s(text);
  if (s.find(':') == std::string::npos) {
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
    std::memcpy(ip.b.data(), &a, 4);
    ip.v4 = ip.literalV4 = true;
    return true;
  }
  // inet_pton does not accept a zone, so "fe80::1%eth0" is parsed as "fe80::1".
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);  // zone
  in6_addr a{};
  if (inet_pton(AF_INET6, s.c_str(), &a) != 1) return false;
  std::memcpy(ip.b.data(), &a, 16);
  // IPv6 forms that carry an IPv4 address reach that address (through the host's own stack, a
  // NAT64 gateway or a 6to4 relay), so they are judged by it: IPv4-mapped ::ffff:a.b.c.d,
  // IPv4-compatible ::a.b.c.d (but not :: and ::1), NAT64 64:ff9b::a.b.c.d and 6to4 2002:AABB:CCDD::.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr unsigned char kCompat[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  static constexpr unsigned char kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  const unsigned char* b = ip.b.data();
  size_t embedded = 16;  // offset of the IPv4 address, 16: none
  if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kNat64, 12) == 0) {
    embedded = 12;
  } else if (std::memcmp(b, kCompat, 12) == 0 && (b[12] | b[13] | b[14]) != 0) {
    embedded = 12;
  } else if (b[0] == 0x20 && b[1] == 0x02) {
    // In 6to4 the IPv4 address directly follows the 2002 prefix: 2002:0a00:0001:: carries
    // 10.0.0.1.
    embedded = 2;
  }
  if (embedded != 16) {
    // With offset 2 the source bytes 2..5 overlap the target 0..3, hence memmove and not memcpy.
    std::memmove(ip.b.data(), ip.b.data() + embedded, 4);
    std::fill(ip.b.begin() + 4, ip.b.end(), 0);
    ip.v4 = true;
  }
  return true;
}

bool v4Private(const Ip& ip) {
  const auto* b = ip.b.data();
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 100 && b[1] >= 64 && b[1] <= 127);
}

bool v4Loopback(const Ip& ip) { return ip.b[0] == 127; }
bool v4LinkLocal(const Ip& ip) { return ip.b[0] == 169 && ip.b[1] == 254; }

bool v6Loopback(const Ip& ip) {
  for (int i = 0; i < 15; ++i)
    if (ip.b[i]) return false;
  return ip.b[15] == 1;
}
bool v6Unspecified(const Ip& ip) {
  return std::all_of(ip.b.begin(), ip.b.end(), [](unsigned char c) { return c == 0; });
}
// fe80::/10: the mask keeps the top two bits of the second byte, so fe80 through febf match and
// fec0 does not.
bool v6LinkLocal(const Ip& ip) { return ip.b[0] == 0xfe && (ip.b[1] & 0xc0) == 0x80; }

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: tolower is undefined for negative values, which a plain
  // char can hold.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Limits the lookup to one socket type; otherwise getaddrinfo may list an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return util::Errorf("lookup %s: %s", host, gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  std::vector<std::string> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (p->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (p->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    std::string a(buf);
    // Drops repeats while keeping the resolver's order.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  if (out.empty()) return util::Errorf("lookup %s: no such host", host);
  return out;
}

const AddressGuard& DefaultAddressGuard() {
  static const AddressGuard guard;
  return guard;
}

bool InServiceDomain(std::string_view host, std::string_view domain) {
  // Without this an empty domain would match an empty host and longer hosts that end in a dot.
  if (domain.empty()) return false;
  const std::string h = lower(host), d = lower(domain);
  if (h == d) return true;
  // The suffix must start at a label boundary. For the domain example.com, "a.example.com" has a
  // '.' just before the suffix and matches; "badexample.com" has a 'd' there and does not.
  return h.size() > d.size() + 1 && h.compare(h.size() - d.size(), d.size(), d) == 0 && h[h.size() - d.size() - 1] == '.';
}

bool CheckInternalIP(std::string_view address) {
  if (address.find(':') != std::string_view::npos) return false;
  Ip ip;
  if (!parseIp(address, ip)) return false;
  return v4Private(ip) || address == "127.0.0.1";
}

bool IsLocalScopeIP(std::string_view address) {
  Ip ip;
  if (!parseIp(address, ip)) return false;
  if (ip.v4) {
    return v4Loopback(ip) || v4LinkLocal(ip) || (ip.b[0] == 224 && ip.b[1] == 0 && ip.b[2] == 0) || ip.b[0] == 0;
  }
  return v6Loopback(ip) || v6LinkLocal(ip) || (ip.b[0] == 0xff && ip.b[1] == 0x02) || v6Unspecified(ip);
}

// Text that is not an address gives false, so resolve a host name first and pass the results.
bool IsInternalAddress(std::string_view address) {
  if (CheckInternalIP(address) || IsLocalScopeIP(address)) return true;
  Ip ip;
  if (!parseIp(address, ip)) return false;
  if (ip.v4) return v4Private(ip);        // mapped forms of the private ranges
  return (ip.b[0] & 0xfe) == 0xfc;        // unique-local fc00::/7
}

// "[::1]:80" gives "::1" and "80"; "a:80" gives "a" and "80". Unbracketed text with two or more
// colons is taken as a bare IPv6 host without a port, and malformed brackets return the whole text
// as host. The port is not validated.
std::pair<std::string, std::string> SplitHostPort(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close != std::string_view::npos) {
      std::string host(hp.substr(1, close - 1));
      std::string_view rest = hp.substr(close + 1);
      if (rest.empty()) return {host, ""};
      if (rest.front() == ':') return {host, std::string(rest.substr(1))};
    }
    return {std::string(hp), ""};
  }
  auto first = hp.find(':');
  if (first != std::string_view::npos && hp.find(':', first + 1) == std::string_view::npos) {
    return {std::string(hp.substr(0, first)), std::string(hp.substr(first + 1))};
  }
  return {std::string(hp), ""};
}

// Brackets an IPv6 host so its colons stay apart from the port's; with no port the host is
// returned unbracketed.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (port.empty()) return std::string(host);
  if (host.find(':') != std::string_view::npos) return util::Format("[%s]:%s", host, port);
  return util::Format("%s:%s", host, port);
}

Result<std::string> UrlHostname(std::string_view url) {
  CURLU* h = curl_url();
  if (!h) return Error("url parser unavailable");
  std::unique_ptr<CURLU, void (*)(CURLU*)> guard(h, curl_url_cleanup);
  std::string text(url);
  // The flag lets the parser accept schemes that curl itself cannot transfer.
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return util::Errorf("parse %q: %s", text, curl_url_strerror(rc));
  char* host = nullptr;
  rc = curl_url_get(h, CURLUPART_HOST, &host, 0);
  if (rc != CURLUE_OK) return util::Errorf("parse %q: %s", text, curl_url_strerror(rc));
  std::string out(host);
  // The host string was allocated by curl and must be released with curl_free, after it has been
  // copied.
  curl_free(host);
  // IPv6 hosts come back as "[::1]"; the brackets go so that the resolver and parseIp can read the
  // address.
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return out;
}

Status SSRFCheck(std::string_view fetchSource, const AddressGuard& guard) {
  std::string text(fetchSource);
  if (lower(text).rfind("http", 0) != 0) text = "http://" + text;
  auto host = UrlHostname(text);
  if (!host.ok()) return host.error();
  return checkFetchUrl(*host, guard);
}

// A host in the service domain passes without a lookup. Others are resolved twice, first for
// CheckInternalIP and then for the guard's own test; a failed lookup or a single internal address
// in either pass refuses the host.
Status checkFetchUrl(std::string_view hostText, const AddressGuard& guard) {
  const std::string host(hostText);
  if (InServiceDomain(host, guard.serviceDomain)) return Ok();
  auto addrs = guard.resolve(host);
  if (!addrs.ok()) return addrs.error();
  for (const auto& a : *addrs) {
    if (CheckInternalIP(a)) return util::Errorf("host: %s has an internal address: %s", host, a);
  }
  auto ips = guard.resolve(host);
  if (!ips.ok()) return util::Errorf("host: %s resolution failed: %s", host, ips.error().text);
  for (const auto& a : *ips) {
    if (guard.isInternal(a)) return util::Errorf("host: %s has an internal ip addrress: %s in the resolution", host, a);
  }
  return Ok();
}

// Returns at most max addresses, each joined with the original port. A service domain host is
// returned as given, unresolved. If nothing is left, the error tells whether addresses were denied
// or there were none to use; a max of 0 or less ends in the latter.
Result<std::vector<std::string>> GetValidFetchAddrs(std::string_view hostport, int64_t max, const AddressGuard& guard) {
  auto [host, port] = SplitHostPort(hostport);
  if (InServiceDomain(host, guard.serviceDomain)) return std::vector<std::string>{std::string(hostport)};
  auto addrs = guard.resolve(host);
  if (!addrs.ok()) return addrs.error();
  std::vector<std::string> out;
  int denied = 0;
  for (const auto& a : *addrs) {
    if (static_cast<int64_t>(out.size()) >= max) break;
    if (guard.isInternal(a)) {
      ++denied;
      continue;
    }
    out.push_back(JoinHostPort(a, port));
  }
  if (!out.empty()) return out;
  if (denied > 0) return Error("no valid addrs");
  return Error("get empty addrs");
}

bool IsIPLiteral(std::string_view text) {
  Ip ip;
  return parseIp(text, ip);
}

Result<bool> isPrivateIP(std::string_view text) {
  Ip ip;
  if (!parseIp(text, ip)) return util::Errorf("%v is not a valid IP address", std::string(text));
  if (ip.v4) {
    const auto* b = ip.b.data();
    const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    const bool zero = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    return v4Loopback(ip) || v4LinkLocal(ip) || broadcast || zero || v4Private(ip) ||
           (b[0] == 192 && b[1] == 0 && b[2] == 0);
  }
  return v6Loopback(ip) || v6LinkLocal(ip) || v6Unspecified(ip) || (ip.b[0] & 0xfe) == 0xfc;
}

// The pattern must cover the whole text, case-sensitively; '*' stands for any run, even an empty
// one, and no other character is special.
bool MatchStringWithWildcard(std::string_view text, std::string_view pattern) {
  // Greedy matching with back-tracking to the last "*": linear in practice, never exponential.
  size_t t = 0, p = 0, starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    // Tested before the literal comparison, so a '*' in the pattern stays a wildcard even where
    // the text has a '*' too.
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (starP != std::string_view::npos) {
      // On a mismatch the last '*' takes one more character and matching resumes behind it. With
      // "abcbd" and "a*bd", the first 'b' fits but 'c' is not 'd', so the star grows until the
      // second 'b' and then 'd' match.
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace tidemark::net
