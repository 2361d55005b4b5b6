#pragma once
// Replacing a file only once its new content is complete: the bytes go to a temporary file
// beside the target (same directory, so the rename stays on one file system), which is synced
// and renamed over the target on Commit. Until then an earlier file at the target is untouched;
// a writer dropped without Commit removes its temporary file.
// Thread safety: one writer belongs to one thread.
#include <string>

#include "util/result.h"

namespace tidemark::util {

class ReplaceFile {
 public:
  // Creates the temporary file for `target`; errors name the target and the failing call.
  static Result<ReplaceFile> Open(const std::string& target);
  ReplaceFile(ReplaceFile&& other) noexcept;
  ReplaceFile& operator=(ReplaceFile&&) = delete;
  ReplaceFile(const ReplaceFile&) = delete;
  ReplaceFile& operator=(const ReplaceFile&) = delete;
  ~ReplaceFile();

  // The descriptor to write the new content to (open for reading too, to check what it holds).
  int fd() const { return fd_; }
  const std::string& tempPath() const { return temp_; }
  // Syncs, closes and renames the temporary file over the target.
  Status Commit();

 private:
  ReplaceFile(std::string target, std::string temp, int fd) : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
  void discard();

  std::string target_;
  std::string temp_;
  int fd_ = -1;
};

}  // namespace tidemark::util
