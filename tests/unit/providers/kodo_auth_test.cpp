// Qiniu Kodo signing: the providers.md vectors for download tokens, private URLs, entry
// encoding and both management token forms, and the stat request as sent.
#include <gtest/gtest.h>

#include "providers/kodo/kodo_auth.h"
#include "providers/kodo/kodo_client.h"

namespace tidemark::providers::kodo {
namespace {

TEST(KodoAuth, ProviderVectors) {
  // QN-1
  EXPECT_EQ(Token("MY_ACCESS_KEY", "MY_SECRET_KEY", "http://78re52.com1.z0.glb.clouddn.com/resource/flower.jpg?e=1451491200"),
            "MY_ACCESS_KEY:438dd8pXocjYuF-6dTcKMtETB2g=");
  EXPECT_EQ(PrivateDownloadURL("MY_ACCESS_KEY", "MY_SECRET_KEY", "http://78re52.com1.z0.glb.clouddn.com", "resource/flower.jpg",
                               1451491200),
            "http://78re52.com1.z0.glb.clouddn.com/resource/flower.jpg?e=1451491200&token=MY_ACCESS_KEY:438dd8pXocjYuF-6dTcKMtETB2g=");
  // QN-2
  EXPECT_EQ(Token("ak", "sk", "hello"), "ak:NDN8cM0rwosxhHJ6QAcI7ialr0g=");
  EXPECT_EQ(Token("ak", "sk", "world"), "ak:wZ-sw41ayh3PFDmQA-D3o7eBJIY=");
  // QN-3
  const std::string entry = EncodedEntryURI("demo", "2013-02-09-07-39-20.jpg");
  EXPECT_EQ(entry, "ZGVtbzoyMDEzLTAyLTA5LTA3LTM5LTIwLmpwZw==");
  EXPECT_EQ(QBoxAuthorization("ak", "sk", "/stat/" + entry, "", ""), "QBox ak:HTubdIZpyGFS_ssCZSXb5ePB-gE=");
  QiniuRequest q{"GET", "/stat/" + entry, "rs.qiniuapi.com", "application/x-www-form-urlencoded", {}, ""};
  EXPECT_EQ(QiniuStringToSign(q),
            "GET /stat/ZGVtbzoyMDEzLTAyLTA5LTA3LTM5LTIwLmpwZw==\nHost: rs.qiniuapi.com\n"
            "Content-Type: application/x-www-form-urlencoded\n\n");
  EXPECT_EQ(QiniuAuthorization("ak", "sk", q), "Qiniu ak:IxFsWo0BbXTZmwwJNAVFK2zfbVI=");
  q.headers = {{"x-qiniu-date", "20240101T000000Z"}, {"X-Qiniu-", "ignored"}, {"Accept", "ignored"}};
  EXPECT_EQ(QiniuAuthorization("ak", "sk", q), "Qiniu ak:0v_fvecgI8uzLx81JCk3QY27980=");
  // QN-4
  EXPECT_EQ(PrivateDownloadURL("MY_ACCESS_KEY", "MY_SECRET_KEY", "https://dl.example.com", "dir/a b.jpg", 1700000000),
            "https://dl.example.com/dir/a%20b.jpg?e=1700000000&token=MY_ACCESS_KEY:5h4o5I5YMS8lR1Rs0CFZSBQ2D8g=");
}

TEST(KodoAuth, KeysAndDomains) {
  struct Case {
    const char* domain;
    const char* key;
    const char* url;
  } cases[] = {
      {"http://d.example.com///", "a.txt", "http://d.example.com/a.txt"},
      {"http://d.example.com", "x+(y)~z", "http://d.example.com/x+(y)~z"},
      {"http://d.example.com", "100%25 é?", "http://d.example.com/100%25%20%C3%A9%3F"},
  };
  for (const auto& c : cases) EXPECT_EQ(PublicURL(c.domain, c.key), c.url) << c.key;
}

TEST(KodoAuth, StatRequestAsSent) {
  auto m = BucketManager::New({"ak", "sk", "", nullptr, [] { return int64_t{1704067200}; }});
  ASSERT_TRUE(m.ok());
  auto req = (*m)->BuildStatRequest("demo", "2013-02-09-07-39-20.jpg");
  EXPECT_EQ(req.url, "http://rs.qbox.me/stat/ZGVtbzoyMDEzLTAyLTA5LTA3LTM5LTIwLmpwZw==");
  std::string auth;
  for (const auto& [k, v] : req.headers) {
    if (k == "Authorization") auth = v;
  }
  QiniuRequest q{"GET", "/stat/ZGVtbzoyMDEzLTAyLTA5LTA3LTM5LTIwLmpwZw==", "rs.qbox.me", "application/x-www-form-urlencoded",
                 {{"X-Qiniu-Date", "20240101T000000Z"}}, ""};
  EXPECT_EQ(auth, QiniuAuthorization("ak", "sk", q));
}

}  // namespace
}  // namespace tidemark::providers::kodo
