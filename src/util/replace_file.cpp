/*
 * Writes through a randomly named temporary file and swaps it in by rename. Open creates it, the
 * caller fills the descriptor, and Commit or the destructor ends it. An fd_ of -1 and an empty
 * temp_ mark what is already released, so discard can run repeatedly.
 */
#include "util/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/format.h"
#include "util/uuid.h"

namespace tidemark::util {

Result<ReplaceFile> ReplaceFile::Open(const std::string& target) {
  auto id = NewRandomUUID();
  if (!id.ok()) return id.error();
  std::string temp = target + ".tmp-" + id->substr(0, 8);
  int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("open %s: %s", target, std::strerror(errno));
  return ReplaceFile(target, std::move(temp), fd);
}

ReplaceFile::ReplaceFile(ReplaceFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)), fd_(other.fd_) {
  other.fd_ = -1;
  other.temp_.clear();
}

ReplaceFile::~ReplaceFile() { discard(); }

void ReplaceFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Status ReplaceFile::Commit() {
  if (fd_ < 0) return Errorf("write %s: already closed", target_);
  if (::fsync(fd_) != 0) {
    const int err = errno;
    discard();
    return Errorf("write %s: %s", target_, std::strerror(err));
  }
  const int fd = fd_;
  // Cleared before close so that discard, on failure, cannot close a number already reused by
  // another thread.
  fd_ = -1;
  if (::close(fd) != 0) {
    const int err = errno;
    discard();
    return Errorf("write %s: %s", target_, std::strerror(err));
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    discard();
    return Errorf("rename %s: %s", target_, std::strerror(err));
  }
  // The temporary name is gone after the rename; clearing it keeps the destructor from unlinking
  // that path.
  temp_.clear();
  return Ok();
}

}  // namespace tidemark::util
