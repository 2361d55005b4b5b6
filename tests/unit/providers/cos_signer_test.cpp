// The COS q-sign-algorithm=sha1 signature: the providers.md vectors, and the client's requests
// reproducing them byte for byte.
#include <gtest/gtest.h>

#include "providers/cos/cos_client.h"
#include "providers/cos/cos_signer.h"
#include "util/crypto.h"

namespace tidemark::providers::cos {
namespace {

constexpr const char* kSecretId = "QmFpKEO7QEwwMZWbP8AgLIDm";
constexpr const char* kSecretKey = "AKVUGvcML95dyGXKIhTIzJT1z4AYbK13RQ";
// Start and end of the key's validity in Unix seconds, 80000 s apart.
constexpr const char* kKeyTime = "1480932292;1481012292";
constexpr const char* kHost = "testbucket-125000000.cos.ap-guangzhou.myqcloud.com";

TEST(CosSigner, ProviderVectors) {
  // The misspelt "x-cos-stroage-class" is part of the vector: header names go into the signed text
  // as given, so correcting it would change both hashes. The path is signed unescaped, with its
  // space.
  struct Case {
    const char* name;
    CosSignRequest req;
    const char* httpString;
    const char* httpStringSha1;
    const char* authorization;
  } cases[] = {
      {"COS-1",
       {"PUT", "/testfile2", {},
        {{"Host", kHost}, {"x-cos-content-sha1", "db8ac1c259eb89d4a131b253bacfca5f319d54f2"}, {"x-cos-stroage-class", "nearline"}},
        kKeyTime},
       "put\n/testfile2\n\nhost=testbucket-125000000.cos.ap-guangzhou.myqcloud.com&x-cos-content-sha1="
       "db8ac1c259eb89d4a131b253bacfca5f319d54f2&x-cos-stroage-class=nearline\n",
       "113b22e92b74237531fafbfc8bb9e67be55645c7",
       "q-sign-algorithm=sha1&q-ak=QmFpKEO7QEwwMZWbP8AgLIDm&q-sign-time=1480932292;1481012292&q-key-time=1480932292;"
       "1481012292&q-header-list=host;x-cos-content-sha1;x-cos-stroage-class&q-url-param-list=&q-signature="
       "ce4ac0ecbcdb30538b3fee0a97cc6389694ce53a"},
      {"COS-2",
       {"GET", "/dir/a b.txt", {{"acl", ""}}, {{"Host", kHost}}, kKeyTime},
       "get\n/dir/a b.txt\nacl=\nhost=testbucket-125000000.cos.ap-guangzhou.myqcloud.com\n",
       "0f30f4c4676f8e536d34273338f8ce0cd277bedb",
       "q-sign-algorithm=sha1&q-ak=QmFpKEO7QEwwMZWbP8AgLIDm&q-sign-time=1480932292;1481012292&q-key-time=1480932292;"
       "1481012292&q-header-list=host&q-url-param-list=acl&q-signature=d1b46f60e4492e26e74b94fff7eefdc6a5dcb51e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CosSignature sig = SignCos(c.req, kSecretId, kSecretKey);
    // The same for both cases, because the signing key depends on the secret key and the key time,
    // not on the request.
    EXPECT_EQ(sig.signKey, "9591a2596f3becc99e47ab395bbd54a15c1330f8");
    EXPECT_EQ(sig.httpString, c.httpString);
    // Checked apart from the authorization, so a failure shows whether the text to be signed or
    // the signing after it went wrong.
    EXPECT_EQ(util::HexEncode(util::Sha1(sig.httpString)), c.httpStringSha1);
    EXPECT_EQ(sig.authorization, c.authorization);
  }
}

TEST(CosSigner, OnlySignableHeadersAndEncodedValues) {
  // Host and Range get signed, User-Agent is left out. Parameter names are put in lower case and
  // values are escaped: "a b" becomes "a%20b" and "bytes=0-9" becomes "bytes%3D0-9".
  CosSignRequest req{"GET", "/k", {{"X-Foo", "a b"}}, {{"Host", "h"}, {"Range", "bytes=0-9"}, {"User-Agent", "x"}}, "1;2"};
  CosSignature sig = SignCos(req, "id", "key");
  EXPECT_EQ(sig.headerList, "host;range");
  EXPECT_EQ(sig.urlParamList, "x-foo");
  EXPECT_EQ(sig.httpString, "get\n/k\nx-foo=a%20b\nhost=h&range=bytes%3D0-9\n");
}

// Matches the name with its exact case and returns "" when it is missing, so callers compare with
// a text that isn't empty.
std::string header(const net::HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

TEST(CosSigner, ClientRequestReproducesTheComputedVector) {
  CosClientConfig cfg;
  cfg.secretId = kSecretId;
  cfg.secretKey = kSecretKey;
  cfg.baseURL = kHost;
  // The fixed clock and the lifetime of 80000 s together give exactly kKeyTime, without which the
  // computed signature could not match the vector.
  cfg.now = [] { return int64_t{1480932292}; };
  cfg.signLifetime = 1481012292 - 1480932292;
  auto client = CosClient::New(cfg);
  ASSERT_TRUE(client.ok());
  auto req = (*client)->BuildRequest("GET", "dir/a b.txt", {{"acl", ""}}, {});
  // A base URL without a scheme gets https. The parameter without a value is written "acl" in the
  // URL, although the signed text has "acl=".
  EXPECT_EQ(req.url, "https://testbucket-125000000.cos.ap-guangzhou.myqcloud.com/dir/a%20b.txt?acl");
  EXPECT_EQ(header(req, "Host"), kHost);
  EXPECT_EQ(header(req, "Authorization"),
            "q-sign-algorithm=sha1&q-ak=QmFpKEO7QEwwMZWbP8AgLIDm&q-sign-time=1480932292;1481012292&q-key-time=1480932292;"
            "1481012292&q-header-list=host&q-url-param-list=acl&q-signature=d1b46f60e4492e26e74b94fff7eefdc6a5dcb51e");
  // The endpoint's scheme and port are kept; the key's "+" is escaped in the URL, signed raw.
  cfg.baseURL = "http://127.0.0.1:9000";
  auto local = CosClient::New(cfg);
  ASSERT_TRUE(local.ok());
  auto get = (*local)->BuildRequest("GET", "x+y.txt", {}, {{"Range", "bytes=0-0"}});
  EXPECT_EQ(get.url, "http://127.0.0.1:9000/x%2By.txt");
  EXPECT_EQ(header(get, "Host"), "127.0.0.1:9000");
  // Built by hand with the raw "+" and the port in Host. Signing the escaped "/x%2By.txt" or the
  // bare address would give another signature.
  CosSignRequest sreq{"GET", "/x+y.txt", {}, {{"Host", "127.0.0.1:9000"}, {"Range", "bytes=0-0"}}, kKeyTime};
  EXPECT_EQ(header(get, "Authorization"), SignCos(sreq, kSecretId, kSecretKey).authorization);
  // A base URL with a scheme other than http or https, such as ftp, must be refused when the
  // client is made, before a request is built.
  EXPECT_FALSE(CosClient::New({kSecretId, kSecretKey, "ftp://x", nullptr, nullptr, 60}).ok());
}

}  // namespace
}  // namespace tidemark::providers::cos
