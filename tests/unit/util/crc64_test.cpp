#include "util/crc64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tidemark::util {
namespace {

// Check values of the CRC catalogue: the CRC of "123456789".
TEST(Crc64, CatalogueCheckValues) {
  EXPECT_EQ(Crc64Nvme("123456789"), 0xAE8B14860A799888ULL);
  EXPECT_EQ(Crc64Xz("123456789"), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(Crc64Ecma182("123456789"), 0x6C40DF5F0B497347ULL);
  EXPECT_EQ(Crc64Nvme(""), 0u);
  EXPECT_EQ(Crc64Xz(""), 0u);
}

// The NVMe routine works eight bytes at a time: a bit-at-a-time reference over lengths that
// leave every remainder, and chunked updates that split at every offset, agree with it.
uint64_t BitwiseNvme(const std::string& s) {
  uint64_t crc = ~0ULL;
  for (unsigned char c : s) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0x9A6C9329AC4BC9B5ULL : crc >> 1;
  }
  return ~crc;
}

TEST(Crc64, NvmeMatchesBitwiseReferenceAndChunks) {
  std::mt19937_64 rng(7);
  std::string data(300, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  for (size_t len = 0; len <= data.size(); len += 13) {
    std::string s = data.substr(0, len);
    ASSERT_EQ(Crc64Nvme(s), BitwiseNvme(s)) << "length " << len;
  }
  for (size_t cut = 0; cut <= 40; ++cut) {
    uint64_t crc = Crc64Nvme(0, data.data(), cut);
    crc = Crc64Nvme(crc, data.data() + cut, data.size() - cut);
    ASSERT_EQ(crc, Crc64Nvme(data)) << "cut " << cut;
  }
}

// Long inputs take the carry-less-multiplication paths on CPUs that have them (16-byte registers
// from 128 bytes, 64-byte ones from 512): every length around their 16-, 64- and 256-byte
// steps, at every alignment, and chunks that start them mid-object.
TEST(Crc64, NvmeLongInputsMatchBitwiseReference) {
  std::mt19937_64 rng(11);
  std::string data(4200, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  for (size_t len = 100; len <= 1400; ++len) {
    std::string s = data.substr(len % 16, len);
    ASSERT_EQ(Crc64Nvme(s), BitwiseNvme(s)) << "length " << len;
  }
  ASSERT_EQ(Crc64Nvme(data), BitwiseNvme(data));
  for (size_t cut : {1u, 15u, 64u, 127u, 128u, 129u, 511u, 512u, 1000u, 3688u, 4071u}) {
    uint64_t crc = Crc64Nvme(0, data.data(), cut);
    crc = Crc64Nvme(crc, data.data() + cut, data.size() - cut);
    ASSERT_EQ(crc, BitwiseNvme(data)) << "cut " << cut;
  }
}

TEST(Crc64, CombineEqualsCrcOfTheConcatenation) {
  std::mt19937_64 rng(11);
  std::string data(5000, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  for (size_t cut : {size_t{0}, size_t{1}, size_t{8}, size_t{9}, size_t{2500}, size_t{4999}, size_t{5000}}) {
    std::string a = data.substr(0, cut), b = data.substr(cut);
    EXPECT_EQ(Crc64Combine(Crc64Kind::kNvme, Crc64Nvme(a), Crc64Nvme(b), b.size()), Crc64Nvme(data)) << cut;
    EXPECT_EQ(Crc64Combine(Crc64Kind::kXz, Crc64Xz(a), Crc64Xz(b), b.size()), Crc64Xz(data)) << cut;
  }
  // Three pieces joined left to right, as parts are.
  std::string p1 = data.substr(0, 1000), p2 = data.substr(1000, 3000), p3 = data.substr(4000);
  uint64_t whole = Crc64Combine(Crc64Kind::kNvme, Crc64Nvme(p1), Crc64Nvme(p2), p2.size());
  whole = Crc64Combine(Crc64Kind::kNvme, whole, Crc64Nvme(p3), p3.size());
  EXPECT_EQ(whole, Crc64Nvme(data));
  EXPECT_EQ(Crc64Combine(Crc64Kind::kNvme, Crc64Nvme("12345"), Crc64Nvme("6789"), 4), 0xAE8B14860A799888ULL);
}

TEST(Crc64, Text) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  };
  for (const Case& c : {Case{"0", true, 0}, Case{"18446744073709551615", true, ~0ULL},
                        Case{"11051210869376104954", true, 0x995DC9BBDF1939FAULL}, Case{"18446744073709551616", false, 0},
                        Case{"", false, 0}, Case{"-1", false, 0}, Case{"12a", false, 0}, Case{" 1", false, 0}}) {
    uint64_t v = 0;
    EXPECT_EQ(ParseCrc64Text(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  EXPECT_EQ(Crc64Text(0x995DC9BBDF1939FAULL), "11051210869376104954");
}

}  // namespace
}  // namespace tidemark::util
