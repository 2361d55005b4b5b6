#pragma once
// Outbound address guard: decides whether a host, a URL or a resolved address may be
// reached by a fetch that was named inside a task. Resolution goes through an injectable
// resolver so tests can make a name answer with any address without touching DNS.
// Thread safety: all functions are reentrant; an AddressGuard is read-only once built.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace tidemark::net {

// The destination store's public domain: hosts in it are trusted and never resolved here.
inline constexpr std::string_view kDefaultServiceDomain = "vexstore.com";
// The company domain whose wildcard whitelist entries are too broad to accept.
inline constexpr std::string_view kCompanyDomain = "vexcorp.net";

// Resolves a host name (or an IP literal) to its addresses as text, in resolver order.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// getaddrinfo over TCP, duplicates removed, order kept. Errors read "lookup HOST: REASON".
Result<std::vector<std::string>> SystemResolve(const std::string& host);

bool IsInternalAddress(std::string_view address);

// Settings of the checks. The defaults use the system resolver, the default domain and the
// internal-address test below; tests replace them to route names to loopback servers.
struct AddressGuard {
  Resolver resolve = SystemResolve;
  std::string serviceDomain = std::string(kDefaultServiceDomain);
  std::function<bool(std::string_view)> isInternal = IsInternalAddress;
};
const AddressGuard& DefaultAddressGuard();

// True when host equals the domain or ends with "." followed by it (letter case ignored).
bool InServiceDomain(std::string_view host, std::string_view domain);

// Private-range test: IPv4 text in 10/8, 172.16/12, 192.168/16, 100.64/10, or 127.0.0.1.
// Any text that is not an IPv4 address is not marked.
bool CheckInternalIP(std::string_view address);
// Local-scope test: loopback, link-local unicast and link-local multicast, IPv4 and IPv6;
// also the unspecified addresses (0.0.0.0/8, ::), which reach the local host on Linux.
// IPv4-mapped IPv6 addresses are judged by their IPv4 form.
bool IsLocalScopeIP(std::string_view address);
// Either test above, the IPv4 private ranges in mapped form, and IPv6 unique-local fc00::/7.
bool IsInternalAddress(std::string_view address);

// Splits "host:port", "[v6]:port" or a bare host. The second value is the port text, empty
// when there was none; brackets are removed from the host.
std::pair<std::string, std::string> SplitHostPort(std::string_view hostport);
// Joins an address and a port; IPv6 addresses are bracketed. An empty port gives the address.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Task-time check of an endpoint or URL; a text that does not begin with "http" (any case)
// is taken as "http://" + text.
Status SSRFCheck(std::string_view fetchSource, const AddressGuard& guard = DefaultAddressGuard());
// The host check of SSRFCheck on a parsed URL's host (port removed).
Status checkFetchUrl(std::string_view host, const AddressGuard& guard = DefaultAddressGuard());
// The host of an absolute URL (brackets removed, no port), or the URL parser's error.
Result<std::string> UrlHostname(std::string_view url);

// Connection-time resolution: the acceptable addresses of `hostport` (port kept), at most
// `max`; fails with "no valid addrs" when all were internal, "get empty addrs" when none.
Result<std::vector<std::string>> GetValidFetchAddrs(std::string_view hostport, int64_t max,
                                                     const AddressGuard& guard = DefaultAddressGuard());

// Private test of the safe client: fails with "%v is not a valid IP address" for non-IPs.
Result<bool> isPrivateIP(std::string_view ip);
bool IsIPLiteral(std::string_view text);

// "*" matches any run of characters (also none); every other character matches itself.
bool MatchStringWithWildcard(std::string_view text, std::string_view pattern);

}  // namespace tidemark::net
