// The pinned dial and the safe client against real HTTP servers on loopback addresses.
// Names are routed with a resolver stub; "public" is played by 127.0.0.1 (the tests' address
// policy treats it as external), every other address keeps the real internal-address test.
// Refused addresses get no connection at all: their servers count zero accepts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "net/safe_client.h"

namespace tidemark::net {
namespace {

// A minimal HTTP/1.1 server on one loopback address: answers every request with a body
// naming its own address ("/redirect?to=URL" answers 302 to URL) and closes the connection.
class LoopbackServer {
 public:
  // Binds, reads the port back and starts the serving thread. Port 0 asks the kernel for a free
  // port, which port() then reports; a fixed port is used to put a second server on the same
  // number at another address. Callers must check ok() first, since a failed bind leaves port() at
  // 0.
  LoopbackServer(const std::string& ip, int port) : ip_(ip) {
    const bool v6 = ip.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Large enough for either address family, and zeroed so that the fields left unset below
    // (scope and flow for IPv6, padding for IPv4) hold no garbage when bind reads them.
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    // On failure fd_ goes back to -1 and no thread is started, so ok() is false and the destructor
    // has nothing to join or close.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    // Started last, because serve() uses fd_ without a lock; after this point the constructor
    // changes no member the thread reads.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag ends the loop, the join waits for it, and the socket is closed
  // only once no thread can still poll or accept on it. An idle server takes up to one poll
  // timeout, 50 ms, to stop.
  ~LoopbackServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  int accepts() const { return accepts_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout brings the loop back to check stop_ when no client comes. A timeout (0) and an
      // error (-1) are both treated as nothing to accept.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // Counted as soon as the connection is taken, before any byte is read, so even a client that
      // connects and sends nothing shows up. It also precedes the reply, so a test holding the
      // answer already sees the new count.
      ++accepts_;
      std::string req;
      char buf[4096];
      // Reads up to the blank line that ends the headers; a request may arrive in several pieces.
      // A closed or failed connection ends the loop early with whatever came so far.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string resp;
      auto sp1 = req.find(' ');
      auto sp2 = req.find(' ', sp1 + 1);
      // The target lies between the first two spaces: in "GET /obj HTTP/1.1" sp1 is 3 and sp2 is
      // 8, so four characters are taken from position 4, giving "/obj". Without any space the
      // target is empty and the plain 200 answer follows.
      std::string target = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      // rfind with position 0 is a prefix test. The prefix is 13 characters long, so substr(13) is
      // the URL after it, copied into Location without any decoding.
      if (target.rfind("/redirect?to=", 0) == 0) {
        resp = "HTTP/1.1 302 Found\r\nLocation: " + target.substr(13) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else {
        std::string body = "served-by-" + ip_;
        resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      }
      ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::string ip_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Written by the serving thread and read by the test thread while the server runs, hence atomic.
  std::atomic<int> accepts_{0};
  std::thread thread_;
};

// A resolver stub whose answers the test changes while requests run.
class StubDns {
 public:
  // Replaces the whole list for the name, so the next lookup sees the new answer and nothing of
  // the old one. The lock is shared with the resolver, which may run on another thread.
  void set(const std::string& name, std::vector<std::string> addrs) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[name] = std::move(addrs);
  }
  // The returned function keeps a pointer to this object, so the stub must outlive every guard,
  // transport and client that holds it. The tests get this by declaring the stub before them.
  Resolver resolver() {
    return [this](const std::string& host) -> Result<std::vector<std::string>> {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = answers_.find(host);
      if (it != answers_.end()) return it->second;
      // An address literal resolves to itself, so a URL with a bare IP goes through the same
      // address check as a name. An entry made with set() takes precedence.
      if (IsIPLiteral(host)) return std::vector<std::string>{host};
      return Error("lookup " + host + ": no such host");
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> answers_;
};

// The tests' address policy: the real internal test, except for the addresses listed.
AddressGuard guardWithPublic(StubDns& dns, std::vector<std::string> publicAddrs) {
  AddressGuard g;
  g.resolve = dns.resolver();
  // Addresses are compared as text, so a listed address must be spelled exactly as the resolver
  // returns it. Anything else falls through to the real test.
  g.isInternal = [publicAddrs](std::string_view a) {
    for (const auto& p : publicAddrs)
      if (a == p) return false;
    return IsInternalAddress(a);
  };
  return g;
}

// Adds no brackets, so an IPv6 literal can't be passed as host; the IPv6 test writes that URL by
// hand.
std::string url(const std::string& host, int port, const std::string& path = "/obj") {
  return "http://" + host + ":" + std::to_string(port) + path;
}

// Turns a request into its body or its error. The HTTP status is not looked at, so a 302 that is
// not followed counts as success, with an empty body.
Result<std::string> fetch(HttpClient& c, const std::string& u, bool follow = true) {
  HttpRequest req;
  req.url = u;
  req.followRedirects = follow;
  req.timeoutMs = 10000;
  std::string body;
  auto r = c.DoAndRead(req, &body);
  if (!r.ok()) return r.error();
  return body;
}

// The same for a SafeClient, but it leaves followRedirects at the request's default.
Result<std::string> fetchSafe(SafeClient& c, const std::string& u) {
  HttpRequest req;
  req.url = u;
  req.timeoutMs = 10000;
  std::string body;
  auto r = c.DoAndRead(req, &body);
  if (!r.ok()) return r.error();
  return body;
}

TEST(PinnedDialTest, AnswerChangedAfterTheCheckIsRefusedBeforeConnecting) {
  LoopbackServer pub("127.0.0.1", 0);
  ASSERT_TRUE(pub.ok());
  // Takes the port the first server was given, because the URL carries one port and only the
  // resolved address may decide which server is reached.
  LoopbackServer internal("127.0.0.2", pub.port());
  ASSERT_TRUE(internal.ok()) << "127.0.0.2:" << pub.port() << " not bindable";
  StubDns dns;
  AddressGuard g = guardWithPublic(dns, {"127.0.0.1"});
  Transport t(HttpClientOptions{}, CheckingDialer(true, 4, g), dns.resolver());

  // Task-time check: the name answers with the "public" address and passes.
  dns.set("files.example", {"127.0.0.1"});
  auto checked = GetValidFetchAddrs("files.example:" + std::to_string(pub.port()), 4, g);
  ASSERT_TRUE(checked.ok()) << checked.error().text;

  // Connection time: the name now answers with an internal address.
  dns.set("files.example", {"127.0.0.2"});
  auto refused = fetch(t.Client(), url("files.example", pub.port()));
  ASSERT_FALSE(refused.ok());
  // The text shows that the address check refused the request; a failed connect would also make
  // ok() false.
  EXPECT_NE(refused.error().text.find("no valid addrs"), std::string::npos) << refused.error().text;
  EXPECT_EQ(internal.accepts(), 0);
  // The public server is untouched as well, so the address that passed the earlier check was not
  // reused for the dial.
  EXPECT_EQ(pub.accepts(), 0);

  // Both answers: only the acceptable address is dialled.
  dns.set("files.example", {"127.0.0.2", "127.0.0.1"});
  // The internal address is listed first, so a dialer that simply took the first answer would
  // reach the wrong server. The server closes after every reply, so three fetches need three
  // connections.
  for (int i = 0; i < 3; ++i) {
    auto ok = fetch(t.Client(), url("files.example", pub.port()));
    ASSERT_TRUE(ok.ok()) << ok.error().text;
    EXPECT_EQ(*ok, "served-by-127.0.0.1");
  }
  EXPECT_EQ(internal.accepts(), 0);
  EXPECT_EQ(pub.accepts(), 3);
}

TEST(PinnedDialTest, LiteralInternalAddressesAndIPv6LoopbackAreNeverDialled) {
  LoopbackServer internal("127.0.0.2", 0);
  ASSERT_TRUE(internal.ok());
  LoopbackServer v6("::1", 0);  // absent when the host has no IPv6 loopback
  StubDns dns;
  Transport t(HttpClientOptions{}, CheckingDialer(true, 4, guardWithPublic(dns, {})), dns.resolver());
  auto lit = fetch(t.Client(), url("127.0.0.2", internal.port()));
  ASSERT_FALSE(lit.ok());
  EXPECT_NE(lit.error().text.find("no valid addrs"), std::string::npos) << lit.error().text;
  EXPECT_EQ(internal.accepts(), 0);
  if (v6.ok()) {
    dns.set("six.example", {"::1"});
    auto six = fetch(t.Client(), url("six.example", v6.port()));
    ASSERT_FALSE(six.ok());
    EXPECT_NE(six.error().text.find("no valid addrs"), std::string::npos) << six.error().text;
    auto sixLit = fetch(t.Client(), "http://[::1]:" + std::to_string(v6.port()) + "/x");
    ASSERT_FALSE(sixLit.ok());
    EXPECT_EQ(v6.accepts(), 0);
  }
}

TEST(PinnedDialTest, RedirectToAnInternalAddressIsRefusedAtTheSocket) {
  LoopbackServer pub("127.0.0.1", 0);
  ASSERT_TRUE(pub.ok());
  LoopbackServer internal("127.0.0.2", 0);
  ASSERT_TRUE(internal.ok());
  StubDns dns;
  dns.set("files.example", {"127.0.0.1"});
  Transport t(HttpClientOptions{}, CheckingDialer(true, 4, guardWithPublic(dns, {"127.0.0.1"})), dns.resolver());
  auto r = fetch(t.Client(), url("files.example", pub.port(), "/redirect?to=" + url("127.0.0.2", internal.port())));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(pub.accepts(), 1);
  EXPECT_EQ(internal.accepts(), 0);
  // Without following, the redirect itself is the answer.
  auto noFollow = fetch(t.Client(), url("files.example", pub.port(), "/redirect?to=x"), false);
  // The Location "x" is never visited, and the 302 itself is no error to fetch().
  EXPECT_TRUE(noFollow.ok());
}

TEST(PinnedDialTest, OnlyTheFirstMaxAddressesAreDialled) {
  LoopbackServer pub("127.0.0.1", 0);
  ASSERT_TRUE(pub.ok());
  StubDns dns;
  // Three acceptable addresses; nothing listens on the first two.
  dns.set("many.example", {"127.0.0.3", "127.0.0.4", "127.0.0.1"});
  // All three addresses are acceptable to the guard, so the different outcomes below come from the
  // dialer's address limit alone.
  AddressGuard g = guardWithPublic(dns, {"127.0.0.1", "127.0.0.3", "127.0.0.4"});
  Transport two(HttpClientOptions{}, CheckingDialer(true, 2, g), dns.resolver());
  auto capped = fetch(two.Client(), url("many.example", pub.port()));
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(pub.accepts(), 0);
  Transport three(HttpClientOptions{}, CheckingDialer(true, 3, g), dns.resolver());
  auto reached = fetch(three.Client(), url("many.example", pub.port()));
  ASSERT_TRUE(reached.ok()) << reached.error().text;
  EXPECT_EQ(*reached, "served-by-127.0.0.1");
  EXPECT_EQ(pub.accepts(), 1);
}

TEST(SafeClientWireTest, ModesAndWhitelistOverRealSockets) {
  LoopbackServer srv("127.0.0.1", 0);
  ASSERT_TRUE(srv.ok());
  StubDns dns;
  dns.set("files.example", {"127.0.0.1"});
  // errPart is compared only when served is false; the served cases leave it empty.
  struct Case {
    std::string name;
    int mode;
    std::vector<std::string> whitelist;
    std::string host;
    bool served;
    std::string errPart;
  };
  const std::string port = std::to_string(srv.port());
  // The brackets in the error list the addresses that were left to dial, so "via []" means that
  // none passed the check. Mode 7 stands for a value outside the named modes and is refused even
  // though its address is whitelisted.
  const std::vector<Case> cases = {
      {"check mode refuses a private literal", ModeCheck, {}, "127.0.0.1", false, "connect to 127.0.0.1:" + port + " via [] failed"},
      {"check mode refuses a name resolving inside", ModeCheck, {}, "files.example", false, "via [] failed"},
      {"exact whitelisted IP passes check mode", ModeCheck, {"127.0.0.1"}, "127.0.0.1", true, ""},
      {"wildcard whitelisted name passes", ModeCheck, {"*.example"}, "files.example", true, ""},
      {"too broad wildcard is dropped", ModeCheck, {"*.*"}, "files.example", false, "via [] failed"},
      {"whitelist-only refuses others", ModeWhitelistOnly, {"other.example"}, "files.example", false, "via [] failed"},
      {"whitelist-only passes listed", ModeWhitelistOnly, {"files.example"}, "files.example", true, ""},
      {"off passes everything", ModeOff, {}, "127.0.0.1", true, ""},
      {"unknown mode passes nothing", 7, {"127.0.0.1"}, "127.0.0.1", false, "via [] failed"},
  };
  // The server is shared by all cases, so its accept count must equal the running total after each
  // one. A refused case that still connected would push it ahead; the table ends at 4.
  int served = 0;
  for (const auto& c : cases) {
    // A new client for every case, so that no whitelist or prepared state carries over from the
    // one before.
    SafeClient sc;
    sc.mode = c.mode;
    sc.resolve = dns.resolver();
    sc.SetWhitelist(c.whitelist);
    auto r = fetchSafe(sc, url(c.host, srv.port()));
    if (c.served) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
      EXPECT_EQ(*r, "served-by-127.0.0.1") << c.name;
      ++served;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().text.find(c.errPart), std::string::npos) << c.name << ": " << r.error().text;
    }
    EXPECT_EQ(srv.accepts(), served) << c.name;
  }
}

TEST(SafeClientWireTest, WrapsTheSharedTransportSoBothChecksApply) {
  LoopbackServer srv("127.0.0.1", 0);
  ASSERT_TRUE(srv.ok());
  StubDns dns;
  // The worker's dialer refuses loopback; the safe client whitelists it: the worker's check still holds.
  auto shared = std::make_shared<Transport>(HttpClientOptions{}, CheckingDialer(true, 4, guardWithPublic(dns, {})), dns.resolver());
  SafeClient sc;
  sc.transport = shared;
  sc.resolve = dns.resolver();
  sc.SetWhitelist({"127.0.0.1"});
  auto r = fetchSafe(sc, url("127.0.0.1", srv.port()));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("connect to 127.0.0.1:" + std::to_string(srv.port()) + " via [127.0.0.1:"),
            std::string::npos)
      << r.error().text;
  // The plain client on the same transport now dials through the safe client's check too.
  dns.set("files.example", {"127.0.0.1"});
  auto plain = fetch(shared->Client(), url("files.example", srv.port()));
  ASSERT_FALSE(plain.ok());
  // Covers both requests: neither the safe client nor the plain one reached the server.
  EXPECT_EQ(srv.accepts(), 0);
}

TEST(SafeClientWireTest, ConcurrentFirstRequestsPrepareOnce) {
  LoopbackServer srv("127.0.0.1", 0);
  ASSERT_TRUE(srv.ok());
  SafeClient sc;
  sc.mode = ModeCheck;
  sc.SetWhitelist({"127.0.0.1"});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    // All eight threads use the one client, which has served no request yet, so its first-use
    // setup is entered concurrently. The captured locals stay valid because the threads are joined
    // before the test returns.
    threads.emplace_back([&] {
      auto r = fetchSafe(sc, url("127.0.0.1", srv.port()));
      if (r.ok() && *r == "served-by-127.0.0.1") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  // The server closes every connection after its reply, so eight successful requests mean eight
  // accepts.
  EXPECT_EQ(srv.accepts(), 8);
  ASSERT_NE(sc.preparedTransport(), nullptr);
}

}  // namespace
}  // namespace tidemark::net
