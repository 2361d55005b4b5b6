#include "util/uuid.h"

#include "util/crypto.h"

namespace tidemark::util {

std::string FormatUUIDv4(std::array<uint8_t, 16> b) {
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0x0f]);
  }
  return s;
}

Result<std::string> NewRandomUUID() {
  std::array<uint8_t, 16> b{};
  if (auto st = RandomBytes(b.data(), b.size()); !st) return st.error();
  return FormatUUIDv4(b);
}

}  // namespace tidemark::util
