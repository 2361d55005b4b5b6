// The content proof's qetag (a Kodo source's stat hash): whole bodies, parts on 4 MiB block
// boundaries that bring their block digests, parts off the boundaries fed in order by part
// threads that finish in any order, and passes that cannot prove it.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "providers/kodo/qetag.h"
#include "util/crc64.h"
#include "worker/content_proof.h"

namespace tidemark::worker {
namespace {

using providers::kodo::Qetag;
using providers::kodo::QetagHasher;

constexpr int64_t kMiB = 1024 * 1024;

std::string Bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

sources::ContentClaims QetagClaim(const std::string& data) {
  sources::ContentClaims c;
  c.qetag = Qetag(data);
  c.qetagOrigin = "stat hash";
  return c;
}

// A body of `bytes`, with its block digests when `blocks`.
kvo::Body MakeBody(const std::string& bytes, bool blocks) {
  auto b = kvo::NewBodyFromBytes(bytes, kvo::BodyDigests::kMd5Crc64);
  EXPECT_TRUE(b.ok());
  if (blocks) {
    QetagHasher h;
    h.Update(bytes.data(), bytes.size());
    b->hasQetagBlocks = true;
    b->qetagBlocks = h.FinishBlocks();
  }
  return std::move(*b);
}

std::string Flipped(std::string s, size_t at) {
  s[at] ^= 0x01;
  return s;
}

TEST(ContentProofQetagTest, WholeBody) {
  const std::string data = Bytes(6 * kMiB + 11, 1);
  ContentProof proof(QetagClaim(data));
  EXPECT_TRUE(proof.CheckWhole(MakeBody(data, true)).ok());
  Status bad = proof.CheckWhole(MakeBody(Flipped(data, 5 * kMiB), true));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "content checksum mismatch: qetag of the bytes read is " +
                                  Qetag(Flipped(data, 5 * kMiB)) + ", the source states " + Qetag(data) + " (stat hash)");
  // A body read without digests (the proof switched off) is not held to the claim.
  EXPECT_TRUE(proof.CheckWhole(MakeBody(Flipped(data, 1), false)).ok());
}

struct Shape {
  const char* name;
  int64_t size;
  int64_t partSize;
};

// One pass over every part; part threads start together and record in whatever order they
// reach the proof. `flipPart` (1-based, 0: none) gets one byte changed.
Result<std::optional<uint64_t>> RunPass(ContentProof& proof, const std::string& data, int64_t partSize, int flipPart,
                                        const std::vector<int64_t>& only = {}) {
  const int64_t total = (static_cast<int64_t>(data.size()) + partSize - 1) / partSize;
  std::vector<int64_t> numbers = only;
  if (numbers.empty()) {
    for (int64_t n = 1; n <= total; ++n) numbers.push_back(n);
  }
  proof.BeginPass(numbers, total);
  std::vector<std::thread> threads;
  for (auto it = numbers.rbegin(); it != numbers.rend(); ++it) {
    const int64_t n = *it;
    threads.emplace_back([&, n] {
      const int64_t start = (n - 1) * partSize;
      std::string bytes = data.substr(static_cast<size_t>(start), static_cast<size_t>(partSize));
      if (n == flipPart) bytes = Flipped(bytes, bytes.size() / 2);
      // As the Kodo source does: digests only for a range of whole blocks.
      const int64_t end = start + static_cast<int64_t>(bytes.size());
      const bool blocks = start % (4 * kMiB) == 0 && (end % (4 * kMiB) == 0 || end == static_cast<int64_t>(data.size()));
      kvo::Body body = MakeBody(bytes, blocks);
      proof.RecordPart(n, &body);
    });
  }
  for (auto& t : threads) t.join();
  return proof.FinishParts(total);
}

TEST(ContentProofQetagTest, PartsOfEveryShape) {
  const Shape shapes[] = {
      {"aligned parts, many blocks", 13 * kMiB + 5, 4 * kMiB},
      {"aligned parts of two blocks", 16 * kMiB, 8 * kMiB},
      {"unaligned parts within one block", 3 * kMiB + 1, kMiB / 2},
      {"unaligned parts over many blocks", 10 * kMiB + 9, 3 * kMiB / 2},
      {"unaligned, last part aligned", 13 * kMiB, 3 * kMiB},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.name);
    const std::string data = Bytes(static_cast<size_t>(s.size), static_cast<uint32_t>(s.size));
    const int parts = static_cast<int>((s.size + s.partSize - 1) / s.partSize);
    {
      ContentProof proof(QetagClaim(data));
      auto r = RunPass(proof, data, s.partSize, 0);
      ASSERT_TRUE(r.ok()) << r.error().text;
      ASSERT_TRUE(r->has_value());
    }
    for (int flip : {1, parts}) {
      ContentProof proof(QetagClaim(data));
      auto r = RunPass(proof, data, s.partSize, flip);
      ASSERT_FALSE(r.ok()) << "flip in part " << flip;
      EXPECT_NE(r.error().text.find("qetag of the bytes read is"), std::string::npos) << r.error().text;
    }
  }
}

