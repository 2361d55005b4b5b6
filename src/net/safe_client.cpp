/*
 * Limits which addresses an HTTP connection may reach, in two layers. Transport gives its
 * HttpClient two hooks: one turns host and port into IP addresses before an exchange and records
 * them, the other accepts a socket when its address is recorded or the dial function returns it.
 * On first use SafeClient wraps the transport's dial function, so that its host policy runs before
 * the function that was there. The policy is copied at that moment, so mode and whitelist must be
 * set earlier.
 */
#include "net/safe_client.h"

#include <algorithm>

#include "log/log.h"
#include "util/format.h"

namespace tidemark::net {

// ---------------------------------------------------------------- Transport

struct Transport::Shared {
  // Guards dial alone. The pinned set has its own mutex, and resolve is set in the Transport
  // constructor before a hook can run.
  mutable std::mutex mu;
  DialFunc dial;
  Resolver resolve;
  // Addresses accepted for pinned connections; bounded, cleared when full.
  std::mutex pinnedMu;
  std::unordered_set<std::string> pinned;
  static constexpr size_t kMaxPinned = 4096;

  DialFunc current() const {
    // Returns a copy so the dial function runs outside the lock: it may do slow lookups, and
    // SetDial can swap it meanwhile.
    std::lock_guard<std::mutex> lock(mu);
    return dial;
  }

  // Reduces the dial function's candidates to unique IP addresses in their original order,
  // resolving those that are still names. A failed lookup does not stop the loop, so one good
  // candidate is enough; the last error surfaces only when no address was found.
  Result<std::vector<std::string>> addressesFor(const std::string& host, int port) {
    const std::string address = JoinHostPort(host, port > 0 ? std::to_string(port) : "");
    DialFunc d = current();
    std::vector<std::string> candidates;
    if (d) {
      auto r = d("tcp", address);
      if (!r.ok()) return r.error();
      candidates = std::move(*r);
    } else {
      candidates.push_back(address);
    }
    std::vector<std::string> ips;
    std::optional<Error> lastErr;
    for (const auto& c : candidates) {
      auto [h, p] = SplitHostPort(c);
      if (IsIPLiteral(h)) {
        if (std::find(ips.begin(), ips.end(), h) == ips.end()) ips.push_back(h);
        continue;
      }
      auto r = resolve(h);
      if (!r.ok()) {
        lastErr = r.error();
        continue;
      }
      for (auto& a : *r) {
        if (std::find(ips.begin(), ips.end(), a) == ips.end()) ips.push_back(a);
      }
    }
    if (ips.empty()) {
      if (lastErr) return *lastErr;
      return util::Errorf("connect to %s via %+v failed", address, candidates);
    }
    std::lock_guard<std::mutex> lock(pinnedMu);
    // Clearing comes before the insert so that this call's addresses survive: with 4095 entries
    // and 2 new ones, 4097 exceeds the bound and the set restarts with 2. Dropped addresses are
    // put to the dial function again in allow.
    if (pinned.size() + ips.size() > kMaxPinned) pinned.clear();
    pinned.insert(ips.begin(), ips.end());
    return ips;
  }

  bool allow(const std::string& ip) {
    {
      std::lock_guard<std::mutex> lock(pinnedMu);
      if (pinned.count(ip)) return true;
    }
    // An address that is not pinned goes to the dial function bare, without a port. It passes only
    // if the answer contains that same address; an error or an answer naming others is a refusal.
    DialFunc d = current();
    if (!d) return true;
    auto r = d("tcp", ip);
    if (!r.ok()) return false;
    for (const auto& c : *r) {
      if (SplitHostPort(c).first == ip) return true;
    }
    return false;
  }
};

Transport::Transport(HttpClientOptions options, DialFunc dial, Resolver resolve)
    : shared_(std::make_shared<Shared>()), resolve_(resolve ? std::move(resolve) : Resolver(SystemResolve)) {
  shared_->dial = std::move(dial);
  shared_->resolve = resolve_;
  // The hooks hold the state weakly and do not keep it alive. Once it is gone, resolving reports
  // an error and sockets are refused.
  std::weak_ptr<Shared> weak = shared_;
  DialHook hook;
  hook.resolve = [weak](const std::string& host, int port) -> Result<std::vector<std::string>> {
    auto s = weak.lock();
    if (!s) return Error("transport closed");
    return s->addressesFor(host, port);
  };
  hook.allowAddress = [weak](const std::string& ip) {
    auto s = weak.lock();
    return s && s->allow(ip);
  };
  options.dial = std::move(hook);
  client_ = std::make_unique<HttpClient>(std::move(options));
}

Transport::~Transport() = default;

DialFunc Transport::Dial() const { return shared_->current(); }

void Transport::SetDial(DialFunc dial) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->dial = std::move(dial);
}

