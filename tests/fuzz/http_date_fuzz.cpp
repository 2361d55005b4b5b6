// Feeds arbitrary text to the time parsers that read dates off the wire (Last-Modified, the
// restore expiry, ISO 8601 stamps): each returns a time or an error, and a time it returns
// prints back to a text that parses to the same time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/http_date.h"
#include "util/time_format.h"

namespace {

using namespace tidemark;

void Check(bool cond) {
  if (!cond) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  auto gmt = util::parseGMTToUnix(in);
  if (gmt.ok()) {
    auto again = util::parseGMTToUnix(util::FormatGMT(*gmt));
    Check(again.ok() && *again == *gmt);
  } else {
    Check(!gmt.error().text.empty());
  }

  auto rfc = util::ParseRFC1123(in);
  if (rfc.ok()) {
    auto again = util::ParseRFC1123(util::FormatRFC1123(*rfc));
    Check(again.ok() && *again == *rfc);
  }

  auto iso = util::ParseISO8601(in);
  if (iso.ok()) {
    auto again = util::ParseISO8601(util::FormatISO8601(*iso));
    Check(again.ok() && *again == *iso);
  }
  return 0;
}
