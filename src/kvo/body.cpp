/*
 * Builds request bodies whose size and checksums are known before the first byte is sent. Bytes in
 * memory, or drained from a reader, go through a BodyDigester in order and end up behind a
 * BytesReader; a file is hashed through its own descriptor, rewound and streamed from disk. Finish
 * copies the digests into the Body once all bytes have been fed. Failures come back as client
 * errors, without a partial body.
 */
#include "kvo/body.h"
#include "kvo/body_digester.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kvo/signer.h"
#include "util/crc64.h"
#include "util/crypto.h"
#include "util/md5_lanes.h"

namespace tidemark::kvo {

namespace {

// Reads a file from its start; rewinds with lseek; closing closes the descriptor.
// Not thread-safe: one request reads it at a time.
class FileReader : public ReadCloser {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<size_t> Read(char* buf, size_t n) override {
    if (fd_ < 0) return Error("read of closed file");
    while (true) {
      ssize_t k = ::read(fd_, buf, n);
      if (k >= 0) return static_cast<size_t>(k);
      // A signal that interrupts the read is not a failure, so the loop tries again. A result of 0
      // is passed on and means end of file.
      if (errno != EINTR) return Error(std::string("read: ") + std::strerror(errno));
    }
  }
  Status Close() override {
    if (fd_ >= 0) {
      int rc = ::close(fd_);
      // Cleared before rc is looked at, so the destructor or a second Close cannot close the
      // number again after it may have been given to another file.
      fd_ = -1;
      if (rc != 0) return Error(std::string("close: ") + std::strerror(errno));
    }
    return Ok();
  }
  bool Rewindable() const override { return fd_ >= 0; }
  bool Rewind() override { return fd_ >= 0 && ::lseek(fd_, 0, SEEK_SET) == 0; }

