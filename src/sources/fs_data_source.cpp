#include "sources/fs_data_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log/log.h"
#include "util/format.h"
#include "util/http_date.h"

namespace tidemark::sources {
namespace {

// System-call errors read like "open PATH: no such file or directory".
Error osError(const char* op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return util::Errorf("%s %s: %s", op, path, reason);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to n bytes; stops early only at the end of the file. Errors are returned with the
// number of bytes already read lost (the caller fails anyway). Each chunk goes to `digest`
// while it is still in cache.
Result<size_t> readFull(int fd, const std::string& path, char* buf, size_t n, kvo::BodyDigester* digest) {
  size_t got = 0;
  while (got < n) {
    const size_t want = std::min(n - got, kvo::BodyDigester::kChunk);
    ssize_t r = ::read(fd, buf + got, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      return osError("read", path, errno);
    }
    if (r == 0) break;
    if (digest) digest->Update(buf + got, static_cast<size_t>(r));
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace

Result<std::string> ReadFileRange(const std::string& filePath, int64_t startOffset, int64_t endOffset,
                                  kvo::BodyDigester* digest) {
  Fd f;
  f.fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return util::Errorf("cannot open file: %s", osError("open", filePath, errno).text);
  if (::lseek(f.fd, static_cast<off_t>(startOffset), SEEK_SET) < 0) {
    return util::Errorf("cannot move pointer to start offset: %s", osError("seek", filePath, errno).text);
  }
  const int64_t length = endOffset - startOffset + 1;
  if (length < 0) {
    return util::Errorf("invalid range: endOffset (%d) less than startOffset (%d)", endOffset, startOffset);
  }
  // Never allocate more than the file can deliver: a range beyond the end is read as far as
  // the file goes and then refused by the length check below.
  int64_t want = length;
  struct stat st {};
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const int64_t avail = st.st_size > startOffset ? st.st_size - startOffset : 0;
    if (want > avail) want = avail;
  }
  std::string buf(static_cast<size_t>(want), '\0');
  auto got = readFull(f.fd, filePath, buf.data(), buf.size(), digest);
  if (!got.ok()) return util::Errorf("read file error: %s", got.error().text);
  if (static_cast<int64_t>(*got) != length) {
    return util::Errorf("read length mot match: request %d bytes, only read %d bytes", length, static_cast<int64_t>(*got));
  }
  return buf;
}

Result<std::string> ReadWholeFile(const std::string& filePath, int64_t limit, int64_t* sizeOnDisk,
                                  kvo::BodyDigester* digest) {
  Fd f;
  f.fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return osError("open", filePath, errno);
  struct stat st {};
  const bool regular = ::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode);
  if (sizeOnDisk && regular) *sizeOnDisk = st.st_size;
  // A regular file is read straight into a buffer of its size (one byte more, to see it grow);
  // anything else grows the buffer as bytes come.
  size_t room = 64 * 1024;
  if (regular) room = static_cast<size_t>(st.st_size) + 1;
  if (limit >= 0) room = std::min<size_t>(room, static_cast<size_t>(limit));
  std::string out(room, '\0');
  size_t used = 0;
  for (;;) {
    if (limit >= 0 && static_cast<int64_t>(used) >= limit) break;
    if (used == out.size()) out.resize(std::max<size_t>(out.size() * 2, 64 * 1024));
    size_t want = out.size() - used;
    if (limit >= 0) want = std::min<size_t>(want, static_cast<size_t>(limit) - used);
    auto got = readFull(f.fd, filePath, out.data() + used, want, digest);
    if (!got.ok()) return got.error();
    used += *got;
    if (*got < want) break;  // the end of the file
  }
  out.resize(used);
  return out;
}

Result<DataSourcePtr> NewFSDataSource(dispatch::TaskInfo& taskInfo, uint32_t logID) {
  struct stat st {};
  if (::stat(taskInfo.SrcObjectName.c_str(), &st) != 0) {
    Error err = osError("stat", taskInfo.SrcObjectName, errno);
    log::WorkerLogger().Warn("[logid:%d] fs task obtain file %s info error: %s", logID, taskInfo.SrcObjectName, err.text);
    return err;
  }
  auto args = std::make_shared<PutObjectArgs>();
  args->ContentLength = taskInfo.ObjectSize;
  return DataSourcePtr(std::make_shared<FSDataSource>(logID, taskInfo.SrcObjectName, util::FormatGMT(st.st_mtime), args));
}

Result<kvo::Body> FSDataSource::getBodyStream(const VexUploadInfo& info) {
  // A whole-file read stops one byte past the expected size: a file that grew is refused by
  // the size check without being held in memory whole.
  int64_t sizeOnDisk = -1;
  kvo::BodyDigester digest(SourceBodyDigests());
  Result<std::string> data =
      info.uploadID.empty()
          ? ReadWholeFile(objectName_, info.contentLength >= 0 ? info.contentLength + 1 : -1, &sizeOnDisk, &digest)
          : ReadFileRange(objectName_, info.rangeStart, info.rangeEnd, &digest);
  if (!data.ok()) {
    log::WorkerLogger().Warn("[logid:%d] fs task read file %s error: %s", logID_, objectName_, data.error().text);
    return data.error();
  }
  if (info.uploadID.empty() && static_cast<int64_t>(data->size()) > info.contentLength && sizeOnDisk > info.contentLength) {
    return util::Errorf("get body stream size: %d not match the actual content length: %d", sizeOnDisk, info.contentLength);
  }
  kvo::Body body = kvo::NewDigestedBody(std::make_shared<const std::string>(std::move(*data)), digest);
  if (body.size != info.contentLength) {
    return util::Errorf("get body stream size: %d not match the actual content length: %d", body.size, info.contentLength);
  }
  return body;
}

}  // namespace tidemark::sources
