// Feeds arbitrary header values to the rules a source reads from its HEAD reply: the restore
// status (x-amz-restore / x-kss-restore), the Content-Md5 normalisation and the KS3 region of
// an endpoint. Each gives an answer for every input, and the answers keep their promises: a
// restored copy stays readable for every earlier moment, an in-progress restore does not depend
// on the time, and a normalised Content-Md5 is empty or the base64 of 16 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "sources/source_rules.h"
#include "util/crypto.h"

namespace {

using namespace tidemark;
using sources::RestoreState;

void Check(bool cond) {
  if (!cond) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Ascending moments; once a copy is no longer readable it never becomes readable again.
  constexpr int64_t kMoments[] = {std::numeric_limits<int64_t>::min(), -1, 0, 1700000000, 4102444800,
                                  std::numeric_limits<int64_t>::max()};
  const RestoreState first = sources::ParseRestoreStatus(in, kMoments[0]);
  bool expired = false;
  for (int64_t now : kMoments) {
    const RestoreState s = sources::ParseRestoreStatus(in, now);
    if (first == RestoreState::InProgress || s == RestoreState::InProgress) Check(s == first);
    if (s == RestoreState::Readable) Check(!expired);
    if (first == RestoreState::Readable && s == RestoreState::NoReadableCopy) expired = true;
  }

  const std::string md5 = sources::NormalizeContentMD5(in);
  if (!md5.empty()) {
    auto raw = util::Base64Decode(md5);
    Check(raw.ok() && raw->size() == 16);
  }

  (void)sources::ks3EndpointToRegion(in);
  return 0;
}
