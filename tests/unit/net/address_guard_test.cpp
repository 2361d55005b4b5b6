/*
 * Pins down which hosts may be fetched, from single addresses up to whole URLs. SSRFCheck and
 * GetValidFetchAddrs mostly run with a stub resolver passed in through AddressGuard, so their
 * results do not depend on DNS; the last test uses the system resolver with numeric addresses. The
 * two differ on mixed answers: the check refuses a host with one internal address, while the fetch
 * list drops that address and keeps the rest.
 */
#include "net/address_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

namespace tidemark::net {
namespace {

// A resolver stub: names map to fixed answers; everything else fails like DNS would.
struct StubResolver {
  std::map<std::string, std::vector<std::string>> answers;
  // Shared, so the resolver copies inside a guard and the stub use one counter, which the test can
  // read afterwards.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  // Copies the answers into the guard, so they must be filled in before this call; later changes
  // do not reach it. The guard may outlive the stub.
  AddressGuard guard() const {
    AddressGuard g;
    auto a = answers;
    auto c = calls;
    g.resolve = [a, c](const std::string& host) -> Result<std::vector<std::string>> {
      ++*c;
      auto it = a.find(host);
      if (it != a.end()) return it->second;
      // IP literals answer with themselves, as the system resolver does.
      if (IsIPLiteral(host)) return std::vector<std::string>{host};
      return Error("lookup " + host + ": no such host");
    };
    return g;
  }
};

TEST(AddressGuardTest, AddressTestsTable) {
  struct Case {
    const char* addr;
    bool privateRange;  // CheckInternalIP
    bool localScope;    // IsLocalScopeIP
    bool internal;      // IsInternalAddress
  };
  const Case cases[] = {
      {"10.1.2.3", true, false, true},        {"172.16.0.1", true, false, true},
      {"172.31.255.255", true, false, true},  {"172.32.0.1", false, false, false},
      {"172.15.0.1", false, false, false},    {"192.168.1.1", true, false, true},
      {"100.64.0.1", true, false, true},      {"100.127.255.1", true, false, true},
      {"100.128.0.1", false, false, false},   {"100.63.0.1", false, false, false},
      {"127.0.0.1", true, true, true},        {"127.0.0.2", false, true, true},
      {"169.254.169.254", false, true, true}, {"224.0.0.251", false, true, true},
      {"224.0.1.1", false, false, false},     {"8.8.8.8", false, false, false},
      {"::1", false, true, true},             {"fe80::1", false, true, true},
      {"fe80::1%eth0", false, true, true},    {"ff02::1", false, true, true},
      {"2001:db8::1", false, false, false},   {"fd00::1", false, false, true},
      {"::ffff:127.0.0.1", false, true, true}, {"::ffff:10.0.0.1", false, false, true},
      {"0.0.0.0", false, true, true},         {"::", false, true, true},
      {"not-an-ip", false, false, false},     {"", false, false, false},
      // IPv6 forms that carry an IPv4 address are judged by it: NAT64, 6to4, IPv4-compatible.
      {"64:ff9b::10.0.0.1", false, false, true}, {"64:ff9b::a9fe:a9fe", false, true, true},
      {"64:ff9b::127.0.0.1", false, true, true}, {"64:ff9b::8.8.8.8", false, false, false},
      {"2002:a00:1::", false, false, true},      {"2002:c0a8:101::1", false, false, true},
      {"2002:7f00:1::1", false, true, true},     {"2002:808:808::1", false, false, false},
      {"::10.0.0.1", false, false, true},        {"::127.0.0.1", false, true, true},
      {"::169.254.169.254", false, true, true},  {"::8.8.8.8", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckInternalIP(c.addr), c.privateRange) << c.addr;
    EXPECT_EQ(IsLocalScopeIP(c.addr), c.localScope) << c.addr;
    EXPECT_EQ(IsInternalAddress(c.addr), c.internal) << c.addr;
  }
}

TEST(AddressGuardTest, SSRFCheckDecisions) {
  StubResolver stub;
  stub.answers = {
      {"inner.example", {"10.1.2.3"}},
      {"mixed.example", {"93.184.216.34", "10.1.2.3"}},
      {"meta.example", {"169.254.169.254"}},
      {"loop2.example", {"127.0.0.2"}},
      {"v6loop.example", {"::1"}},
      {"v6ll.example", {"fe80::1"}},
      {"public.example", {"93.184.216.34", "2606:2800:220:1::1"}},
      {"cgnat.example", {"100.64.1.1"}},
  };
  const AddressGuard g = stub.guard();
  struct Case {
    const char* source;
    const char* wantErr;  // nullptr: passes
  };
  const Case cases[] = {
      {"http://public.example/a", nullptr},
      {"public.example", nullptr},  // no scheme: taken as http://
      {"HTTPS://public.example:8443/x?y=1", nullptr},
      {"inner.example", "host: inner.example has an internal address: 10.1.2.3"},
      {"https://mixed.example/x", "host: mixed.example has an internal address: 10.1.2.3"},
      {"http://169.254.169.254/latest/meta-data", "host: 169.254.169.254 has an internal ip addrress: 169.254.169.254 in the resolution"},
      {"meta.example", "host: meta.example has an internal ip addrress: 169.254.169.254 in the resolution"},
      {"loop2.example", "host: loop2.example has an internal ip addrress: 127.0.0.2 in the resolution"},
      {"127.0.0.1:8080", "host: 127.0.0.1 has an internal address: 127.0.0.1"},
      {"http://[::1]:80/", "host: ::1 has an internal ip addrress: ::1 in the resolution"},
      {"v6loop.example", "host: v6loop.example has an internal ip addrress: ::1 in the resolution"},
      {"v6ll.example", "host: v6ll.example has an internal ip addrress: fe80::1 in the resolution"},
      {"cgnat.example", "host: cgnat.example has an internal address: 100.64.1.1"},
      {"http://192.168.0.10/", "host: 192.168.0.10 has an internal address: 192.168.0.10"},
      {"missing.example", "lookup missing.example: no such host"},
  };
  for (const auto& c : cases) {
    Status st = SSRFCheck(c.source, g);
    if (c.wantErr) {
      ASSERT_FALSE(st.ok()) << c.source;
      EXPECT_EQ(st.error().text, c.wantErr) << c.source;
    } else {
      // The streamed message is built only when the expectation fails, so error() is not called on
      // a good status.
      EXPECT_TRUE(st.ok()) << c.source << ": " << st.error().text;
    }
  }
}

// The stub gives the bucket host an internal address, so a lookup would make the check fail.
// Passing with zero calls shows that the service domain and its subdomains skip the resolver.
TEST(AddressGuardTest, ServiceDomainIsNeverResolved) {
  StubResolver stub;
  stub.answers = {{"evilvexstore.com", {"10.0.0.1"}}, {"bucket.cn-1.vexstore.com", {"10.0.0.1"}}};
  const AddressGuard g = stub.guard();
  EXPECT_TRUE(SSRFCheck("http://bucket.cn-1.vexstore.com/k", g).ok());
  EXPECT_TRUE(SSRFCheck("VEXSTORE.com", g).ok());
  // Has to come before the next check, since the counter adds up over the test.
  EXPECT_EQ(stub.calls->load(), 0);
  // Same letters without the dot boundary: checked like any other host.
  Status st = SSRFCheck("evilvexstore.com", g);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "host: evilvexstore.com has an internal address: 10.0.0.1");
  EXPECT_GT(stub.calls->load(), 0);

