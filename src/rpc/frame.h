#pragma once
// Frames of the task-service connection after the CONNECT handshake (docs/rpc.md):
//   u32 length (big-endian) of everything after these four bytes
//   u8  version (1)
//   u8  kind: 1 request, 2 reply
//   u64 sequence number (big-endian)
//   u16 length (big-endian) + bytes: the method name (request) or the error text (reply)
//   body: the encoded record (absent in a reply that carries an error)
// Thread safety: pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tidemark::rpc {

inline constexpr uint8_t kFrameVersion = 1;
inline constexpr uint8_t kKindRequest = 1;
inline constexpr uint8_t kKindReply = 2;
inline constexpr size_t kLengthPrefix = 4;
inline constexpr size_t kFixedHeader = 1 + 1 + 8 + 2;  // after the length prefix
inline constexpr size_t kMaxNameBytes = 0xffff;

// The path of the CONNECT handshake and the server's answer to it.
inline constexpr std::string_view kRPCPath = "/_goRPC_";
inline constexpr std::string_view kConnectedStatus = "200 Connected to tidemark RPC";
// The error of calls made on a closed client connection; callers compare the text.
inline constexpr std::string_view kErrShutdown = "connection is shut down";

// Thread safety: a plain value.
struct Frame {
  uint8_t kind = 0;
  uint64_t seq = 0;
  std::string name;  // method (request) or error text (reply)
  std::string body;
};

// A complete frame: length prefix included. An error text longer than the name field
// allows is cut.
std::string EncodeFrame(uint8_t kind, uint64_t seq, std::string_view name, std::string_view body);

// Parses the frame at the start of `in` when complete. Returns the number of bytes it
// took (0: need more bytes) or an error for a malformed or oversized frame; `max_len`
// bounds the length prefix, so nothing larger is ever buffered.
Result<size_t> ParseFrame(std::string_view in, size_t max_len, Frame& out);

}  // namespace tidemark::rpc
