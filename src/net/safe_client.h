#pragma once
// The safe HTTP client for fetches named inside tasks, and the transport it wraps.
//
// A Transport is one connection pool whose connections go only where its dial function
// allows: before each exchange the dial function maps "host:port" to the addresses a
// connection may use, the connection is pinned to exactly those addresses (curl never
// resolves the name itself), and every socket curl opens is checked once more against the
// accepted addresses. A name that changes its answer between a task-time check and the
// connection therefore cannot reach an address the dial function refused.
//
// SafeClient wraps a transport's dial function with its own host check (modes, whitelist
// with wildcards). Preparing it replaces the transport's dial function, so every client on
// that transport dials through the check from then on.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "net/address_guard.h"
#include "net/http_client.h"
#include "util/result.h"

namespace tidemark::net {

// Maps (network, "host:port") to the addresses a connection may use, in order. An entry may
// still be a name (unchecked dialling); the transport resolves those with its resolver.
using DialFunc = std::function<Result<std::vector<std::string>>(const std::string& network, const std::string& address)>;

// Thread-safe. The dial function may be replaced while requests run; a request uses the one
// current when it starts.
class Transport {
 public:
  explicit Transport(HttpClientOptions options, DialFunc dial = nullptr, Resolver resolve = SystemResolve);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  DialFunc Dial() const;
  void SetDial(DialFunc dial);
  const Resolver& resolver() const { return resolve_; }

  // The connection pool; a plain client over this transport is just this.
  HttpClient& Client() { return *client_; }

  // The addresses a connection to host:port may use (dial function, then names resolved).
  Result<std::vector<std::string>> AddressesFor(const std::string& host, int port);
  // Whether a socket to `ip` may be opened (an address accepted for a pinned connection, or
  // one the dial function accepts on its own).
  bool AllowAddress(const std::string& ip);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  Resolver resolve_;
  std::unique_ptr<HttpClient> client_;
};

// The plain dial: the address as given (names are resolved by the transport).
DialFunc PlainDial();

// The worker's checking dial: with checkInternalIP the candidates are
// GetValidFetchAddrs(address, maxAddrs) (its error is the dial error), otherwise the address
// itself; candidates that cannot be used give "connect to %s via %+v failed, perhaps the URL
// is an internal network resource".
DialFunc CheckingDialer(bool checkInternalIP, int64_t maxAddrs, AddressGuard guard = DefaultAddressGuard());

enum Mode : int { ModeCheck = 0, ModeWhitelistOnly = 1, ModeOff = 2 };

// Thread-safe once prepared; SetWhitelist and the public fields are set before the first
// request (Prepare runs once even when first requests race).
class SafeClient {
 public:
  // Optional: the transport to use and whose dial function to wrap. Without one, Prepare
  // builds its own (proxy from the environment, 100 idle connections, 30 s connect time-out).
  std::shared_ptr<Transport> transport;
  // Redirect policy and overall time limit copied into every request that sets none.
  std::optional<bool> followRedirects;
  long timeoutMs = 0;
  int mode = ModeCheck;
  // Resolves names for getValidAddrs (and for a transport Prepare builds).
  Resolver resolve = SystemResolve;

  SafeClient() = default;
  SafeClient(const SafeClient&) = delete;
  SafeClient& operator=(const SafeClient&) = delete;

  // Entries without "*" are exact hosts; entries with "*" are patterns, except those too
  // broad to accept (only "*" and ".", alone or in front of the company domain or its
  // "-int" variant), which are dropped.
  void SetWhitelist(const std::vector<std::string>& hosts);

  Status Prepare();
  Result<HttpResponse> Do(HttpRequest request);
  Result<HttpResponse> DoAndRead(HttpRequest request, std::string* body);

  bool isInWhitelist(const std::string& host) const;
  bool isValidHost(const std::string& host) const;
  Result<std::vector<std::string>> getValidAddrs(const std::string& hostport) const;

  // The transport in use after Prepare (null before).
  std::shared_ptr<Transport> preparedTransport() const { return prepared_; }

 private:
  struct Policy;
  std::shared_ptr<const Policy> policy() const;
  // Copies the client's redirect policy and time limit into a request that sets none.
  void applyDefaults(HttpRequest& request) const;

  std::unordered_set<std::string> whitelist_;
  std::vector<std::string> whitelistWithWildcard_;
  std::once_flag once_;
  Status prepareStatus_;
  std::shared_ptr<Transport> prepared_;
};

}  // namespace tidemark::net