  // For the service domain the input comes back unchanged as the single entry, port included.
  auto same = GetValidFetchAddrs("bucket.cn-1.vexstore.com:443", 3, g);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, std::vector<std::string>{"bucket.cn-1.vexstore.com:443"});
}

// Internal addresses are dropped one by one, the others keep the resolver's order, and max limits
// the list. From mixed.example two of four remain, with the port added back and brackets round the
// IPv6 one. An empty answer and one with nothing left have different errors.
TEST(AddressGuardTest, GetValidFetchAddrsFiltersAndCaps) {
  StubResolver stub;
  stub.answers = {
      {"five.example", {"1.1.1.1", "1.1.1.2", "1.1.1.3", "1.1.1.4", "1.1.1.5"}},
      {"mixed.example", {"10.1.2.3", "2001:db8::7", "169.254.1.1", "93.184.216.34"}},
      {"inner.example", {"10.1.2.3", "127.0.0.2"}},
      {"empty.example", {}},
  };
  const AddressGuard g = stub.guard();
  struct Case {
    const char* host;
    int64_t max;
    std::vector<std::string> want;
    const char* wantErr;
  };
  const Case cases[] = {
      {"five.example:80", 2, {"1.1.1.1:80", "1.1.1.2:80"}, nullptr},
      {"five.example:80", 1, {"1.1.1.1:80"}, nullptr},
      {"five.example", 10, {"1.1.1.1", "1.1.1.2", "1.1.1.3", "1.1.1.4", "1.1.1.5"}, nullptr},
      {"mixed.example:443", 5, {"[2001:db8::7]:443", "93.184.216.34:443"}, nullptr},
      {"inner.example:443", 5, {}, "no valid addrs"},
      {"empty.example:443", 5, {}, "get empty addrs"},
      {"[::1]:8080", 5, {}, "no valid addrs"},
      {"[2001:db8::1]:8080", 5, {"[2001:db8::1]:8080"}, nullptr},
      {"nope.example:1", 5, {}, "lookup nope.example: no such host"},
  };
  for (const auto& c : cases) {
    auto r = GetValidFetchAddrs(c.host, c.max, g);
    if (c.wantErr) {
      ASSERT_FALSE(r.ok()) << c.host;
      EXPECT_EQ(r.error().text, c.wantErr);
    } else {
      ASSERT_TRUE(r.ok()) << c.host << ": " << r.error().text;
      EXPECT_EQ(*r, c.want) << c.host;
    }
  }
}

