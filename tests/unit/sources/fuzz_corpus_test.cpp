// The inputs kept for the restore_status, acl_docs and signers fuzz targets, read back with
// the invariants those targets check.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "kvo/signer.h"
#include "kvo/vex_model.h"
#include "providers/common/wire.h"
#include "providers/kodo/kodo_auth.h"
#include "providers/ks3/kss_signer.h"
#include "providers/oss/oss_client.h"
#include "providers/s3/sigv4.h"
#include "providers/tos/tos_client.h"
#include "sources/source_rules.h"
#include "support/fuzz_corpus.h"
#include "util/crypto.h"

namespace tidemark::sources {
namespace {

// Each kept text is read at several moments, and the answers must agree with one another; no
// particular state is expected of it. The same text also goes to the checksum and endpoint
// parsers, since both take arbitrary input too.
TEST(RestoreStatusCorpus, EveryKeptValueGivesAConsistentAnswer) {
  const auto corpus = testing::FuzzCorpus("restore_status");
  ASSERT_FALSE(corpus.empty());
  // The moments must stay in ascending order, because the expired flag below carries over from one
  // to the next. The two extremes would show up an overflow in arithmetic on now.
  constexpr int64_t kMoments[] = {std::numeric_limits<int64_t>::min(), -1, 0, 1700000000, 4102444800,
                                  std::numeric_limits<int64_t>::max()};
  for (const auto& [name, text] : corpus) {
    const RestoreState first = ParseRestoreStatus(text, kMoments[0]);
    bool expired = false;
    for (int64_t now : kMoments) {
      const RestoreState s = ParseRestoreStatus(text, now);
      // A restore in progress has no date to compare, so the clock may not change that answer: if
      // either reading is InProgress, both must be.
      if (first == RestoreState::InProgress || s == RestoreState::InProgress) {
        EXPECT_EQ(s, first) << name;
      }
      // Once a readable copy has expired, no later moment may make it readable again.
      if (s == RestoreState::Readable) {
        EXPECT_FALSE(expired) << name << " at " << now;
      }
      if (first == RestoreState::Readable && s == RestoreState::NoReadableCopy) expired = true;
    }
    // The result is either empty, for text that is no MD5, or Base64 that decodes to exactly the
    // 16 bytes of a digest.
    const std::string md5 = NormalizeContentMD5(text);
    if (!md5.empty()) {
      auto raw = util::Base64Decode(md5);
      ASSERT_TRUE(raw.ok()) << name;
      EXPECT_EQ(raw->size(), 16u) << name;
    }
    (void)ks3EndpointToRegion(text);
  }
}

// A document need not parse. What is required is that each failing parser explains itself with a
// non-empty text.
TEST(AclDocsCorpus, EveryKeptDocumentReadsToGrantsOrAnError) {
  const auto corpus = testing::FuzzCorpus("acl_docs");
  ASSERT_FALSE(corpus.empty());
  for (const auto& [name, doc] : corpus) {
    auto grants = providers::ParseAclGrants(doc);
    if (!grants.ok()) {
      EXPECT_FALSE(grants.error().text.empty()) << name;
    }
    // The document serves here as the body of a 403 answer; however malformed it is, the status
    // code must still reach the error text.
    Error e = providers::ServiceError(403, "403 Forbidden", doc, "");
    EXPECT_NE(e.text.find("status code: 403"), std::string::npos) << name;
    auto canned = providers::oss::ParseOssAcl(doc);
    if (!canned.ok()) {
      EXPECT_FALSE(canned.error().text.empty()) << name;
    }
    auto tos = providers::tos::ParseTosAcl(doc);
    if (!tos.ok()) {
      EXPECT_FALSE(tos.error().text.empty()) << name;
    }
    EXPECT_NE(providers::tos::TosServiceError(403, "403 Forbidden", doc, "").text.find("status code: 403"),
              std::string::npos)
        << name;
    // The inner handler swallows the JSON library's own exceptions, which malformed documents are
    // expected to raise, so only an exception of another type fails the check.
    EXPECT_NO_THROW({
      try {
        const nlohmann::json j = nlohmann::json::parse(doc);
        kvo::vex::GetObjectAclResult acl;
        (void)kvo::vex::FromJson(j, &acl);
      } catch (const nlohmann::json::exception&) {
      }
    }) << name;
  }
}

// Gives 0 to 15 for a hex digit in either case and -1 for other characters, which Unescape uses to
// tell a real escape from a stray percent sign.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes percent escapes only: "%2F" becomes 2 * 16 + 15 = 47, a slash. A plus sign stays a plus,
// and an incomplete or non-hex escape such as "%4" is copied as it stands.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      // Skips the two digits while the loop steps over the percent sign, so decoded output is not
      // decoded again: "%2541" gives "%41".
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

TEST(SignersCorpus, HostileKeysAndQueriesStayInsideTheirEscapes) {
  const auto corpus = testing::FuzzCorpus("signers");
  ASSERT_FALSE(corpus.empty());
  for (const auto& [name, bytes] : corpus) {
    // key, query name, query value, header value, access key, secret key; cut at NUL.
    std::vector<std::string> f;
    size_t start = 0;
    // At most five cuts are made, so the sixth field takes the rest of the input with its NULs
    // left in.
    while (f.size() < 5) {
      size_t z = bytes.find('\0', start);
      if (z == std::string::npos) break;
      f.push_back(bytes.substr(start, z - start));
      start = z + 1;
    }
    f.push_back(bytes.substr(std::min(start, bytes.size())));
    // Short inputs are filled up with empty fields. This must come before the references below are
    // bound, since resizing may move the strings.
    f.resize(6);
    const std::string &key = f[0], &qk = f[1], &qv = f[2], &hv = f[3], &ak = f[4], &sk = f[5];

    providers::s3::SigV4Request req;
    req.method = "GET";
    req.encodedPath = "/bkt/" + providers::UriEncode(key, true);
    req.query = {{qk, qv}, {"acl", ""}};
    req.headers = {{"Host", "s3.example.com"}, {"X-Amz-Meta-Note", hv}};
    req.payloadHash = providers::s3::kEmptyPayloadHash;
    req.amzDate = "20240102T030405Z";
    const providers::s3::SigV4Credentials creds{ak, sk, "us-east-1", "s3"};
    const auto a = providers::s3::SignV4(req, creds);
    EXPECT_EQ(a.signature, providers::s3::SignV4(req, creds).signature) << name;
    // The canonical request starts with "GET" and a newline, four characters, so the path runs
    // from offset 4 to the next newline. A raw newline in the key would cut it short and fail the
    // comparison.
    const std::string pathLine = a.canonicalRequest.substr(4, a.canonicalRequest.find('\n', 4) - 4);
    EXPECT_EQ(Unescape(pathLine), "/bkt/" + key) << name;

    const std::string encoded = providers::ks3::EncodeKey(key);
    EXPECT_EQ(Unescape(encoded), key) << name;
    // A key holding two slashes in a row must still decode to itself, so at least one of them has
    // to be escaped.
    EXPECT_EQ(encoded.find("//"), std::string::npos) << name;
    EXPECT_EQ(encoded.find_first_of("\r\n "), std::string::npos) << name;

    const std::string escaped = providers::kodo::EscapeKey(key);
    EXPECT_EQ(escaped.find_first_of("\r\n ?#"), std::string::npos) << name;

    kvo::ParamMap params{{qk, qv}};
    kvo::HeaderMap headers{{"Host", "h"}, {"x-kvo-meta-note", hv}};
    // The key goes in unescaped here. Exactly four newlines must remain, so a line break in the
    // key, the query or the header value cannot add a line to the signed text.
    const std::string canon =
        kvo::BuildCanonicalRequest("PUT", "/bkt/" + key, params, headers, kvo::DEFAULT_HEADERS_TO_SIGN());
    EXPECT_EQ(std::count(canon.begin(), canon.end(), '\n'), 4) << name;
    (void)kvo::ParseAuthorization(bytes);
  }
}

}  // namespace
}  // namespace tidemark::sources
