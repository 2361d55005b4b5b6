#pragma once
// The content proof of one object: the bytes the worker read are checked against what the
// source states of them (MD5, CRC-64/XZ, CRC-64/NVME, a Kodo qetag) and against what the store
// says it stored (the ETag of each PUT and part), and their CRC-64/NVME is recorded in the
// destination object's user metadata under kCrc64MetaName so that anyone can verify the copy
// later. The digests come with each body (kvo::Body, taken while it was read); nothing reads the
// data a second time, except the whole-object MD5 of a multipart object whose source states one,
// and the qetag of one whose parts do not lie on 4 MiB block boundaries: those are fed part by
// part in order from the part buffers, and parts read over several passes are read once more in
// one pass (NeedsFullPass).
// Thread safety: a ContentProof is shared by one object's part threads; all methods are
// thread-safe.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kvo/body.h"
#include "providers/kodo/qetag.h"
#include "sources/content_claims.h"
#include "util/crypto.h"
#include "util/result.h"

namespace tidemark::worker {

using sources::kCrc64MetaName;

class ContentProof {
 public:
  explicit ContentProof(sources::ContentClaims claims) : claims_(std::move(claims)) {}

  // A whole-object body: its digests against the source's claims. The error text names what
  // differs. A body read without CRC values (proof switched off) is checked by MD5 only.
  Status CheckWhole(const kvo::Body& body) const;

  // A multipart pass over `partNumbers` of `totalParts`: only a pass over every part, in order,
  // can feed a whole-object MD5.
  void BeginPass(const std::vector<int64_t>& partNumbers, int64_t totalParts);
  // A part read whole: its CRCs and qetag block digests are kept; with an MD5 claim, or a qetag
  // claim and a body without block digests, waits until the parts before it are fed and feeds
  // its bytes. `body` null: the part could not be read.
  void RecordPart(int64_t partNumber, const kvo::Body* body);
  // Every part's values joined: the whole object's CRC-64/NVME, or a mismatch against the
  // source's claims. No value (and no error) when a part's values are missing (read by an
  // earlier process) or the bodies carry no CRCs.
  Result<std::optional<uint64_t>> FinishParts(int64_t totalParts);
  // After FinishParts: the source states a whole-object MD5 or qetag that the parts could not
  // be checked against, because this process read them over several passes (not in one pass in
  // order), although it read every one of them. One more pass over every part proves it.
  bool NeedsFullPass() const;

  // The ETag the store answered for a body: when it is an MD5 (32 hex digits) it must be the
  // MD5 of the body sent.
  static Status CheckStoreETag(const kvo::Body& body, const std::string& etag, const std::string& what);
  // True only when `etag` is an MD5 (32 hex digits, quoted or bare) equal to the body's.
  static bool ETagIsMd5Of(const kvo::Body& body, const std::string& etag);

  // A part's mismatch seen by a part thread, for the pass's outcome (the last one wins).
  void NoteMismatch(std::string text);
  std::string TakeMismatch();

 private:
  struct PartValues {
    uint64_t nvme = 0;
    uint64_t xz = 0;
    int64_t size = 0;
    bool hasCrc = false;
    bool hasQetag = false;
    std::string qetagBlocks;
    int64_t pass = 0;  // the pass that read it
  };
  // Joins the block digests of the parts read in this pass from the qetag feed's position on.
  void advanceQetag();
  void stopQetag();

  const sources::ContentClaims claims_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, PartValues> parts_;
  // The ordered MD5 feed: the next part number it takes; broken when a part is missing.
  bool feeding_ = false;
  int64_t nextFeed_ = 1;
  std::optional<util::Md5Hasher> md5_;
  std::string md5Result_;  // base64, once every part was fed
  int64_t pass_ = 0;
  // The ordered qetag feed of a full pass: parts without block digests give their bytes, those
  // with digests are joined when the feed reaches them.
  bool qFeeding_ = false;
  int64_t qNext_ = 1;
  std::optional<providers::kodo::QetagHasher> qetag_;
  std::string qetagResult_;  // once every part was fed
  std::string mismatch_;
  bool needsFullPass_ = false;  // see NeedsFullPass
};

}  // namespace tidemark::worker