TEST(AddressGuardTest, IsPrivateIPTable) {
  struct Case {
    const char* ip;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1", true},   {"127.9.9.9", true},      {"169.254.0.5", true},   {"255.255.255.255", true},
      {"0.0.0.0", true},     {"10.0.0.1", true},       {"172.20.0.1", true},    {"192.168.9.9", true},
      {"100.100.0.1", true}, {"192.0.0.8", true},      {"192.0.1.8", false},    {"8.8.4.4", false},
      {"::1", true},         {"fe80::abcd", true},     {"fc00::1", true},       {"2001:4860::8888", false},
      {"::ffff:192.168.0.1", true},
      {"64:ff9b::192.168.0.1", true}, {"2002:a9fe:a9fe::", true}, {"::10.1.1.1", true}, {"64:ff9b::8.8.4.4", false},
  };
  for (const auto& c : cases) {
    auto r = isPrivateIP(c.ip);
    ASSERT_TRUE(r.ok()) << c.ip;
    EXPECT_EQ(*r, c.want) << c.ip;
  }
  auto bad = isPrivateIP("example.com");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "example.com is not a valid IP address");
}

// A star matches any run of characters, even an empty one or one with dots, and the pattern must
// cover the whole text. For abcabc against *abc the star has to take the first abc, so stopping at
// the earliest match would fail. The row of repeated stars can never match, the case where plain
// backtracking tries a great many splits.
TEST(AddressGuardTest, WildcardMatchTable) {
  struct Case {
    const char* text;
    const char* pattern;
    bool want;
  };
  const Case cases[] = {
      {"a.example.com", "*.example.com", true},  {"example.com", "*.example.com", false},
      {"x.y.example.com", "*.example.com", true}, {"example.com", "*example.com", true},
      {"abc", "a*c", true},                      {"ac", "a*c", true},
      {"abd", "a*c", false},                     {"abcabc", "*abc", true},
      {"", "*", true},                           {"", "", true},
      {"a", "", false},                          {"aaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*c", false},
      {"host.internal", "host.*", true},         {"hostxinternal", "host.internal", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchStringWithWildcard(c.text, c.pattern), c.want) << c.text << " ~ " << c.pattern;
}

// An IPv6 address without brackets has several colons and is taken as a host with no port.
// Splitting strips brackets, joining puts them back when the host has colons, and an empty port
// adds nothing.
TEST(AddressGuardTest, SplitAndJoinHostPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"example.com:80", "example.com", "80"}, {"example.com", "example.com", ""},
      {"[::1]:443", "::1", "443"},             {"[::1]", "::1", ""},
      {"::1", "::1", ""},                      {"1.2.3.4:5", "1.2.3.4", "5"},
  };
  for (const auto& c : cases) {
    auto [h, p] = SplitHostPort(c.in);
    EXPECT_EQ(h, c.host) << c.in;
    EXPECT_EQ(p, c.port) << c.in;
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("1.2.3.4", "80"), "1.2.3.4:80");
  EXPECT_EQ(JoinHostPort("1.2.3.4", ""), "1.2.3.4");
}

TEST(AddressGuardTest, SystemResolverAnswersLiteralsAndLocalhost) {
  auto v4 = SystemResolve("127.0.0.1");
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(*v4, std::vector<std::string>{"127.0.0.1"});
  auto v6 = SystemResolve("::1");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(*v6, std::vector<std::string>{"::1"});
  // Numeric forms that getaddrinfo accepts come back canonical, so the tests see them.
  auto dec = SystemResolve("167772161");
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(*dec, std::vector<std::string>{"10.0.0.1"});
  EXPECT_FALSE(SSRFCheck("http://167772161/").ok());
}

}  // namespace
}  // namespace tidemark::net
