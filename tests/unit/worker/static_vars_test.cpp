/*
 * Checks how a worker configuration becomes the worker's shared objects and how the
 * internal-address check reaches real connections. The address tests stub name lookups through an
 * AddressGuard and ask the transport which addresses it would dial; the last one sends a put
 * through a store client to a local HTTP server. Two kinds of process-wide state are touched: the
 * statics installed by StaticVarInit, which stay for the rest of the process, and the source
 * settings, which are saved and put back.
 */
#include "worker/static_vars.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "sources/data_source.h"
#include "sources/vex_clients.h"
#include "support/mini_http_server.h"

namespace tidemark::worker {
namespace {

// The table is consulted first, so a listed name gets exactly its scripted answer; an IP literal
// outside it resolves to itself, and any other name fails like an unknown host. The lambda holds
// its own copy of the table, so the guard may outlive the argument.
net::AddressGuard stubGuard(std::map<std::string, std::vector<std::string>> answers) {
  net::AddressGuard g;
  g.resolve = [answers](const std::string& host) -> Result<std::vector<std::string>> {
    auto it = answers.find(host);
    if (it != answers.end()) return it->second;
    if (net::IsIPLiteral(host)) return std::vector<std::string>{host};
    return Error("lookup " + host + ": no such host");
  };
  return g;
}

// The numbers differ from one another so that a value copied into the wrong field shows up in the
// assertions. IsCheckInternalIP is not set here; tests that depend on it set it themselves.
config::WorkerConfigure baseConfig() {
  config::WorkerConfigure c;
  c.Worker.MaxBandWidth = 100 * 131072;
  c.Worker.MaxMemUsed = 4LL * 1073741824;
  c.Worker.MaxConcurrency = 3;
  c.Worker.MaxRetry = 5;
  c.Worker.MemUsedThreshHold = 12345;
  c.Migration.BlockSize = 8 << 20;
  c.Migration.MultiMaxConcurrency = 4;
  c.HTTP.ConnectTimeout = 5;
  c.HTTP.GetValidAddrsMaxNum = 2;
  return c;
}

TEST(StaticVarsTest, BuildsRationsQueueAndCopies) {
  auto s = BuildWorkerStatics(baseConfig(), stubGuard({}));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->DefaultFlowControl->totalBandWidth(), 100 * 131072);
  EXPECT_EQ(s->DefaultFlowControl->availableBandWidth(), 100 * 131072);
  EXPECT_EQ(s->DefaultFlowControl->totalMemUsed(), 4LL * 1073741824);
  // The largest multipart ration is one block for each concurrent part: 8388608 * 4 = 33554432
  // bytes.
  EXPECT_EQ(s->DefaultFlowControl->maxMultiSize(), (8 << 20) * 4);
  EXPECT_EQ(s->MaxConcurrencyCh->Cap(), 3u);
  EXPECT_EQ(s->MaxConcurrencyCh->Len(), 0u);
  EXPECT_EQ(s->MaxRetry, 5);
  EXPECT_EQ(s->BlockSize, 8 << 20);
  EXPECT_EQ(s->MultiMaxConcurrency, 4);
  EXPECT_EQ(s->MemUsedThreshHold, 12345);
  EXPECT_FALSE(s->ClientLocalIP.empty());
  // Checked before the comparison below, which two null pointers would also satisfy.
  ASSERT_NE(s->SafeHTTPClient->preparedTransport(), nullptr);
  EXPECT_EQ(s->SafeHTTPClient->preparedTransport(), s->DefaultTransport);
}

TEST(StaticVarsTest, AddressCheckFollowsTheSetting) {
  auto guard = stubGuard({{"in.example", {"10.0.0.5"}},
                          {"pub.example", {"93.184.216.34", "10.0.0.6", "93.184.216.35", "93.184.216.36"}}});
  struct Case {
    bool check;
    std::vector<std::string> whites;
    std::string host;
    std::vector<std::string> want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {false, {}, "in.example", {"10.0.0.5"}},                              // off: nothing checked
      {true, {}, "in.example", {}},                                         // refused
      // The safe client (prepared over the transport) resolves first and hands each valid
      // address to the worker's dialer, which checks it again: the internal one is dropped.
      {true, {}, "pub.example", {"93.184.216.34", "93.184.216.35", "93.184.216.36"}},
      {true, {"in.example"}, "in.example", {}},                             // whitelisted, but the dialer still refuses
  };
  for (const auto& c : cases) {
    auto cfg = baseConfig();
    cfg.Worker.IsCheckInternalIP = c.check;
    cfg.Worker.InternalAccessWhites = c.whites;
    // Statics are built anew for each case because the check and its whitelist are read from the
    // configuration at build time.
    auto s = BuildWorkerStatics(cfg, guard);
    EXPECT_EQ(s->SafeHTTPClient->mode, c.check ? net::ModeCheck : net::ModeOff);
    auto addrs = s->DefaultTransport->AddressesFor(c.host, 443);
    if (c.want.empty()) {
      EXPECT_FALSE(addrs.ok()) << c.host;
    } else {
      ASSERT_TRUE(addrs.ok()) << c.host << ": " << addrs.error().text;
      EXPECT_EQ(*addrs, c.want) << c.host;
    }
  }
}

TEST(StaticVarsTest, ProcessWideStateBeforeAndAfterInit) {
  if (Statics() == nullptr) {
    EXPECT_EQ(MaxConcurrencyCh(), nullptr);
    EXPECT_EQ(HTTPClient(), nullptr);
    EXPECT_EQ(ClientLocalIP(), "0.0.0.0");
  }
  auto cfg = baseConfig();
  StaticVarInit(cfg);
  ASSERT_NE(Statics(), nullptr);
  ASSERT_NE(MaxConcurrencyCh(), nullptr);
  EXPECT_EQ(MaxConcurrencyCh()->Cap(), 3u);
  EXPECT_EQ(DefaultFlowControl(), Statics()->DefaultFlowControl.get());
  EXPECT_NE(HTTPClient(), nullptr);
  EXPECT_NE(SafeHTTPClient(), nullptr);
  // A second call changes nothing.
  auto other = cfg;
  other.Worker.MaxConcurrency = 9;
  StaticVarInit(other);
  EXPECT_EQ(MaxConcurrencyCh()->Cap(), 3u);
  // The process-wide check uses the installed setting (off here).
  dispatch::TaskInfo t;
  // This source type needs no keys, buckets or names, so the otherwise empty task passes unless
  // the address check interferes.
  t.SrcType = 15;
  EXPECT_TRUE(checkTaskInfo(t).ok());
}

// The store clients made while the check is on dial only addresses that pass it at connect
// time: a name that answered with a public address when the client was made and answers with
// an internal one later gets no connection.
TEST(StaticVarsTest, StoreClientConnectionsArePinnedWhenTheCheckIsOn) {
  testsupport::MiniHttpServer store([](const testsupport::MiniRequest&) { return testsupport::MiniReply{}; });
  const std::string endpoint = "localhost:" + std::to_string(store.port());
  // Shared with the guard's lambda, since copies of the guard go into the statics and the source
  // settings and must all advance one counter.
  auto lookups = std::make_shared<std::atomic<int>>(0);
  net::AddressGuard guard;
  guard.resolve = [lookups](const std::string& host) -> Result<std::vector<std::string>> {
    // Only localhost lookups are counted, because the name is compared first. Lookups one and two
    // answer with the public address; from the third on the answer is 127.0.0.1.
    if (host == "localhost" && ++*lookups <= 2) return std::vector<std::string>{"203.0.113.7"};  // the creation check
    if (host == "localhost") return std::vector<std::string>{"127.0.0.1"};
    return Error("lookup " + host + ": no such host");
  };
  const sources::SourceSettings saved = sources::CurrentSourceSettings();
  // Puts the old settings back on every way out, including the early return of a failed ASSERT. It
  // keeps a reference, so the saved copy has to be declared before it and is destroyed after it.
  struct Restore {
    const sources::SourceSettings& s;
    ~Restore() { sources::SetSourceSettings(s); }
  } restore{saved};

  for (bool check : {false, true}) {
    SCOPED_TRACE(check ? "check on" : "check off");
    *lookups = 0;
    config::WorkerConfigure cfg = baseConfig();
    cfg.Worker.IsCheckInternalIP = check;
    auto statics = BuildWorkerStatics(cfg, guard);
    // The pinned transport exists only while the check is on; with the check off the settings
    // below receive null.
    EXPECT_EQ(statics->ServiceTransport != nullptr, check);
    sources::SourceSettings settings;
    settings.IsCheckInternalIP = check;
    settings.Guard = guard;
    settings.ServiceTransport = statics->ServiceTransport;
    sources::SetSourceSettings(settings);
    // Fresh maps for each round, so the checked round cannot be handed a client made while the
    // check was off.
    sources::ClientMaps maps;
    // The server's count runs on across both rounds, so each round compares against its own
    // starting value.
    const int before = store.connections();
    auto client = sources::getVexClient("AK", "SK", endpoint, "bkt", maps);
    ASSERT_TRUE(client.ok()) << client.error().text;
    auto put = (*client)->PutObjectFromString("bkt", "o", "x", nullptr);
    if (check) {
      ASSERT_FALSE(put.ok());
      EXPECT_NE(put.error().text().find("no valid addrs"), std::string::npos) << put.error().text();
      EXPECT_EQ(store.connections(), before);  // refused before any connection attempt
    } else {
      // Unpinned, the system resolver takes the client to the server.
      EXPECT_TRUE(put.ok()) << put.error().text();
      EXPECT_GT(store.connections(), before);
    }
  }
}

}  // namespace
}  // namespace tidemark::worker
