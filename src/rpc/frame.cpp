/*
 * Converts between frames and bytes. A frame is a big-endian length, then version, kind, sequence
 * number, name length, name and body; the length does not count itself. ParseFrame is built for a
 * growing buffer: it returns 0 until a whole frame is present, then the number of bytes to skip.
 */
#include "rpc/frame.h"

#include "util/format.h"

namespace tidemark::rpc {

namespace {
void PutU32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint64_t GetBE(std::string_view s, size_t off, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(s[off + i]);
  return v;
}
}  // namespace

std::string EncodeFrame(uint8_t kind, uint64_t seq, std::string_view name, std::string_view body) {
  // Cut before len is computed, so both length fields agree with the bytes appended.
  if (name.size() > kMaxNameBytes) name = name.substr(0, kMaxNameBytes);
  size_t len = kFixedHeader + name.size() + body.size();
  std::string out;
  out.reserve(kLengthPrefix + len);
  PutU32(out, static_cast<uint32_t>(len));
  out.push_back(static_cast<char>(kFrameVersion));
  out.push_back(static_cast<char>(kind));
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((seq >> (8 * i)) & 0xff));
  out.push_back(static_cast<char>((name.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(name.size() & 0xff));
  out.append(name);
  out.append(body);
  return out;
}

Result<size_t> ParseFrame(std::string_view in, size_t max_len, Frame& out) {
  if (in.size() < kLengthPrefix) return size_t{0};
  uint64_t len = GetBE(in, 0, 4);
  // Tested before waiting for the rest, so an oversized announcement fails at once instead of
  // making the caller buffer it.
  if (len > max_len) return util::Errorf("rpc: frame of %d bytes exceeds the limit of %d", len, max_len);
  if (len < kFixedHeader) return util::Errorf("rpc: frame of %d bytes is shorter than its header", len);
  if (in.size() < kLengthPrefix + len) return size_t{0};
  std::string_view f = in.substr(kLengthPrefix, len);
  if (static_cast<uint8_t>(f[0]) != kFrameVersion) return util::Errorf("rpc: unsupported frame version %d", static_cast<int>(static_cast<uint8_t>(f[0])));
  uint8_t kind = static_cast<uint8_t>(f[1]);
  if (kind != kKindRequest && kind != kKindReply) return util::Errorf("rpc: unknown frame kind %d", static_cast<int>(kind));
  // Offsets within f: version 0, kind 1, sequence number 2 to 9, name length 10 to 11.
  uint64_t name_len = GetBE(f, 10, 2);
  if (kFixedHeader + name_len > len) return util::Errorf("rpc: frame name of %d bytes exceeds the frame", name_len);
  out.kind = kind;
  out.seq = GetBE(f, 2, 8);
  // Name and body are copied, so the caller may discard the input afterwards.
  out.name.assign(f.substr(kFixedHeader, name_len));
  out.body.assign(f.substr(kFixedHeader + name_len));
  return static_cast<size_t>(kLengthPrefix + len);
}

}  // namespace tidemark::rpc