Result<std::vector<std::string>> Transport::AddressesFor(const std::string& host, int port) {
  return shared_->addressesFor(host, port);
}

bool Transport::AllowAddress(const std::string& ip) { return shared_->allow(ip); }

DialFunc PlainDial() {
  return [](const std::string&, const std::string& address) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{address};
  };
}

DialFunc CheckingDialer(bool checkInternalIP, int64_t maxAddrs, AddressGuard guard) {
  return [checkInternalIP, maxAddrs, guard](const std::string& network,
                                           const std::string& address) -> Result<std::vector<std::string>> {
    std::vector<std::string> candidates;
    if (checkInternalIP) {
      auto r = GetValidFetchAddrs(address, maxAddrs, guard);
      if (!r.ok()) return r.error();
      candidates = std::move(*r);
    } else {
      candidates.push_back(address);
    }
    log::WorkerLogger().Debug("network=%s addr=%s raddrs=%+v", network, address, candidates);
    // Only the checking branch can arrive here with an empty list, as the other one yields the
    // address itself.
    if (candidates.empty()) {
      return util::Errorf("connect to %s via %+v failed, perhaps the URL is an internal network resource", address,
                          candidates);
    }
    return candidates;
  };
}

// ---------------------------------------------------------------- SafeClient

struct SafeClient::Policy {
  int mode = ModeCheck;
  std::unordered_set<std::string> whitelist;
  std::vector<std::string> wildcards;
  Resolver resolve;

  bool inWhitelist(const std::string& host) const {
    if (whitelist.count(host)) return true;
    return std::any_of(wildcards.begin(), wildcards.end(),
                       [&](const std::string& p) { return MatchStringWithWildcard(host, p); });
  }

  bool validHost(const std::string& host) const {
    switch (mode) {
      case ModeCheck: {
        // The whitelist comes first, so a listed host passes even when it is private. For the
        // rest, an error from isPrivateIP counts as a refusal.
        if (inWhitelist(host)) return true;
        auto priv = isPrivateIP(host);
        return priv.ok() && !*priv;
      }
      case ModeWhitelistOnly:
        return inWhitelist(host);
      case ModeOff:
        return true;
      default:
        return false;
    }
  }

  Result<std::vector<std::string>> validAddrs(const std::string& hostport) const {
    auto [host, port] = SplitHostPort(hostport);
    // A host accepted as it stands keeps its host:port text, and a name is left for later
    // resolving. Otherwise each resolved address is judged by itself: of one public and one
    // private address, neither whitelisted, ModeCheck keeps the public one. An empty list is still
    // a success here; the dial function set in Prepare turns it into an error.
    if (validHost(host)) return std::vector<std::string>{hostport};
    auto addrs = resolve(host);
    if (!addrs.ok()) return addrs.error();
    std::vector<std::string> out;
    for (const auto& a : *addrs) {
      if (validHost(a)) out.push_back(JoinHostPort(a, port));
    }
    return out;
  }
};

namespace {

bool onlyStarsAndDots(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '*' || c == '.'; });
}

// The company domain with "-int" after its first label.
std::string internalVariant(std::string_view domain) {
  auto dot = domain.find('.');
  if (dot == std::string_view::npos) return std::string(domain) + "-int";
  return std::string(domain.substr(0, dot)) + "-int" + std::string(domain.substr(dot));
}

