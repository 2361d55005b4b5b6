/*
 * Checks which hosts and addresses a SafeClient lets through: first by host alone, then with names
 * resolved by getValidAddrs, and last through the check that Prepare puts into a shared Transport.
 * CheckingDialer, driven by an AddressGuard, is tested by itself at the end. Names are answered by
 * stub resolvers, so the results don't depend on DNS. A SafeClient's resolver and transport are
 * set before Prepare is called.
 */
#include "net/safe_client.h"

#include <gtest/gtest.h>

#include <map>

namespace tidemark::net {
namespace {

// Looks in the table first, then returns an IP literal as its own address, and fails for other
// names. The table is copied into the returned function, which may outlive the argument. An entry
// with an empty list is a successful lookup without addresses, not an error.
Resolver stubResolver(std::map<std::string, std::vector<std::string>> answers) {
  return [answers](const std::string& host) -> Result<std::vector<std::string>> {
    auto it = answers.find(host);
    if (it != answers.end()) return it->second;
    if (IsIPLiteral(host)) return std::vector<std::string>{host};
    return Error("lookup " + host + ": no such host");
  };
}

TEST(SafeClientTest, WhitelistExactWildcardAndTooBroad) {
  SafeClient c;
  // Patterns that are too broad are dropped one by one and don't spoil the list: the exact names
  // and the narrower wildcards beside them stay in force. A wildcard needs a label in front, so
  // "*.cdn.example.org" doesn't cover "cdn.example.org" itself.
  c.SetWhitelist({"files.example.org", "*.cdn.example.org", "*", "*.*", ".", "*.vexcorp.net", "**vexcorp-int.net",
                  "*.sub.vexcorp.net", "10.1.2.3"});
  struct Case {
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"files.example.org", true},
      {"a.cdn.example.org", true},
      {"cdn.example.org", false},
      {"anything.else", false},      // "*" and "*.*" were dropped
      {"x.vexcorp.net", false},      // "*.vexcorp.net" too broad
      {"x.vexcorp-int.net", false},  // internal variant too broad
      {"a.sub.vexcorp.net", true},   // narrower pattern kept
      {"10.1.2.3", true},
  };
  for (const auto& cs : cases) EXPECT_EQ(c.isInWhitelist(cs.host), cs.want) << cs.host;
}

TEST(SafeClientTest, IsValidHostByMode) {
  struct Case {
    int mode;
    const char* host;
    bool want;
  };
  // In check mode a host passes if it is whitelisted or a public IP literal. Whitelist-only mode
  // drops the second way, and off mode lets everything here pass. A mode outside the known values
  // refuses even whitelisted and public hosts.
  const Case cases[] = {
      {ModeCheck, "10.1.2.3", true},          // whitelisted private IP passes check mode
      {ModeCheck, "10.1.2.4", false},         // private
      {ModeCheck, "169.254.169.254", false},  // link-local
      {ModeCheck, "8.8.8.8", true},           // public IP
      {ModeCheck, "public.example", false},   // names are resolved by getValidAddrs
      {ModeCheck, "ok.example", true},        // whitelisted name
      {ModeWhitelistOnly, "8.8.8.8", false},
      {ModeWhitelistOnly, "ok.example", true},
      {ModeOff, "10.9.9.9", true},
      {ModeOff, "anything", true},
      {7, "ok.example", false},
      {-1, "8.8.8.8", false},
  };
  for (const auto& cs : cases) {
    SafeClient c;
    c.mode = cs.mode;
    c.SetWhitelist({"10.1.2.3", "ok.example"});
    EXPECT_EQ(c.isValidHost(cs.host), cs.want) << cs.mode << " " << cs.host;
  }
}

TEST(SafeClientTest, GetValidAddrsKeepsValidResolvedAddresses) {
  SafeClient c;
  c.resolve = stubResolver({{"mixed.example", {"10.0.0.1", "93.184.216.34", "::1", "2001:db8::5"}},
                            {"inner.example", {"192.168.1.1"}},
                            {"none.example", {}}});
  c.SetWhitelist({"ok.example"});
  struct Case {
    const char* in;
    std::vector<std::string> want;
    const char* wantErr;
  };
  // A list that is empty after filtering is still a success; only a failed lookup is an error. A
  // port is put back on each address, with brackets around IPv6, while input without a port gives
  // bare addresses.
  const Case cases[] = {
      {"mixed.example:443", {"93.184.216.34:443", "[2001:db8::5]:443"}, nullptr},
      {"mixed.example", {"93.184.216.34", "2001:db8::5"}, nullptr},
      {"inner.example:80", {}, nullptr},
      {"none.example:80", {}, nullptr},
      {"ok.example:8080", {"ok.example:8080"}, nullptr},  // valid host: input unchanged
      {"8.8.8.8:53", {"8.8.8.8:53"}, nullptr},
      {"gone.example:80", {}, "lookup gone.example: no such host"},
  };
  for (const auto& cs : cases) {
    auto r = c.getValidAddrs(cs.in);
    if (cs.wantErr) {
      ASSERT_FALSE(r.ok()) << cs.in;
      EXPECT_EQ(r.error().text, cs.wantErr);
    } else {
      ASSERT_TRUE(r.ok()) << cs.in << ": " << r.error().text;
      EXPECT_EQ(*r, cs.want) << cs.in;
    }
  }
}

TEST(SafeClientTest, PrepareWrapsTheTransportDialOnce) {
  HttpClientOptions o;
  // The transport's own dialer has its check switched off, so the refusals below can only come
  // from what Prepare adds.
  auto t = std::make_shared<Transport>(o, CheckingDialer(false, 1), stubResolver({{"pub.example", {"93.184.216.34"}}}));
  SafeClient c;
  c.transport = t;
  c.resolve = stubResolver({{"pub.example", {"93.184.216.34"}}, {"in.example", {"10.0.0.7"}}});
  ASSERT_TRUE(c.Prepare().ok());
  // Preparing a second time must succeed and leave the same transport in place.
  ASSERT_TRUE(c.Prepare().ok());
  EXPECT_EQ(c.preparedTransport(), t);
  // The shared transport now dials through the safe client's check.
  auto pub = t->AddressesFor("pub.example", 80);
  ASSERT_TRUE(pub.ok()) << pub.error().text;
  EXPECT_EQ(*pub, std::vector<std::string>{"93.184.216.34"});
  auto in = t->AddressesFor("in.example", 80);
  ASSERT_FALSE(in.ok());
  EXPECT_EQ(in.error().text, "connect to in.example:80 via [] failed");
  EXPECT_TRUE(t->AllowAddress("93.184.216.34"));
  EXPECT_FALSE(t->AllowAddress("10.0.0.7"));
  EXPECT_FALSE(t->AllowAddress("127.0.0.1"));
}

TEST(SafeClientTest, CheckingDialerTable) {
  AddressGuard g;
  g.resolve = stubResolver({{"pub.example", {"10.0.0.1", "93.184.216.34", "93.184.216.35"}}, {"in.example", {"10.0.0.1"}}});
  struct Case {
    bool check;
    int64_t max;
    const char* addr;
    std::vector<std::string> want;
    const char* wantErr;
  };
  const Case cases[] = {
      {true, 5, "pub.example:443", {"93.184.216.34:443", "93.184.216.35:443"}, nullptr},
      {true, 1, "pub.example:443", {"93.184.216.34:443"}, nullptr},
      {true, 5, "in.example:443", {}, "no valid addrs"},
      {false, 5, "in.example:443", {"in.example:443"}, nullptr},
  };
  for (const auto& cs : cases) {
    auto r = CheckingDialer(cs.check, cs.max, g)("tcp", cs.addr);
    if (cs.wantErr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, cs.wantErr);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(*r, cs.want);
    }
  }
}

}  // namespace
}  // namespace tidemark::net
