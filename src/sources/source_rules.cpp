#include "sources/source_rules.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "kvo/body_digester.h"
#include "sources/data_source.h"
#include "util/crypto.h"
#include "util/format.h"
#include "util/http_date.h"
#include "util/split.h"

namespace tidemark::sources {

RestoreState ParseRestoreStatus(std::string_view text, int64_t now) {
  const std::vector<std::string_view> pieces = util::Split(text, '"');
  if (pieces.size() == 5) {
    auto expiry = util::parseGMTToUnix(pieces[3]);
    return expiry.ok() && now < *expiry ? RestoreState::Readable : RestoreState::NoReadableCopy;
  }
  if (pieces.size() == 3 && pieces[1] == "true") return RestoreState::InProgress;
  return RestoreState::NoReadableCopy;
}

std::string NormalizeContentMD5(std::string_view header) {
  if (header.empty()) return "";
  if (auto raw = util::Base64Decode(header); raw.ok() && raw->size() == 16) return std::string(header);
  if (header.size() == 32 && header.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos) {
    std::string raw;
    for (size_t i = 0; i < 32; i += 2) raw += static_cast<char>(std::stoi(std::string(header.substr(i, 2)), nullptr, 16));
    return util::Base64Encode(raw);
  }
  return "";
}

std::string RangeHeader(const VexUploadInfo& info) { return util::Format("bytes=%d-%d", info.rangeStart, info.rangeEnd); }

namespace {

// Reads a body to its end when its length is expected to be `contentLength`: the bytes go into
// one buffer of exactly that length (a buffer grown chunk by chunk would hold up to twice the
// part while it is reallocated), and whatever follows is only counted. The returned size is
// what the body held. The bytes of the buffer go to `digest` chunk by chunk as they arrive.
Result<std::pair<std::string, int64_t>> readExpected(net::ReadCloser& body, int64_t contentLength,
                                                     kvo::BodyDigester& digest) {
  std::string buf(static_cast<size_t>(contentLength), '\0');
  size_t got = 0;
  // A socket read holds a few KiB: the digests take pieces of up to kChunk (still in cache),
  // large enough to be hashed in lanes beside the object's other parts.
  size_t digested = 0;
  while (got < buf.size()) {
    auto n = body.Read(buf.data() + got, std::min(buf.size() - got, kvo::BodyDigester::kChunk));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    got += *n;
    if (got - digested >= kvo::BodyDigester::kChunk) {
      digest.Update(buf.data() + digested, got - digested);
      digested = got;
    }
  }
  if (got > digested) digest.Update(buf.data() + digested, got - digested);
  int64_t size = static_cast<int64_t>(got);
  if (got == buf.size()) {
    char scratch[4096];
    for (;;) {
      auto n = body.Read(scratch, sizeof scratch);
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      size += static_cast<int64_t>(*n);
    }
  }
  buf.resize(got);
  return std::pair<std::string, int64_t>(std::move(buf), size);
}

}  // namespace

Result<kvo::Body> ReadBodyStream(net::ReadCloser& body, int64_t contentLength, int64_t readLimit,
                                 std::optional<int64_t> reportedLength) {
  struct Closer {
    net::ReadCloser& r;
    ~Closer() { (void)r.Close(); }
  } closer{body};
  if (readLimit < 0 && contentLength >= 0 && !reportedLength) {
    kvo::BodyDigester digest(SourceBodyDigests());
    auto read = readExpected(body, contentLength, digest);
    if (!read.ok()) return util::Errorf("init bodyStream error: %s", read.error().text);
    auto& [bytes, size] = *read;
    if (size != contentLength) {
      return util::Errorf("get body stream size: %d not match the actual content length: %d", size, contentLength);
    }
    return kvo::NewDigestedBody(std::make_shared<const std::string>(std::move(bytes)), digest);
  }
  auto b = kvo::NewBodyFromSizedReader(body, readLimit, SourceBodyDigests());
  if (!b.ok()) return util::Errorf("init bodyStream error: %s", b.error().text());
  if (reportedLength) {
    if (b->size != contentLength || *reportedLength != contentLength) {
      return util::Errorf("get body stream size: %d not match the actual content length: %d, or content_length: %d", b->size,
                          contentLength, *reportedLength);
    }
  } else if (b->size != contentLength) {
    return util::Errorf("get body stream size: %d not match the actual content length: %d", b->size, contentLength);
  }
  return std::move(*b);
}

std::string ks3EndpointToRegion(std::string_view endpoint) {
  static const std::unordered_map<std::string, std::string> kTable = {
      {"ks3-cn-beijing", "BEIJING"},
      {"ks3-cn-shanghai", "SHANGHAI"},
      {"ks3-cn-guangzhou", "GUANGZHOU"},
      {"ks3-cn-qingdao", "QINGDAO"},
      {"ks3-cn-hk-1", "HONGKONG"},
      {"ks3-rus", "RUSSIA"},
      {"ks3-sgp", "SINGAPORE"},
      {"ks3-jr-beijing", "JR_BEIJING"},
      {"ks3-jr-shanghai", "JR_SHANGHAI"},
      {"ks3-gov-beijing", "GOV_BEIJING"},
      {"ks3-cn-beijing-internal", "BEIJING"},
      {"ks3-cn-shanghai-internal", "SHANGHAI"},
      {"ks3-cn-guangzhou-internal", "GUANGZHOU"},
      {"ks3-cn-qingdao-internal", "QINGDAO"},
      {"ks3-cn-hk-1-internal", "HONGKONG"},
      {"ks3-rus-internal", "RUSSIA"},
      {"ks3-sgp-internal", "SINGAPORE"},
      {"ks3-jr-beijing-internal", "JR_BEIJING"},
      {"ks3-jr-shanghai-internal", "JR_SHANGHAI"},
      {"ks3-gov-beijing-internal", "GOV_BEIJING"},
  };
  std::string_view host = endpoint;
  // Split at "//": with exactly two pieces the second is the host part.
  size_t first = endpoint.find("//");
  if (first != std::string_view::npos && endpoint.find("//", first + 2) == std::string_view::npos) {
    host = endpoint.substr(first + 2);
  }
  std::string label(host.substr(0, host.find('.')));
  auto it = kTable.find(label);
  return it == kTable.end() ? "" : it->second;
}

}  // namespace tidemark::sources