bool tooBroad(const std::string& pattern) {
  if (onlyStarsAndDots(pattern)) return true;
  for (const std::string& d : {std::string(kCompanyDomain), internalVariant(kCompanyDomain)}) {
    // With corp.example as the domain, *.corp.example leaves "*." in front and is too broad, while
    // *.img.corp.example leaves "*.img." and is kept.
    if (pattern.size() > d.size() && pattern.compare(pattern.size() - d.size(), d.size(), d) == 0 &&
        onlyStarsAndDots(std::string_view(pattern).substr(0, pattern.size() - d.size()))) {
      return true;
    }
  }
  return false;
}

}  // namespace

void SafeClient::SetWhitelist(const std::vector<std::string>& hosts) {
  for (const auto& h : hosts) {
    if (h.find('*') == std::string::npos) {
      whitelist_.insert(h);
    } else if (!tooBroad(h)) {
      whitelistWithWildcard_.push_back(h);
    }
  }
}

// Copies the fields into an immutable snapshot. The dial function keeps one for good and needs no
// lock, while the query methods build a new one per call and see later changes.
std::shared_ptr<const SafeClient::Policy> SafeClient::policy() const {
  auto p = std::make_shared<Policy>();
  p->mode = mode;
  p->whitelist = whitelist_;
  p->wildcards = whitelistWithWildcard_;
  p->resolve = resolve ? resolve : Resolver(SystemResolve);
  return p;
}

bool SafeClient::isInWhitelist(const std::string& host) const { return policy()->inWhitelist(host); }
bool SafeClient::isValidHost(const std::string& host) const { return policy()->validHost(host); }
Result<std::vector<std::string>> SafeClient::getValidAddrs(const std::string& hostport) const {
  return policy()->validAddrs(hostport);
}

Status SafeClient::Prepare() {
  // Racing first requests wait here until the transport is wrapped, and later calls cannot wrap
  // the check around itself.
  std::call_once(once_, [this] {
    std::shared_ptr<Transport> t = transport;
    if (!t) {
      HttpClientOptions o;
      o.proxyFromEnvironment = true;
      o.maxIdleConnections = 100;
      o.stallTimeoutSeconds = 90;
      o.expectContinueTimeoutMs = 1000;
      o.connectTimeoutMs = 30000;
      o.tcpKeepAlive = true;
      t = std::make_shared<Transport>(std::move(o), nullptr, resolve);
    }
    // When two clients share a transport, the second finds the first one's wrapper here, so both
    // checks apply.
    DialFunc inner = t->Dial();
    if (!inner) inner = PlainDial();
    std::shared_ptr<const Policy> pol = policy();
    t->SetDial([pol, inner](const std::string& network, const std::string& address) -> Result<std::vector<std::string>> {
      auto valid = pol->validAddrs(address);
      if (!valid.ok()) return util::Errorf("connect to %s failed: %s", address, valid.error().text);
      std::vector<std::string> out;
      for (const auto& v : *valid) {
        auto r = inner(network, v);
        // An address refused by the inner function is skipped; the dial fails only when none is
        // left.
        if (!r.ok()) continue;
        for (auto& a : *r) {
          if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
        }
      }
      if (out.empty()) return util::Errorf("connect to %s via %+v failed", address, *valid);
      return out;
    });
    prepared_ = std::move(t);
  });
  return prepareStatus_;
}

void SafeClient::applyDefaults(HttpRequest& request) const {
  // Tests whether the option is set, not its value, so a request's explicit false is kept. For the
  // time limit, 0 counts as unset.
  if (!request.followRedirects && followRedirects) request.followRedirects = followRedirects;
  if (request.timeoutMs == 0) request.timeoutMs = timeoutMs;
}

Result<HttpResponse> SafeClient::Do(HttpRequest request) {
  if (Status st = Prepare(); !st.ok()) return st.error();
  applyDefaults(request);
  return prepared_->Client().Do(request);
}

Result<HttpResponse> SafeClient::DoAndRead(HttpRequest request, std::string* body) {
  if (Status st = Prepare(); !st.ok()) return st.error();
  applyDefaults(request);
  return prepared_->Client().DoAndRead(request, body);
}

}  // namespace tidemark::net
