// The oss-store's restore state: none, in progress, restored until its expiry, none again; the
// answers to restore requests in each state; one recorded line per request.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "common/restore_ledger.h"
#include "util/http_date.h"

namespace tidemark::devstack {
namespace {

TEST(RestoreLedger, StatesAndAnswersAlongTheClock) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  RestoreLedger ledger(100, 1000, out);
  CatalogObject obj;
  obj.bucket = "b";
  obj.key = "k";
  const int64_t t0 = 1700000000;
  const std::string restored = "ongoing-request=\"false\", expiry-date=\"" + util::FormatGMT(t0 + 1100) + "\"";
  struct Step {
    int64_t at;
    int request;  // expected answer, 0: no request at this step
    std::optional<std::string> state;
  } steps[] = {
      {t0 - 1, 0, std::nullopt},                                // never restored: no header
      {t0, 202, std::string("ongoing-request=\"true\"")},       // started
      {t0 + 99, 409, std::string("ongoing-request=\"true\"")},  // still running
      {t0 + 100, 0, restored},                                  // done, readable until t0+1100
      {t0 + 1099, 0, restored},
      {t0 + 1100, 0, std::nullopt},                             // expired: no header again
      {t0 + 2000, 202, std::string("ongoing-request=\"true\"")},  // a new restore starts
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at - t0);
    if (s.request) {
      EXPECT_EQ(ledger.Request(obj, s.at), s.request);
    }
    EXPECT_EQ(ledger.Current(obj, s.at), s.state);
  }
  // A request on a restored copy extends it.
  EXPECT_EQ(ledger.Request(obj, t0 + 2100), 200);
  EXPECT_EQ(ledger.Current(obj, t0 + 3099), "ongoing-request=\"false\", expiry-date=\"" + util::FormatGMT(t0 + 3100) + "\"");

  std::rewind(out);
  std::string lines;
  char buf[256];
  while (std::fgets(buf, sizeof buf, out)) lines += buf;
  std::fclose(out);
  EXPECT_EQ(lines, "restore b/k: 202\nrestore b/k: 409\nrestore b/k: 202\nrestore b/k: 200\n");
}

TEST(RestoreLedger, DescribedStatesUntilARequest) {
  RestoreLedger ledger(10, 10, nullptr);
  CatalogObject thawed;
  thawed.bucket = "b";
  thawed.key = "thawed";
  thawed.restore = "ongoing-request=\"false\", expiry-date=\"Fri, 23 Dec 2039 00:00:00 GMT\"";
  EXPECT_EQ(ledger.Current(thawed, 1700000000), thawed.restore);
  EXPECT_EQ(ledger.Request(thawed, 1700000000), 200);  // the described copy stays as described
  EXPECT_EQ(ledger.Current(thawed, 1700000000), thawed.restore);
}

}  // namespace
}  // namespace tidemark::devstack
