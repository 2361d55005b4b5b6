/*
 * Checks what a copy may take over from its source object: user metadata, and the checksums its
 * headers claim. Metadata entries must pass a name and a value check and reach the put arguments,
 * in lower case, only while a process-wide setting is on. The claim tests feed a parsed head, raw
 * headers and a stored object's metadata into ContentClaims, which keeps an MD5 in Base64 together
 * with the field it came from, and CRC values where present. An ETag counts as an MD5 only where
 * nothing marks it as something else, such as a part count, an appended object or encryption.
 */
#include "sources/user_meta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include "kvo/vex_model.h"
#include "sources/content_claims.h"
#include "providers/common/wire.h"
#include "sources/data_source.h"

namespace tidemark::sources {
namespace {

// Blanks and tabs are allowed inside a value but not a blank at its start, and a value may be
// empty where a name may not. A line break has to be refused because it would end the header and
// start another.
TEST(UserMeta, HeaderTextRules) {
  struct Case {
    std::string name, value;
    bool ok;
  } cases[] = {
      {"color", "blue", true},          {"x_y.z-1", "a b\tc", true},  {"", "v", false},
      {"has space", "v", false},        {"colon:", "v", false},       {"n\xc3\xa9", "v", false},
      {"name", "line\r\nInjected: 1", false}, {"name", "caf\xc3\xa9", false}, {"name", " padded", false},
      {"name", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidMetaName(c.name) && ValidMetaValue(c.value), c.ok) << c.name << "=" << c.value;
  }
}

TEST(UserMeta, CarriedLowerCasedOnlyWhenSwitchedOn) {
  // One good entry, one with a bad name and one with a bad value: a bad entry is dropped by itself
  // and does not stop the others.
  const std::map<std::string, std::string> meta = {{"Color", "blue"}, {"bad name", "x"}, {"evil", "a\r\nb"}};
  SourceSettings settings = CurrentSourceSettings();
  for (bool on : {false, true}) {
    settings.CopyUserMeta = on;
    // The setting is shared by the whole process, so CarryUserMeta sees it without being handed
    // it.
    SetSourceSettings(settings);
    kvo::vex::PutObjectArgs args;
    CarryUserMeta(meta, args, "dir/object", 1);
    if (on) {
      EXPECT_EQ(args.UserMeta, (std::map<std::string, std::string>{{"color", "blue"}}));
    } else {
      EXPECT_TRUE(args.UserMeta.empty());
    }
  }
  // Leaves the switch off for tests that run later in the same process.
  settings.CopyUserMeta = false;
  SetSourceSettings(settings);
}

TEST(ContentClaims, FromHead) {
  struct Case {
    const char* name;
    std::optional<std::string> etag, contentMd5, crc;
    std::string sse;
    // Names the field the MD5 was taken from; empty means that no MD5 may be claimed.
    std::string md5Origin;
    bool hasCrc;
  } cases[] = {
      {"single-part etag", "\"900150983cd24fb0d6963f7d28e17f72\"", {}, {}, "", "ETag", false},
      {"multipart etag", "\"900150983cd24fb0d6963f7d28e17f72-3\"", {}, {}, "", "", false},
      {"kms etag", "\"900150983cd24fb0d6963f7d28e17f72\"", {}, {}, "aws:kms", "", false},
      {"customer-key etag", "\"900150983cd24fb0d6963f7d28e17f72\"", {}, {}, "customer", "", false},
      {"content-md5 wins", "\"00000000000000000000000000000000\"", "kAFQmDzST7DWlj99KOF/cg==", {}, "", "Content-MD5", false},
      {"crc64", {}, {}, "11051210869376104954", "", "", true},
      {"bad crc64", {}, {}, "12x", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    providers::ObjectHead h;
    h.ETag = c.etag;
    h.ContentMD5 = c.contentMd5;
    h.HashCrc64ecma = c.crc;
    h.ServerSideEncryption = c.sse;
    ContentClaims cl = ClaimsFromHead(h);
    EXPECT_EQ(cl.md5Origin, c.md5Origin);
    if (!c.md5Origin.empty()) {
      // The hex digits of the ETag are turned into bytes and then Base64: 90 01 50 becomes "kAFQ".
      // In the "content-md5 wins" row the all-zero ETag would give another text, which shows which
      // field was used.
      EXPECT_EQ(cl.md5Base64, "kAFQmDzST7DWlj99KOF/cg==");
    }
    EXPECT_EQ(cl.crc64xz.has_value(), c.hasCrc);
    if (c.hasCrc) {
      // The header is decimal text for an unsigned number. This one is larger than 2^63 - 1, so it
      // would not fit a signed 64-bit integer.
      EXPECT_EQ(*cl.crc64xz, 0x995DC9BBDF1939FAULL);
    }
  }
}

}  // namespace
TEST(ContentClaims, FromHeadersOfProvidersWithObjectTypes) {
  // "abc": MD5 900150983cd24fb0d6963f7d28e17f72; CRC-64/XZ 0x2CD8094A1A277627.
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    std::string md5Origin;
    bool hasCrc;
  } cases[] = {
      {"normal object: its tag is the MD5", {{"ETag", "\"900150983cd24fb0d6963f7d28e17f72\""}, {"x-oss-object-type", "Normal"}}, "ETag", false},
      {"no object type: tag used", {{"ETag", "\"900150983cd24fb0d6963f7d28e17f72\""}}, "ETag", false},
      {"appended object: tag is no digest", {{"ETag", "\"900150983cd24fb0d6963f7d28e17f72\""}, {"x-oss-object-type", "Appendable"}}, "", false},
      {"multipart object", {{"ETag", "\"900150983CD24FB0D6963F7D28E17F72-2\""}, {"x-oss-object-type", "Multipart"}}, "", false},
      {"kms encrypted", {{"ETag", "\"900150983cd24fb0d6963f7d28e17f72\""}, {"x-oss-server-side-encryption", "KMS"}}, "", false},
      {"content-md5 and crc", {{"Content-Md5", "kAFQmDzST7DWlj99KOF/cg=="}, {"x-oss-hash-crc64ecma", "3231342946509354535"}}, "Content-MD5", true},
      {"other provider's prefix ignored", {{"x-cos-hash-crc64ecma", "3231342946509354535"}}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stands in for a response's header lookup: names match in any case, and a missing header
    // comes back as an empty string. The sizes are compared first because std::equal would
    // otherwise read past the end of a shorter name.
    auto header = [&](std::string_view n) {
      for (const auto& [k, v] : c.headers) {
        if (k.size() == n.size() && std::equal(k.begin(), k.end(), n.begin(), [](char a, char b) {
              // The casts are needed because std::tolower is undefined for negative values, which
              // a plain char may hold.
              return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
          return v;
        }
      }
      return std::string();
    };
    // The prefix selects the provider's own headers, so the CRC under "x-oss-" is read and the
    // same value under "x-cos-" is ignored.
    ContentClaims cl = ClaimsFromHeaders(header, "x-oss-");
    EXPECT_EQ(cl.md5Origin, c.md5Origin);
    if (!c.md5Origin.empty()) {
      EXPECT_EQ(cl.md5Base64, "kAFQmDzST7DWlj99KOF/cg==");
    }
    EXPECT_EQ(cl.crc64xz.has_value(), c.hasCrc);
    if (c.hasCrc) {
      EXPECT_EQ(*cl.crc64xz, 0x2CD8094A1A277627ULL);
    }
  }
}

TEST(ContentClaims, FromVexHeads) {
  // "abc": MD5 900150983cd24fb0d6963f7d28e17f72.
  struct Case {
    const char* name;
    std::string contentMd5, etag, objectType;
    // The CRC record is found whatever the case of its name, and its value must be a decimal
    // number that fits 64 bits: 18446744073709551615 is accepted, while one more, or "0x2a", gives
    // no claim at all.
    std::map<std::string, std::string> userMeta;
    std::string md5Origin;
    std::optional<uint64_t> crc;
  } cases[] = {
      {"put whole: the tag is the MD5", "", "\"900150983cd24fb0d6963f7d28e17f72\"", "", {}, "ETag", {}},
      {"normal object type", "", "900150983CD24FB0D6963F7D28E17F72", "Normal", {}, "ETag", {}},
      {"appended object: tag is no digest", "", "\"900150983cd24fb0d6963f7d28e17f72\"", "Appendable", {}, "", {}},
      {"assembled from parts", "", "\"900150983cd24fb0d6963f7d28e17f72-3\"", "", {}, "", {}},
      {"content-md5 wins", "kAFQmDzST7DWlj99KOF/cg==", "\"00000000000000000000000000000000\"", "", {}, "Content-MD5", {}},
      {"a worker's record", "", "", "", {{"Tidemark-Crc64nvme", "18446744073709551615"}}, "", 0xFFFFFFFFFFFFFFFFULL},
      {"record name in any case", "", "", "", {{"TIDEMARK-CRC64NVME", "42"}}, "", 42},
      {"record that is no number", "", "", "", {{"Tidemark-Crc64nvme", "0x2a"}}, "", {}},
      {"record past 64 bits", "", "", "", {{"Tidemark-Crc64nvme", "18446744073709551616"}}, "", {}},
      {"other metadata", "", "", "", {{"Tidemark-Crc64", "42"}, {"Owner", "x"}}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvo::vex::ObjectMeta m;
    m.ContentMD5 = c.contentMd5;
    m.ETag = c.etag;
    m.ObjectType = c.objectType;
    m.UserMeta = c.userMeta;
    ContentClaims cl = ClaimsFromVexMeta(m);
    EXPECT_EQ(cl.md5Origin, c.md5Origin);
    EXPECT_EQ(cl.md5Base64, c.md5Origin.empty() ? "" : "kAFQmDzST7DWlj99KOF/cg==");
    // Both sides are optional, so a row without a CRC requires the claim to be absent, not zero.
    EXPECT_EQ(cl.crc64nvme, c.crc);
    // The origin is the full header name in lower case, however the record's key was spelled.
    EXPECT_EQ(cl.crc64nvmeOrigin, c.crc ? "x-kvo-meta-tidemark-crc64nvme" : "");
    // This metadata supplies only the NVMe variant; a value claimed as the XZ one would be checked
    // against the wrong polynomial.
    EXPECT_FALSE(cl.crc64xz.has_value());
  }
}

}  // namespace tidemark::sources
