/*
 * Collects the checksums a source states for a whole object, so that its bytes can be checked
 * later. Plain headers are first turned into an ObjectHead and then follow the same path as a
 * provider head, while store metadata has its own path. In both, a usable Content-MD5 wins over
 * the ETag, and a value that cannot be used leaves its claim empty instead of failing.
 */
#include "sources/content_claims.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <map>

#include "kvo/vex_model.h"
#include "providers/common/wire.h"
#include "sources/source_rules.h"
#include "util/crc64.h"

namespace tidemark::sources {

std::string Md5FromETag(const std::string& etag) {
  std::string t = etag;
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  // A multipart tag such as 32 hex digits plus "-2" has 34 characters and is refused here.
  if (t.size() != 32) return "";
  return NormalizeContentMD5(t);
}

ContentClaims ClaimsFromHead(const providers::ObjectHead& head) {
  ContentClaims c;
  if (head.ContentMD5) {
    c.md5Base64 = NormalizeContentMD5(*head.ContentMD5);
    if (!c.md5Base64.empty()) c.md5Origin = "Content-MD5";
  }
  const bool plainTag = head.ServerSideEncryption.empty() || head.ServerSideEncryption == "AES256";
  if (c.md5Base64.empty() && head.ETag && plainTag) {
    c.md5Base64 = Md5FromETag(*head.ETag);
    if (!c.md5Base64.empty()) c.md5Origin = "ETag";
  }
  // Parsed into a local first: 0 is a possible CRC, so a bad text must leave the claim unset.
  uint64_t crc = 0;
  if (head.HashCrc64ecma && util::ParseCrc64Text(*head.HashCrc64ecma, &crc)) {
    c.crc64xz = crc;
    c.crc64Origin = "hash-crc64ecma";
  }
  return c;
}

ContentClaims ClaimsFromHeaders(const std::function<std::string(std::string_view)>& header, const std::string& prefix) {
  providers::ObjectHead h;
  if (auto v = header("Content-Md5"); !v.empty()) h.ContentMD5 = v;
  if (auto v = header(prefix + "hash-crc64ecma"); !v.empty()) h.HashCrc64ecma = v;
  h.ServerSideEncryption = header(prefix + "server-side-encryption");
  std::string type = header(prefix + "object-type");
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // For other types the ETag is not even copied, so ClaimsFromHead cannot take it for an MD5.
  if (type.empty() || type == "normal") {
    if (auto v = header("ETag"); !v.empty()) h.ETag = v;
  }
  return ClaimsFromHead(h);
}

namespace {
// The CRC-64/NVME recorded under kCrc64MetaName in user metadata (names in any case), if any.
std::optional<uint64_t> RecordedCrc64(const std::map<std::string, std::string>& userMeta) {
  const size_t len = std::strlen(kCrc64MetaName);
  for (const auto& [k, v] : userMeta) {
    if (k.size() != len || strncasecmp(k.c_str(), kCrc64MetaName, len) != 0) continue;
    uint64_t crc = 0;
    // An unparsable value does not end the search, since the map may hold the name again in other
    // casing.
    if (util::ParseCrc64Text(v, &crc)) return crc;
  }
  return std::nullopt;
}
}  // namespace

ContentClaims ClaimsFromVexMeta(const kvo::vex::ObjectMeta& meta) {
  ContentClaims c;
  c.md5Base64 = NormalizeContentMD5(meta.ContentMD5);
  if (!c.md5Base64.empty()) {
    c.md5Origin = "Content-MD5";
  } else if (meta.ObjectType.empty() || strcasecmp(meta.ObjectType.c_str(), "Normal") == 0) {
    c.md5Base64 = Md5FromETag(meta.ETag);
    if (!c.md5Base64.empty()) c.md5Origin = "ETag";
  }
  if (auto crc = RecordedCrc64(meta.UserMeta)) {
    // Kept apart from crc64xz: the two use different polynomials and cannot be compared.
    c.crc64nvme = *crc;
    c.crc64nvmeOrigin = std::string("x-kvo-meta-") + kCrc64MetaName;
  }
  return c;
}

}  // namespace tidemark::sources
