#pragma once
// Qiniu Kodo signing: the private download URL (deadline and download token) and the two
// management token forms ("QBox" and "Qiniu"); pure functions of what will be sent.
// Thread safety: pure functions.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidemark::providers::kodo {

// url-safe base64 of HMAC-SHA1(sk, data), padding kept.
std::string Sign(std::string_view secretKey, std::string_view data);
// "AK:sign(data)".
std::string Token(std::string_view accessKey, std::string_view secretKey, std::string_view data);
// RFC 4648 section 5 alphabet, padding kept.
std::string UrlSafeBase64(std::string_view bytes);

// The key as the download URL's path: UTF-8 percent-escapes, "/", "+", "(", ")" and "~" kept
// literal (the Kodo clients' own form), and every "%" escaped, so that the path decodes to
// exactly the key.
std::string EscapeKey(std::string_view key);
// Domain without trailing "/" + "/" + escaped key.
std::string PublicURL(std::string_view domain, std::string_view key);
// The public URL with "e=DEADLINE" and, last, "token=AK:SIGN" over the URL up to the deadline.
std::string PrivateDownloadURL(std::string_view accessKey, std::string_view secretKey, std::string_view domain,
                               std::string_view key, int64_t deadline);

// The entry of bucket:key in url-safe base64.
std::string EncodedEntryURI(std::string_view bucket, std::string_view key);

// "QBox AK:SIGN" over "PATH[?QUERY]\n" (+ body for form bodies).
std::string QBoxAuthorization(std::string_view accessKey, std::string_view secretKey, std::string_view pathAndQuery,
                              std::string_view contentType, std::string_view body);

struct QiniuRequest {
  std::string method;
  std::string pathAndQuery;  // "/stat/..." with "?query" when there is one
  std::string host;          // as in the Host header (port included when not the default)
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;  // X-Qiniu-* ones are signed
  std::string body;
};
std::string QiniuStringToSign(const QiniuRequest& req);
// "Qiniu AK:SIGN".
std::string QiniuAuthorization(std::string_view accessKey, std::string_view secretKey, const QiniuRequest& req);

}  // namespace tidemark::providers::kodo
