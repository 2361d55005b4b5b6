/*
 * Compares digests taken while an object was read with those its source states, and the store's
 * answers with the bytes sent. A whole body is settled in one call. A multipart object goes
 * through BeginPass, one RecordPart for each part from the part threads, and FinishParts, after
 * which NeedsFullPass tells whether to go round once more. The threads share the part values and
 * two ordered feeds under one mutex, and the condition variable lets a part wait for its turn.
 */
#include "worker/content_proof.h"

#include <cctype>
#include <utility>

#include "net/body_stream.h"
#include "util/crc64.h"
#include "util/format.h"

namespace tidemark::worker {

namespace {
// Text that is not valid base64 gives an empty string, which in a mismatch message shows as a
// blank value.
std::string Hex(const std::string& base64) {
  auto raw = util::Base64Decode(base64);
  return raw.ok() ? util::HexEncode(*raw) : std::string();
}

Status Mismatch(const std::string& what, const std::string& origin, const std::string& stated, const std::string& read) {
  return util::Errorf("content checksum mismatch: %s of the bytes read is %s, the source states %s (%s)", what, read, stated,
                      origin);
}
}  // namespace

// A claim is tested only where it exists and, for the CRCs and the qetag, the body carries the
// matching value. The first difference ends the check, so one error names one digest.
Status ContentProof::CheckWhole(const kvo::Body& body) const {
  // The MD5s are compared as base64 text; hex is used for the message alone.
  if (!claims_.md5Base64.empty() && claims_.md5Base64 != body.contentMD5) {
    return Mismatch("MD5", claims_.md5Origin, Hex(claims_.md5Base64), Hex(body.contentMD5));
  }
  if (claims_.crc64xz && body.hasCrc64 && *claims_.crc64xz != body.crc64xz) {
    return Mismatch("CRC-64/XZ", claims_.crc64Origin, util::Crc64Text(*claims_.crc64xz), util::Crc64Text(body.crc64xz));
  }
  if (claims_.crc64nvme && body.hasCrc64 && *claims_.crc64nvme != body.crc64nvme) {
    return Mismatch("CRC-64/NVME", claims_.crc64nvmeOrigin, util::Crc64Text(*claims_.crc64nvme),
                    util::Crc64Text(body.crc64nvme));
  }
  if (!claims_.qetag.empty() && body.hasQetagBlocks) {
    const std::string read = providers::kodo::QetagFromBlocks(body.qetagBlocks);
    if (read != claims_.qetag) return Mismatch("qetag", claims_.qetagOrigin, claims_.qetag, read);
  }
  return Ok();
}

// Call this before the pass's part threads start, since it resets both feeds. `parts_` is kept on
// purpose: FinishParts may join values from several passes.
void ContentProof::BeginPass(const std::vector<int64_t>& partNumbers, int64_t totalParts) {
  std::lock_guard<std::mutex> lk(mu_);
  ++pass_;
  feeding_ = false;
  qFeeding_ = false;
  qetag_.reset();
  qetagResult_.clear();
  md5Result_.clear();  // parts read in this pass replace those an earlier result covered
  // The feeds open only for exactly 1, 2, ..., totalParts. {1, 3} of 3 fails on the count and {2,
  // 1} of 2 on its first entry; both feeds then stay closed and RecordPart merely stores values.
  if (static_cast<int64_t>(partNumbers.size()) != totalParts) return;
  for (size_t i = 0; i < partNumbers.size(); ++i) {
    if (partNumbers[i] != static_cast<int64_t>(i) + 1) return;
  }
  if (!claims_.qetag.empty()) {
    qFeeding_ = true;
    qNext_ = 1;
    qetag_.emplace();
  }
  if (claims_.md5Base64.empty()) return;
  feeding_ = true;
  nextFeed_ = 1;
  md5_.emplace();
}

void ContentProof::RecordPart(int64_t partNumber, const kvo::Body* body) {
  std::unique_lock<std::mutex> lk(mu_);
  // Reading a part again replaces its values and marks them with the current pass. A null body
  // leaves values from an earlier pass in place.
  if (body) {
    parts_[partNumber] = PartValues{body->crc64nvme, body->crc64xz, body->size,       body->hasCrc64,
                                    body->hasQetagBlocks, body->qetagBlocks, pass_};
  }
  if (qFeeding_) {
    if (!body) {
      stopQetag();
    } else if (body->hasQetagBlocks) {
      // A part with block digests need not wait. If part 2 comes first, the feed stays at 1; when
      // part 1 arrives, both are joined and `qNext_` becomes 3.
      advanceQetag();
      cv_.notify_all();
    } else {
      // The wait releases the mutex so that earlier parts can get in. Testing `qFeeding_` too
      // frees the waiters when the feed is stopped, as their turn would then never come.
      cv_.wait(lk, [&] { return !qFeeding_ || qNext_ == partNumber; });
      const auto* bytes = dynamic_cast<const net::BytesReader*>(body->stream.get());
      if (qFeeding_ && !bytes) {
        stopQetag();
      } else if (qFeeding_) {
        qetag_->Update(bytes->data().data(), bytes->data().size());
        ++qNext_;
        advanceQetag();
        cv_.notify_all();
      }
    }
  }
  if (!feeding_) return;
  // Parts start in ascending order and each holds its own token, so the one awaited is running.
  cv_.wait(lk, [&] { return !feeding_ || nextFeed_ == partNumber; });
  // Another part ended the feed during the wait, and `md5_` is already gone.
  if (!feeding_) return;
  // Only an in-memory reader gives access to its bytes here; a body with another kind of stream
  // ends the feed just as a null one does.
  const auto* bytes = body ? dynamic_cast<const net::BytesReader*>(body->stream.get()) : nullptr;
  if (!bytes) {
    feeding_ = false;  // a part that cannot be fed ends the whole-object MD5 of this pass
    md5_.reset();
  } else {
    md5_->Update(bytes->data().data(), bytes->data().size());
    ++nextFeed_;
  }
  cv_.notify_all();
}

// Call with `mu_` held. It halts at the first part that is not yet recorded, was read in an
// earlier pass or has no digests; such a part's own thread moves the feed on.
void ContentProof::advanceQetag() {
  for (;;) {
    auto it = parts_.find(qNext_);
    if (it == parts_.end() || it->second.pass != pass_ || !it->second.hasQetag) return;
    if (!qetag_->AppendBlocks(it->second.qetagBlocks)) return stopQetag();
    ++qNext_;
  }
}

void ContentProof::stopQetag() {
  qFeeding_ = false;  // the qetag of this pass is not known; a later pass may join it
  qetag_.reset();
  cv_.notify_all();
}

bool ContentProof::NeedsFullPass() const {
  std::lock_guard<std::mutex> lk(mu_);
  return needsFullPass_;
}

// Meant for when the part threads of the pass are done. It closes the feeds, then checks qetag,
// MD5 and CRCs in that order.
Result<std::optional<uint64_t>> ContentProof::FinishParts(int64_t totalParts) {
  std::lock_guard<std::mutex> lk(mu_);
  needsFullPass_ = false;
  bool everyPartRead = true;
  for (int64_t n = 1; n <= totalParts && everyPartRead; ++n) everyPartRead = parts_.count(n) > 0;
  // The feed is complete when it awaits the part after the last: with 3 parts, `qNext_` is 4.
  if (qFeeding_ && qetag_ && qNext_ == totalParts + 1) {
    qetagResult_ = providers::kodo::QetagFromBlocks(qetag_->FinishBlocks());
    qetag_.reset();
    qFeeding_ = false;
  }
  if (!claims_.qetag.empty()) {
    std::string read = qetagResult_;
    if (read.empty()) {
      // Parts on block boundaries carry their block digests, from this pass or earlier ones.
      std::string blocks;
      for (int64_t n = 1; n <= totalParts; ++n) {
        auto it = parts_.find(n);
        // One part without digests makes the joined list useless, so it is dropped and `read`
        // stays empty.
        if (it == parts_.end() || !it->second.hasQetag) {
          blocks.clear();
          break;
        }
        blocks += it->second.qetagBlocks;
        if (n == totalParts) read = providers::kodo::QetagFromBlocks(blocks);
      }
    }
    if (!read.empty() && read != claims_.qetag) return Mismatch("qetag", claims_.qetagOrigin, claims_.qetag, read).error();
    // Another pass is asked for only if this object holds values for every part.
    if (read.empty()) needsFullPass_ = everyPartRead;
  }
  if (feeding_ && md5_ && nextFeed_ == totalParts + 1) {
    md5Result_ = util::Base64Encode(md5_->Final());
    md5_.reset();
    feeding_ = false;
  }
  if (!md5Result_.empty() && md5Result_ != claims_.md5Base64) {
    return Mismatch("MD5", claims_.md5Origin, Hex(claims_.md5Base64), Hex(md5Result_)).error();
  }
  // The "or" keeps a request already raised by the qetag check.
  if (!claims_.md5Base64.empty() && md5Result_.empty()) needsFullPass_ = needsFullPass_ || everyPartRead;
  uint64_t nvme = 0, xz = 0;
  // The CRCs are joined from left to right, each step needing the length of the part being
  // appended: with parts of 5 and 3 bytes, the second step passes 3. Part 1 starts the chain.
  for (int64_t n = 1; n <= totalParts; ++n) {
    auto it = parts_.find(n);
    if (it == parts_.end() || !it->second.hasCrc) return std::optional<uint64_t>();
    const PartValues& p = it->second;
    const auto len = static_cast<uint64_t>(p.size);
    nvme = n == 1 ? p.nvme : util::Crc64Combine(util::Crc64Kind::kNvme, nvme, p.nvme, len);
    xz = n == 1 ? p.xz : util::Crc64Combine(util::Crc64Kind::kXz, xz, p.xz, len);
  }
  if (claims_.crc64xz && *claims_.crc64xz != xz) {
    return Mismatch("CRC-64/XZ", claims_.crc64Origin, util::Crc64Text(*claims_.crc64xz), util::Crc64Text(xz)).error();
  }
  if (claims_.crc64nvme && *claims_.crc64nvme != nvme) {
    return Mismatch("CRC-64/NVME", claims_.crc64nvmeOrigin, util::Crc64Text(*claims_.crc64nvme), util::Crc64Text(nvme))
        .error();
  }
  return std::optional<uint64_t>(nvme);
}

namespace {
// An entity tag that is an MD5, in lower-case hex; empty for any other tag.
std::string Md5HexOfETag(const std::string& etag) {
  std::string t = etag;
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  // A tag of 32 digits followed by "-3" has 34 characters and so is not taken for an MD5.
  if (t.size() != 32 || t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return "";
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}
}  // namespace

// A tag that is not an MD5 says nothing about the bytes and passes.
Status ContentProof::CheckStoreETag(const kvo::Body& body, const std::string& etag, const std::string& what) {
  const std::string t = Md5HexOfETag(etag);
  if (t.empty()) return Ok();
  const std::string sent = Hex(body.contentMD5);
  if (t == sent) return Ok();
  return util::Errorf("content checksum mismatch: the store stored %s with MD5 %s, the bytes sent have MD5 %s", what, t,
                      sent);
}

// Unlike CheckStoreETag, a tag that is no MD5 counts as false here.
bool ContentProof::ETagIsMd5Of(const kvo::Body& body, const std::string& etag) {
  const std::string t = Md5HexOfETag(etag);
  return !t.empty() && t == Hex(body.contentMD5);
}

void ContentProof::NoteMismatch(std::string text) {
  std::lock_guard<std::mutex> lk(mu_);
  mismatch_ = std::move(text);
}

// Taking the text also clears it, so it is handed out once.
std::string ContentProof::TakeMismatch() {
  std::lock_guard<std::mutex> lk(mu_);
  return std::exchange(mismatch_, std::string());
}

}  // namespace tidemark::worker
