/*
 * Checks how worker settings become client options: token and address are carried over, and the
 * call timeout goes from seconds to milliseconds, with zero or negative values keeping the client
 * default.
 */
#include "worker/worker_role.h"

#include <gtest/gtest.h>

namespace tidemark::worker {
namespace {

TEST(WorkerRoleTest, ConnectionOptionsCarryTokenAddressAndCallLimit) {
  struct Case {
    int64_t rpcCallTimeout;  // seconds, as configured
    int64_t wantMs;
  } cases[] = {
      {0, rpc::ClientOptions{}.call_timeout_ms},
      {-3, rpc::ClientOptions{}.call_timeout_ms},
      {5, 5000},
      {INT64_MAX, INT64_MAX},  // clamped, not wrapped
  };
  for (const auto& c : cases) {
    config::WorkerConfigure cfg;
    cfg.Worker.SecurityToken = "tok";
    cfg.Worker.RPCCallTimeout = c.rpcCallTimeout;
    const dispatch::MigrationClientOptions o = MigrationClientOptionsFor(cfg, "10.0.0.9");
    EXPECT_EQ(o.SecurityToken, "tok");
    EXPECT_EQ(o.ClientIP, "10.0.0.9");
    EXPECT_EQ(o.rpc.call_timeout_ms, c.wantMs) << c.rpcCallTimeout;
  }
  // The first two rows compare against the default itself, so they would still pass if it changed;
  // this line pins its value.
  EXPECT_EQ(rpc::ClientOptions{}.call_timeout_ms, 60000);  // the documented default
}

}  // namespace
}  // namespace tidemark::worker
