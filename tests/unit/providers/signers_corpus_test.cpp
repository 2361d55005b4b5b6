// The inputs kept for the signers fuzz target, read back through the COS, OSS, OBS, TOS and
// FDS clients with the checks of that target: each request, read as its server reads it,
// carries the signature that server computes.
#include <gtest/gtest.h>

#include "fuzz/provider_signing.h"
#include "support/fuzz_corpus.h"

namespace tidemark::providers {
namespace {

TEST(ProviderSignersCorpus, EveryKeptInputSignsAsItsServerReadsIt) {
  const auto corpus = testing::FuzzCorpus("signers");
  ASSERT_FALSE(corpus.empty());
  for (const auto& [name, bytes] : corpus) {
    EXPECT_EQ(fuzzcheck::CheckProviderSigning(fuzzcheck::SigningInputOf(bytes)), "") << name;
  }
}

// Hand-written hostile requests, so the checks themselves are seen to pass on sound input and
// to hold for each kind of hostile part.
TEST(ProviderSigning, HostilePartsReadBackAsSent) {
  struct Case {
    const char* name;
    fuzzcheck::SigningInput in;
  } cases[] = {
      {"plain", {"GET", "dir/a.txt", "", "", "Range", "bytes=0-1", "AK", "SK"}},
      {"reserved bytes in the key", {"GET", "a b+c%41?x#y&z=1/../..//", "", "", "x-fuzz-note", "", "AK", "SK"}},
      {"line breaks and NUL-free controls", {"HEAD", "a\r\nb\tc\x01", "q\r\n", "v\nw", "x-cos-meta-a", "x\r\ny", "AK", "SK"}},
      {"non-ASCII", {"GET", "\xe4\xb8\xad\xe6\x96\x87/\xff\xfe", "\xc3\xa9", "\xe2\x82\xac", "x-oss-meta-n", "\xc3\xa9", "AK", "SK"}},
      {"sub-resources", {"POST", "k", "uploadId", "u 1+2", "x-obs-meta-m", " padded ", "AK", "SK"}},
      {"query name like a signed one", {"GET", "k", "X-Tos-Signature", "forged", "x-tos-meta-m", "v", "AK", "SK"}},
      {"empty key", {"GET", "", "partNumber", "1", "x-xiaomi-meta-m", "v", "AK", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fuzzcheck::CheckProviderSigning(c.in), "") << c.name;
  }
}

}  // namespace
}  // namespace tidemark::providers
