#pragma once
// What a source states about the bytes of a whole object, for the worker's content proof.
// Thread safety: plain values and pure functions.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tidemark::providers {
struct ObjectHead;
}
namespace tidemark::kvo::vex {
struct ObjectMeta;
}

namespace tidemark::sources {

// The user-metadata name (sent as "x-kvo-meta-tidemark-crc64nvme") under which a worker records
// the decimal CRC-64/NVME of every object it writes to the store.
inline constexpr const char* kCrc64MetaName = "tidemark-crc64nvme";

struct ContentClaims {
  // Base64 MD5 of the whole object and where it came from ("ETag", "Content-MD5").
  std::string md5Base64;
  std::string md5Origin;
  // CRC-64/XZ of the whole object (the providers' "crc64ecma") and the header that gave it.
  std::optional<uint64_t> crc64xz;
  std::string crc64Origin;
  // CRC-64/NVME of the whole object (a worker's record on a VEX object) and where it came from.
  std::optional<uint64_t> crc64nvme;
  std::string crc64nvmeOrigin;
  // The Qiniu ETag of the whole object (Kodo's stat "hash"), only in a form the bytes alone
  // determine (providers/kodo/qetag.h), and where it came from.
  std::string qetag;
  std::string qetagOrigin;

  bool empty() const { return md5Base64.empty() && !crc64xz && !crc64nvme && qetag.empty(); }
};

// From a provider head: a Content-MD5 of 16 bytes (base64 or hex); else an entity tag that is
// an MD5 (32 hex digits: a single-part upload) unless the object is encrypted with a managed or
// customer key, whose tags are no digest of the bytes; and a decimal "hash-crc64ecma".
ContentClaims ClaimsFromHead(const providers::ObjectHead& head);

// The same from a head read as plain headers under `prefix` ("x-cos-", "x-oss-"): Content-MD5,
// PREFIXhash-crc64ecma, PREFIXserver-side-encryption, and the entity tag only for an object
// written in one piece (PREFIXobject-type absent or "Normal"): an appended object's tag is no
// digest of its bytes. `header` answers a header's value, empty when absent.
ContentClaims ClaimsFromHeaders(const std::function<std::string(std::string_view)>& header, const std::string& prefix);

// From a VEX object's head: its Content-MD5, else an entity tag that is an MD5 (an object put
// whole: not appended, not assembled from parts), and the CRC-64/NVME a worker recorded under
// kCrc64MetaName when it wrote the object.
ContentClaims ClaimsFromVexMeta(const kvo::vex::ObjectMeta& meta);

// A quoted or bare entity tag of 32 hex digits as base64 MD5; empty for any other tag.
std::string Md5FromETag(const std::string& etag);

}  // namespace tidemark::sources