 private:
  int fd_;
};

constexpr size_t kDigestChunk = BodyDigester::kChunk;

}  // namespace

struct BodyDigester::Impl {
  explicit Impl(bool crc) : crc(crc) {}
  util::Md5Hasher md5;
  // Bodies read by the part threads of one object share their MD5 lanes (see Md5LaneGroup).
  util::Md5LaneGroup* lanes = util::Md5LaneGroup::Current();
  bool crc;
  // Running CRC values, each fed back into the next call. Without crc they stay 0, and hasCrc64
  // tells that apart from a computed 0.
  uint64_t nvme = 0;
  uint64_t xz = 0;
};

BodyDigester::BodyDigester(BodyDigests digests) : impl_(std::make_unique<Impl>(digests == BodyDigests::kMd5Crc64)) {}
BodyDigester::~BodyDigester() = default;

void BodyDigester::Update(const char* p, size_t n) {
  impl_->md5.Update(p, n, impl_->lanes);
  if (impl_->crc) {
    impl_->nvme = util::Crc64Nvme(impl_->nvme, p, n);
    impl_->xz = util::Crc64Xz(impl_->xz, p, n);
  }
}

void BodyDigester::Finish(Body& b) {
  b.contentMD5 = util::Base64Encode(impl_->md5.Final());
  b.hasCrc64 = impl_->crc;
  b.crc64nvme = impl_->nvme;
  b.crc64xz = impl_->xz;
}

Body NewDigestedBody(std::shared_ptr<const std::string> bytes, BodyDigester& digest) {
  if (!bytes) bytes = std::make_shared<const std::string>();
  Body b;
  // The size is read before the pointer is moved into the reader below, which leaves `bytes` null.
  b.size = static_cast<int64_t>(bytes->size());
  digest.Finish(b);
  b.stream = std::make_shared<BytesReader>(std::move(bytes));
  return b;
}

KvoResult<Body> NewBodyFromBytes(std::shared_ptr<const std::string> bytes, BodyDigests digests) {
  if (!bytes) bytes = std::make_shared<const std::string>();
  Body b;
  b.size = static_cast<int64_t>(bytes->size());
  BodyDigester d(digests);
  // 600 KiB is fed as 256, 256 and 88 KiB. Empty input skips the loop and gets the digests of zero
  // bytes.
  for (size_t off = 0; off < bytes->size(); off += kDigestChunk) {
    d.Update(bytes->data() + off, std::min(kDigestChunk, bytes->size() - off));
  }
  d.Finish(b);
  b.stream = std::make_shared<BytesReader>(std::move(bytes));
  return b;
}

KvoResult<Body> NewBodyFromBytes(std::string bytes, BodyDigests digests) {
  return NewBodyFromBytes(std::make_shared<const std::string>(std::move(bytes)), digests);
}

KvoResult<Body> NewBodyFromString(std::string text) { return NewBodyFromBytes(std::move(text)); }

KvoResult<Body> NewBodyFromFile(const std::string& fileName) {
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return KvoError::Client("open " + fileName + ": " + std::strerror(errno));
  // From here the reader owns the descriptor, so each early return below closes the file.
  auto reader = std::make_shared<FileReader>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return KvoError::Client("stat " + fileName + ": " + std::strerror(errno));
  Body b;
  b.size = static_cast<int64_t>(st.st_size);
  auto md5 = CalculateContentMD5(*reader, b.size);
  if (!md5.ok()) return KvoError::Client(md5.error().text);
  // Hashing moved the file offset; without the rewind the request would start sending after the
  // hashed bytes.
  if (!reader->Rewind()) return KvoError::Client("seek " + fileName + ": " + std::strerror(errno));
  b.contentMD5 = *md5;
  b.stream = reader;
  return b;
}

// The reader is only borrowed: it is read here but never closed. With size 0 it is not even read,
// and the body is empty.
KvoResult<Body> NewBodyFromSizedReader(ReadCloser& reader, int64_t size, BodyDigests digests) {
  // The digests are taken chunk by chunk while the bytes are still in cache, not in a second pass.
  constexpr size_t kChunk = kDigestChunk;
  auto buf = std::make_shared<std::string>();
  BodyDigester digest(digests);
  int64_t read = 0;
  if (size >= 0) {
    buf->resize(static_cast<size_t>(size));
    // A network reader returns what one socket read held, often a few KiB: the digests take
    // pieces of up to kChunk (still in cache), large enough to be hashed in lanes.
    int64_t digested = 0;
    while (read < size) {
      size_t want = static_cast<size_t>(std::min<int64_t>(size - read, static_cast<int64_t>(kChunk)));
      auto n = reader.Read(buf->data() + read, want);
      if (!n.ok()) return KvoError::Client(n.error().text);
      // The source ended before `size` bytes came, so the call fails instead of returning a body
      // padded with the zeros from resize.
      if (*n == 0) return KvoError::Client("EOF");
      read += static_cast<int64_t>(*n);
      // With 600 KiB arriving in 64 KiB reads, Update runs at 256 and 512 KiB, then for the last
      // 88 KiB because read equals size. Without that second condition the tail would go
      // undigested.
      if (read - digested >= static_cast<int64_t>(kChunk) || read == size) {
        digest.Update(buf->data() + digested, static_cast<size_t>(read - digested));
        digested = read;
      }
    }
  } else {
    while (true) {
      size_t old = buf->size();
      buf->resize(old + kChunk);
      auto n = reader.Read(buf->data() + old, kChunk);
      if (!n.ok()) return KvoError::Client(n.error().text);
      // Trims the buffer to what arrived, before the end test, so the final empty read leaves no
      // padding. After a first read of 10 KiB, the next one starts at offset 10 KiB.
      buf->resize(old + *n);
      if (*n == 0) break;
      digest.Update(buf->data() + old, *n);
      read += static_cast<int64_t>(*n);
    }
  }
  if (static_cast<int64_t>(buf->size()) != read) return KvoError::Client("unexpected reader");
  if (size >= 0 && read < size) return KvoError::Client("size is great than reader actual size");
  Body b;
  b.size = read;
  digest.Finish(b);
  b.stream = std::make_shared<BytesReader>(std::shared_ptr<const std::string>(std::move(buf)));
  return b;
}

}  // namespace tidemark::kvo
