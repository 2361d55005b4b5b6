#pragma once
// 64-bit CRCs for the content proof of copied objects:
//  - CRC-64/NVME (reflected polynomial 0xAD93D23594C93659, init and xorout all ones): the
//    checksum the worker records for every object it writes;
//  - CRC-64/XZ (the ECMA-182 polynomial, reflected, init and xorout all ones): what providers
//    send as "hash-crc64ecma" (x-oss-, x-cos-, x-tos-);
//  - CRC-64/ECMA-182 as catalogued (not reflected, init and xorout zero), for completeness.
// Every function takes the CRC of the bytes so far (0 for none) and returns the CRC with `data`
// appended, so a value can be carried across chunks. Crc64Combine joins the CRCs of two
// adjacent pieces without their bytes (multipart objects read by part threads).
// Thread safety: pure functions (the tables are built once, on first use).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tidemark::util {

enum class Crc64Kind { kNvme, kXz };

uint64_t Crc64Nvme(uint64_t crc, const void* data, size_t n);
uint64_t Crc64Xz(uint64_t crc, const void* data, size_t n);
uint64_t Crc64Ecma182(uint64_t crc, const void* data, size_t n);
inline uint64_t Crc64Nvme(std::string_view s) { return Crc64Nvme(0, s.data(), s.size()); }
inline uint64_t Crc64Xz(std::string_view s) { return Crc64Xz(0, s.data(), s.size()); }
inline uint64_t Crc64Ecma182(std::string_view s) { return Crc64Ecma182(0, s.data(), s.size()); }

// The CRC of A followed by B, from crc(A), crc(B) and B's length in bytes.
uint64_t Crc64Combine(Crc64Kind kind, uint64_t crcA, uint64_t crcB, uint64_t lenB);

// The text form the providers use and the worker records: the unsigned decimal value.
std::string Crc64Text(uint64_t crc);
// Parses that text; false for anything but 1 to 20 decimal digits within 64 bits.
bool ParseCrc64Text(std::string_view text, uint64_t* out);

}  // namespace tidemark::util