TEST(ContentProofQetagTest, LaterPassesAndMissingParts) {
  const std::string data = Bytes(static_cast<size_t>(12 * kMiB + 1), 3);
  {
    // Aligned: part 2 fails in the first pass; the second pass reads it flipped, and the digests
    // kept from the first pass expose it.
    ContentProof proof(QetagClaim(data));
    proof.BeginPass({1, 2, 3, 4}, 4);
    kvo::Body p1 = MakeBody(data.substr(0, 4 * kMiB), true), p3 = MakeBody(data.substr(8 * kMiB, 4 * kMiB), true),
              p4 = MakeBody(data.substr(12 * kMiB), true);
    proof.RecordPart(1, &p1);
    proof.RecordPart(2, nullptr);
    proof.RecordPart(3, &p3);
    proof.RecordPart(4, &p4);
    auto again = RunPass(proof, data, 4 * kMiB, 2, {2});
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().text.find("qetag"), std::string::npos);
    auto good = RunPass(proof, data, 4 * kMiB, 0, {2});
    EXPECT_TRUE(good.ok()) << good.error().text;
  }
  {
    // Unaligned: a part that cannot be read ends the ordered feed without holding the others;
    // a pass over some parts only cannot prove the qetag and does not pretend to.
    ContentProof proof(QetagClaim(data));
    const int64_t part = 3 * kMiB / 2;
    proof.BeginPass({1, 2, 3, 4, 5, 6, 7, 8, 9}, 9);
    std::vector<std::thread> threads;
    for (int64_t n = 9; n >= 1; --n) {
      threads.emplace_back([&, n] {
        if (n == 4) return proof.RecordPart(n, nullptr);
        kvo::Body b = MakeBody(data.substr(static_cast<size_t>((n - 1) * part), static_cast<size_t>(part)), false);
        proof.RecordPart(n, &b);
      });
    }
    for (auto& t : threads) t.join();
    auto retry = RunPass(proof, data, part, 0, {4});
    EXPECT_TRUE(retry.ok());
  }
}

// A recorded CRC-64/NVME (a VEX object a worker wrote) holds whole bodies and joined parts to it.
TEST(ContentProofCrc64NvmeTest, WholeBodiesAndJoinedParts) {
  const std::string data = Bytes(5 * kMiB + 3, 7);
  sources::ContentClaims claim;
  claim.crc64nvme = util::Crc64Nvme(data);
  claim.crc64nvmeOrigin = "x-kvo-meta-tidemark-crc64nvme";
  ContentProof proof(claim);
  EXPECT_TRUE(proof.CheckWhole(MakeBody(data, false)).ok());
  const std::string flipped = Flipped(data, 4 * kMiB);
  Status bad = proof.CheckWhole(MakeBody(flipped, false));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "content checksum mismatch: CRC-64/NVME of the bytes read is " +
                                  util::Crc64Text(util::Crc64Nvme(flipped)) + ", the source states " +
                                  util::Crc64Text(util::Crc64Nvme(data)) + " (x-kvo-meta-tidemark-crc64nvme)");
  // A body read without CRCs (the proof switched off) is not held to the record.
  auto plain = kvo::NewBodyFromBytes(flipped, kvo::BodyDigests::kMd5);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(proof.CheckWhole(*plain).ok());

  auto joined = RunPass(proof, data, kMiB, 0);
  ASSERT_TRUE(joined.ok()) << joined.error().text;
  EXPECT_EQ(*joined, util::Crc64Nvme(data));
  ContentProof again(claim);
  auto off = RunPass(again, data, kMiB, 3);
  ASSERT_FALSE(off.ok());
  EXPECT_NE(off.error().text.find("CRC-64/NVME of the bytes read is"), std::string::npos) << off.error().text;
}

// An MD5 claim is checked only by one pass over every part in order: parts read over several
// passes ask for one more, and only when this process read every part.
TEST(ContentProofMd5Test, PartsReadOverSeveralPassesAskForAFullPass) {
  const std::string data = Bytes(4 * kMiB + 5, 9);
  sources::ContentClaims claim;
  claim.md5Base64 = util::Base64Encode(util::Md5(data));
  claim.md5Origin = "ETag";

  ContentProof whole(claim);
  auto one = RunPass(whole, data, kMiB, 0);
  ASSERT_TRUE(one.ok());
  EXPECT_FALSE(whole.NeedsFullPass());

  ContentProof split(claim);
  ASSERT_TRUE(RunPass(split, data, kMiB, 0, {1, 2, 3}).ok());
  EXPECT_FALSE(split.NeedsFullPass());  // parts 4 and 5 were never read here
  auto rest = RunPass(split, data, kMiB, 0, {4, 5});
  ASSERT_TRUE(rest.ok());
  EXPECT_TRUE(split.NeedsFullPass());
  auto again = RunPass(split, data, kMiB, 0);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(split.NeedsFullPass());

  // A full pass that reads a changed part is a mismatch, not a request for another pass.
  ContentProof changed(claim);
  auto bad = RunPass(changed, data, kMiB, 2);
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(changed.NeedsFullPass());
}

TEST(ContentProofStoreTagTest, ETagIsMd5OfTheBodyOnlyWhenItIsThatMd5) {
  auto body = kvo::NewBodyFromBytes(std::string("abc"), kvo::BodyDigests::kMd5);
  ASSERT_TRUE(body.ok());
  struct Case {
    const char* etag;
    bool same;
  } cases[] = {{"\"900150983cd24fb0d6963f7d28e17f72\"", true}, {"900150983CD24FB0D6963F7D28E17F72", true},
               {"\"900150983cd24fb0d6963f7d28e17f73\"", false}, {"\"900150983cd24fb0d6963f7d28e17f72-2\"", false},
               {"", false},                                       {"\"\"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.etag);
    EXPECT_EQ(ContentProof::ETagIsMd5Of(*body, c.etag), c.same);
  }
}

}  // namespace
}  // namespace tidemark::worker
