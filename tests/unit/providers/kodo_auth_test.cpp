// Qiniu Kodo signing: the providers.md vectors for download tokens, private URLs, entry
// encoding and both management token forms, and the stat request as sent.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "providers/kodo/kodo_auth.h"
#include "providers/kodo/kodo_client.h"

namespace tidemark::providers::kodo {
namespace {

// Checks Kodo signing from a bare token up to a built request. Token signs a plain string,
// PrivateDownloadURL applies it to a URL with an expiry, and the QBox and Qiniu forms sign a
// management request whose path holds the encoded entry. The later tests pin how object keys are
// escaped in download URLs, using a decoder written here as an independent check, and that
// BucketManager sends the signature QiniuAuthorization gives for the same request.
TEST(KodoAuth, ProviderVectors) {
  // QN-1
  EXPECT_EQ(Token("MY_ACCESS_KEY", "MY_SECRET_KEY", "http://78re52.com1.z0.glb.clouddn.com/resource/flower.jpg?e=1451491200"),
            "MY_ACCESS_KEY:434yl5tRvgiVvU-3jOdJNbOUN2o=");
  // The token is the one computed just above over the URL ending in ?e=1451491200, so the expiry
  // must be appended before signing and the token after it.
  EXPECT_EQ(PrivateDownloadURL("MY_ACCESS_KEY", "MY_SECRET_KEY", "http://78re52.com1.z0.glb.clouddn.com", "resource/flower.jpg",
                               1451491200),
            "http://78re52.com1.z0.glb.clouddn.com/resource/flower.jpg?e=1451491200&token=MY_ACCESS_KEY:434yl5tRvgiVvU-3jOdJNbOUN2o=");
  // QN-2
  EXPECT_EQ(Token("ak", "sk", "hello"), "ak:NDN8cM0rwosxhHJ6QAcI7ialr0g=");
  EXPECT_EQ(Token("ak", "sk", "world"), "ak:wZ-sw41ayh3PFDmQA-D3o7eBJIY=");
  // QN-3
  const std::string entry = EncodedEntryURI("demo", "2013-02-09-07-39-20.jpg");
  // The entry is "demo:" plus the key in url-safe base64. Those 28 bytes leave one over after nine
  // groups of three, hence the "==", which is kept.
  EXPECT_EQ(entry, "ZGVtbzoyMDEzLTAyLTA5LTA3LTM5LTIwLmpwZw==");
  EXPECT_EQ(QBoxAuthorization("ak", "sk", "/stat/" + entry, "", ""), "QBox ak:HTubdIZpyGFS_ssCZSXb5ePB-gE=");
  QiniuRequest q{"GET", "/stat/" + entry, "rs.qiniuapi.com", "application/x-www-form-urlencoded", {}, ""};
  EXPECT_EQ(QiniuStringToSign(q),
            "GET /stat/ZGVtbzoyMDEzLTAyLTA5LTA3LTM5LTIwLmpwZw==\nHost: rs.qiniuapi.com\n"
            "Content-Type: application/x-www-form-urlencoded\n\n");
  EXPECT_EQ(QiniuAuthorization("ak", "sk", q), "Qiniu ak:IxFsWo0BbXTZmwwJNAVFK2zfbVI=");
  // The signature changes from the one above because x-qiniu-date now takes part, even in lower
  // case. The bare prefix and Accept carry values marking them as left out.
  q.headers = {{"x-qiniu-date", "20240101T000000Z"}, {"X-Qiniu-", "ignored"}, {"Accept", "ignored"}};
  EXPECT_EQ(QiniuAuthorization("ak", "sk", q), "Qiniu ak:0v_fvecgI8uzLx81JCk3QY27980=");
  // QN-4
  EXPECT_EQ(PrivateDownloadURL("MY_ACCESS_KEY", "MY_SECRET_KEY", "https://dl.example.com", "dir/a b.jpg", 1700000000),
            "https://dl.example.com/dir/a%20b.jpg?e=1700000000&token=MY_ACCESS_KEY:5h9t0X4UOC0bC4Vb4WRDVNY7Q9f=");
}

// Trailing slashes of the domain collapse into one separator, and + ( ) ~ stay as they are. A key
// is taken as literal text, never as already escaped: the % of a%20b.txt becomes %25, giving
// a%2520b.txt.
TEST(KodoAuth, KeysAndDomains) {
  struct Case {
    const char* domain;
    const char* key;
    const char* url;
  } cases[] = {
      {"http://d.example.com///", "a.txt", "http://d.example.com/a.txt"},
      {"http://d.example.com", "x+(y)~z", "http://d.example.com/x+(y)~z"},
      {"http://d.example.com", "100%25 é?", "http://d.example.com/100%2525%20%C3%A9%3F"},
      {"http://d.example.com", "a%20b.txt", "http://d.example.com/a%2520b.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(PublicURL(c.domain, c.key), c.url) << c.key;
}

// The service decodes the path to find the key: whatever the key holds, the path must decode to
// exactly that key, or the download fetches another object than the one whose size was read.
TEST(KodoAuth, EveryKeyDecodesBackFromItsPath) {
  // Decodes in a single pass: a%2520b gives a%20b, since the 20 after the decoded % is not looked
  // at again. A % without two hex digits is copied as is, and + stays +.
  auto decode = [](std::string_view path) {
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
      if (path[i] == '%' && i + 2 < path.size() && std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(path.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += path[i];
      }
    }
    return out;
  };
  for (const char* key : {"a.txt", "dir/sub/file.bin", "my key with spaces.txt", "x+y=z&w.txt", "a%20b.txt",
                          "per%cent.txt", "%41%4a", "100%", "tilde~star*bang!quote'paren().txt", "unicode-数据-é.txt",
                          "q?mark#hash.txt", "//double//slash", "trailing/"}) {
    const std::string url = PublicURL("http://d.example.com", key);
    const std::string prefix = "http://d.example.com/";
    // rfind with position 0 tests only the start of the string. It has to be an ASSERT because the
    // substr below relies on the prefix being there.
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << key;
    const std::string path = url.substr(prefix.size());
    // A raw ? or # would end the path early, so the rest of the key would be read as query or
    // fragment.
    EXPECT_EQ(path.find_first_of("?# "), std::string::npos) << key;
    EXPECT_EQ(decode(path), key) << path;
  }
}

TEST(KodoAuth, StatRequestAsSent) {
  // The clock's 1704067200 is 2024-01-01 00:00:00 UTC, which is the X-Qiniu-Date value
  // 20240101T000000Z expected below.
  auto m = BucketManager::New({"ak", "sk", "", nullptr, [] { return int64_t{1704067200}; }});
  ASSERT_TRUE(m.ok());
  auto req = (*m)->BuildStatRequest("demo", "2013-02-09-07-39-20.jpg");
  EXPECT_EQ(req.url, "http://rs.qbox.me/stat/ZGVtbzoyMDEzLTAyLTA5LTA3LTM5LTIwLmpwZw==");
  std::string auth;
  for (const auto& [k, v] : req.headers) {
    if (k == "Authorization") auth = v;
  }
  // Host and path must be those of the URL above, "==" included, since both are part of the signed
  // text.
  QiniuRequest q{"GET", "/stat/ZGVtbzoyMDEzLTAyLTA5LTA3LTM5LTIwLmpwZw==", "rs.qbox.me", "application/x-www-form-urlencoded",
                 {{"X-Qiniu-Date", "20240101T000000Z"}}, ""};
  EXPECT_EQ(auth, QiniuAuthorization("ak", "sk", q));
}

}  // namespace
}  // namespace tidemark::providers::kodo
