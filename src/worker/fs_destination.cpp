/*
 * Puts one object into a local file system, either from a VEX store or from another local file.
 * Both ways first check that the destination lies under its prefix and create its directory. When
 * this code does the copying itself, the bytes go into a replacement file, which is read back and
 * compared by length and CRC-64/NVME with what was read. Commit comes last, so an earlier failure
 * or mismatch returns without putting the new file in place. The overload with a downloader leaves
 * all the writing to that callback.
 */
#include "worker/fs_destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "kvo/vex_client.h"
#include "log/log.h"
#include "sources/content_claims.h"
#include "sources/source_rules.h"
#include "util/crc64.h"
#include "util/crypto.h"
#include "util/format.h"
#include "util/paths.h"
#include "util/replace_file.h"
#include "worker/content_proof.h"

namespace tidemark::worker {

namespace fs = std::filesystem;

namespace {

// The error number is passed in because later calls may overwrite `errno`.
std::string sysErr(const char* op, const std::string& path, int err) {
  return util::Format("%s %s: %s", op, path, std::strerror(err));
}

// mkdir -p with 0755; a directory made meanwhile by another task is not an error.
Status mkdirAll(const std::string& path) {
  // An existing ancestor ends the recursion: for "a/b/c" with "a" present, "b" is made and then
  // "c". `stat` follows links, so a link to a directory counts as one.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error(sysErr("mkdir", path, ENOTDIR));
  }
  const std::string parent = fs::path(path).parent_path().string();
  // The root is its own parent; without this test the recursion would not end there.
  if (!parent.empty() && parent != path) {
    Status p = mkdirAll(parent);
    if (!p.ok()) return p;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Error(sysErr("mkdir", path, err));
  }
  return Ok();
}

bool endsWithSlash(const std::string& s) { return !s.empty() && s.back() == '/'; }

// The directory to ensure for a destination: a folder name ("a/b/") is itself the directory.
std::string dirPart(const std::string& original, const std::string& cleaned) {
  // The slash has to be looked for in the original name, as the cleaned path may have lost it.
  // "/d/a/b/" gives "/d/a/b", while "/d/a/b" gives "/d/a", and a bare "f" gives ".".
  if (endsWithSlash(original)) return cleaned;
  const std::string parent = fs::path(cleaned).parent_path().string();
  if (parent.empty()) return ".";
  return parent;
}

// Owns one descriptor and closes it on every way out of a scope. Copying is disabled, since two
// owners would close the same number twice, perhaps after it had been given to another file.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// An injected writer replaces the loop altogether and must deal with all `left` bytes itself.
Status writeAll(int fd, const char* p, size_t left, const FileWriter& write) {
  if (write) return write(fd, p, left);
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error(util::Format("write: %s", std::strerror(errno)));
    }
    // `write` may take only part of the data: after 4 of 10 bytes, the next round offers the
    // remaining 6.
    p += w;
    left -= static_cast<size_t>(w);
  }
  return Ok();
}

// What a stream of bytes was: its length and CRC-64/NVME.
struct Digest {
  int64_t size = 0;
  uint64_t crc = 0;
  // The running CRC goes back in as the start value, so the result does not depend on how the
  // stream was cut into chunks. This allows a comparison between a download with uneven reads and
  // a read back in large ones.
  void Update(const char* p, size_t n) {
    crc = util::Crc64Nvme(crc, p, n);
    size += static_cast<int64_t>(n);
  }
};

constexpr size_t kChunk = 1 << 20;

// Returns the digest of the bytes as they came from the source, taken before each write, so that a
// later read of the file can be held against it.
Result<Digest> copyAll(int src, int dst, const FileWriter& write) {
  std::vector<char> buf(kChunk);
  Digest read;
  for (;;) {
    ssize_t n = ::read(src, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(util::Format("read: %s", std::strerror(errno)));
    }
    if (n == 0) return read;
    read.Update(buf.data(), static_cast<size_t>(n));
    if (Status w = writeAll(dst, buf.data(), static_cast<size_t>(n), write); !w.ok()) return w.error();
  }
}

// The file as it now is, read back from its start through its own descriptor: what a reader
// of the destination would get, not the buffer that was handed to write().
Result<Digest> fileDigest(int fd) {
  std::vector<char> buf(kChunk);
  Digest d;
  for (;;) {
    // `d.size` doubles as the read offset. `pread` leaves the descriptor's own position alone, but
    // the descriptor must be open for reading as well as writing.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(d.size));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(util::Format("read back: %s", std::strerror(errno)));
    }
    if (n == 0) return d;
    d.Update(buf.data(), static_cast<size_t>(n));
  }
}

// Empty when the file holds the bytes read; otherwise the mismatch text.
Result<std::string> proveFile(int fd, const Digest& read) {
  // Two kinds of failure are kept apart: an error means the file could not be read back, a
  // non-empty text means it was read and differs. The callers turn them into different status
  // codes.
  auto file = fileDigest(fd);
  if (!file.ok()) return file.error();
  if (file->size == read.size && file->crc == read.crc) return std::string();
  return util::Format(
      "content checksum mismatch: the file written holds %d bytes with CRC-64/NVME %s, the bytes read were %d bytes "
      "with CRC-64/NVME %s",
      file->size, util::Crc64Text(file->crc), read.size, util::Crc64Text(read.crc));
}

// Shared first steps of both migrators: containment, then the destination's directory.
Result<std::string> prepareDestination(const dispatch::TaskInfo& task, uint32_t logID) {
  // Containment is checked before any directory is made, so a refused destination leaves nothing
  // behind on disk. The precise reason goes to the log, and the caller gets a fixed text for
  // either failure.
  Result<std::string> dst = containedDestination(task.DstPrefix, task.DstObjectName);
  if (!dst.ok()) {
    (void)log::WorkerLogger().Warn("[logid:%d] destination refused: %s", logID, dst.error().text);
    return Error(kTextFsDirConflict);
  }
  Status ens = EnsureDir(dirPart(task.DstObjectName, *dst));
  if (!ens.ok()) {
    (void)log::WorkerLogger().Warn("[logid:%d] ensure dir error: %s", logID, ens.error().text);
    return Error(kTextFsDirConflict);
  }
  return dst;
}

}  // namespace

// Only "does not exist" leads to creation. Any other `stat` failure, such as a denied search
// permission, is returned, because it does not show that the path is free.
Status EnsureDir(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) return util::Errorf("error checking path: %s", sysErr("stat", path, err));
    Status made = mkdirAll(path);
    if (!made.ok()) return util::Errorf("failed to create directory: %s", made.error().text);
    return Ok();
  }
  if (::stat(path.c_str(), &st) != 0) return util::Errorf("error stating path: %s", sysErr("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Ok();
  return util::Errorf("%s already exists but is not a directory", path);
}

// Returns the cleaned path, not the one with links resolved. The path is tested twice, first as
// text and then along the links that exist on disk.
Result<std::string> containedDestination(const std::string& dstPrefix, const std::string& dstObjectName) {
  if (dstPrefix.empty()) return util::Errorf("empty destination prefix for %q", dstObjectName);
  // The system calls take C strings, which end at the first NUL, so the name opened would be
  // shorter than the name checked here.
  if (dstPrefix.find('\0') != std::string::npos || dstObjectName.find('\0') != std::string::npos)
    return util::Errorf("destination %q holds a NUL byte", dstObjectName);
  const std::string prefix = util::CleanPath(dstPrefix);
  const std::string dst = util::CleanPath(dstObjectName);
  if (!util::IsWithin(prefix, dst)) return util::Errorf("destination %q leaves %q", dstObjectName, dstPrefix);

  // The lexical check alone lets a symbolic link below the prefix carry the write elsewhere, so
  // walk the existing part of the path and follow each link to see where it really leads.
  std::error_code ec;
  // The weak form accepts a prefix whose last directories do not exist yet.
  const fs::path realPrefix = fs::weakly_canonical(prefix, ec);
  if (ec) return util::Errorf("destination prefix %q: %s", dstPrefix, ec.message());
  std::string rest;
  // `rest` is the path below the prefix. "/data" and "/data/a/b" give "a/b", where the +1 skips
  // the slash. The prefix "/" has no further slash to skip, and under "." the cleaned path is
  // already relative.
  if (dst != prefix) rest = prefix == "/" ? dst.substr(1) : prefix == "." ? dst : dst.substr(prefix.size() + 1);
  fs::path cur = realPrefix;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string::npos) j = rest.size();
    // One component is taken in each round: "a/b" gives "a" with `i` moving to 2, then "b".
    const fs::path next = cur / rest.substr(i, j - i);
    i = j + 1;
    // `symlink_status` does not follow the last component, so a link is seen as a link.
    const fs::file_status st = fs::symlink_status(next, ec);
    if (ec || !fs::exists(st)) break;  // the rest is created fresh by this task
    if (fs::is_symlink(st)) {
      // `canonical` needs an existing target, so a dangling link is refused here instead of being
      // written through.
      const fs::path target = fs::canonical(next, ec);
      if (ec) return util::Errorf("destination %q: link %q cannot be followed: %s", dstObjectName, next.string(),
                                  ec.message());
      if (!util::IsWithin(realPrefix.string(), target.string()))
        return util::Errorf("destination %q: link %q leads out of %q", dstObjectName, next.string(), dstPrefix);
      // The walk goes on from the link's target, so the next component is looked up where it
      // really lies. If "x" leads to "/data/y", then "x/z" is tested as "/data/y/z".
      cur = target;
    } else {
      cur = next;
    }
  }
  return dst;
}

// The callback receives the full destination path and does the whole transfer, without the
// read-back proof of the other overload. An empty callback is reported as a failed download.
FsMigrateResult migratorVEXToFS(const ObjectDownloader& download, const dispatch::TaskInfo& task, uint32_t logID) {
  Result<std::string> dst = prepareDestination(task, logID);
  if (!dst.ok()) return {INIT_TASK_INSTANCE_ERROR, dst.error()};
  // A name ending in "/" is a folder marker: its directory is all there is to make.
  if (!endsWithSlash(task.DstObjectName)) {
    Status st = download ? download(task.SrcBucketName, task.SrcObjectName, *dst)
                         : Status(Error("no VEX client for the download"));
    if (!st.ok()) {
      (void)log::WorkerLogger().Warn("[logid:%d] download vex file to local error: %s", logID, st.error().text);
      return {GET_OBJECT_ERROR, Error(kTextDownloadVexToFs)};
    }
  }
  return {VEX_OK, Ok()};
}

// Streams the object through one buffer and feeds the digests on the way, so its size does not
// affect memory use. A folder marker returns before any request goes to the store.
FsMigrateResult migratorVEXToFS(const kvo::vex::Client& client, const dispatch::TaskInfo& task, uint32_t logID,
                                const FileWriter& write) {
  auto& log = log::WorkerLogger();
  Result<std::string> dst = prepareDestination(task, logID);
  if (!dst.ok()) return {INIT_TASK_INSTANCE_ERROR, dst.error()};
  if (endsWithSlash(task.DstObjectName)) return {VEX_OK, Ok()};
  // Failures on the way to the file share one code and one fixed text; the actual cause is found
  // in the log only.
  auto downloadFailed = [&](const std::string& why) -> FsMigrateResult {
    (void)log.Warn("[logid:%d] download vex file to local error: %s", logID, why);
    return {GET_OBJECT_ERROR, Error(kTextDownloadVexToFs)};
  };
  auto got = client.GetObject(task.SrcBucketName, task.SrcObjectName);
  if (!got.ok()) return downloadFailed(got.error().text());
  // Closes the body on every return below, including the early ones. It holds its own copy of the
  // pointer, while the loop reads through `got->Body`.
  struct CloseAtEnd {
    kvo::ReadCloserPtr b;
    ~CloseAtEnd() {
      if (b) (void)b->Close();
    }
  } closer{got->Body};
  // What the store states of the object: its Content-MD5, else an entity tag that is an MD5
  // (an object put whole), and the CRC-64/NVME a worker recorded when it wrote the object.
  const sources::ContentClaims claims = sources::ClaimsFromVexMeta(*got);
  const std::string& md5Claim = claims.md5Base64;
  const std::string& md5Origin = claims.md5Origin;
  const std::optional<uint64_t>& crcClaim = claims.crc64nvme;
  // The hasher exists only if there is an MD5 to compare with, which spares hashing when there is
  // none.
  std::optional<util::Md5Hasher> md5;
  if (!md5Claim.empty()) md5.emplace();

  auto file = util::ReplaceFile::Open(*dst);
  if (!file.ok()) return downloadFailed(file.error().text);
  // Without a Content-Length the reply runs to its end; with one, exactly that many bytes.
  const int64_t want = got->ContentLength;
  const bool toEnd = !got->HasContentLength;
  std::vector<char> buf(kChunk);
  Digest read;
  // With a stated length of 0 the loop does not run, and an empty file still goes through the
  // checks and the commit.
  while (toEnd || read.size < want) {
    size_t n = buf.size();
    // Never asks for more than is still due: a 2.5 MiB object is requested in steps of at most 1
    // MiB, and the last step is limited to what remains.
    if (!toEnd) n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), want - read.size));
    auto r = got->Body->Read(buf.data(), n);
    if (!r.ok()) return downloadFailed(r.error().text);
    // A read of 0 bytes is the normal end only when no length was stated; otherwise the reply was
    // cut short and the file is given up.
    if (*r == 0) {
      if (toEnd) break;
      return downloadFailed("written content size does not match the response content");
    }
    read.Update(buf.data(), *r);
    if (md5) md5->Update(buf.data(), *r);
    if (Status w = writeAll(file->fd(), buf.data(), *r, write); !w.ok()) {
      return downloadFailed(util::Format("%s %s", w.error().text, file->tempPath()));
    }
  }
  // Unlike `downloadFailed`, this puts the full text into the result, so the caller sees which
  // digests differ.
  auto mismatch = [&](const std::string& text) -> FsMigrateResult {
    (void)log.Warn("[logid:%d] %s", logID, text);
    return {CONTENT_CHECKSUM_MISMATCH, Error(text)};
  };
  // The bytes received are checked against the source's claims first and the written file against
  // those bytes second. A mismatch thus tells whether the transfer or the local write is at fault.
  if (md5) {
    const std::string readMd5 = util::Base64Encode(md5->Final());
    if (readMd5 != md5Claim) {
      return mismatch(util::Format("content checksum mismatch: MD5 of the bytes read is %s, the source states %s (%s)",
                                   util::HexEncode(util::Base64Decode(readMd5).value_or("")),
                                   util::HexEncode(util::Base64Decode(md5Claim).value_or("")), md5Origin));
    }
  }
  // `read.crc` is computed in any case for the read-back comparison, so this check needs no
  // further pass over the data.
  if (crcClaim && *crcClaim != read.crc) {
    return mismatch(util::Format("content checksum mismatch: CRC-64/NVME of the bytes read is %s, the source states %s (%s)",
                                 util::Crc64Text(read.crc), util::Crc64Text(*crcClaim), claims.crc64nvmeOrigin));
  }
  auto proved = proveFile(file->fd(), read);
  if (!proved.ok()) return downloadFailed(proved.error().text);
  if (!proved->empty()) return mismatch(*proved);
  // From here on the new file takes the destination's place, so no check may be moved below this
  // line.
  if (Status st = file->Commit(); !st.ok()) return downloadFailed(st.error().text);
  return {VEX_OK, Ok()};
}

// Here `SrcObjectName` is itself the path of the local source file. The source is opened before
// the replacement file, so a missing source creates no file beside the destination, though its
// directory may already have been made.
FsMigrateResult migratorFSToFS(const dispatch::TaskInfo& task, uint32_t logID, const FileWriter& write) {
  Result<std::string> dst = prepareDestination(task, logID);
  if (!dst.ok()) return {INIT_TASK_INSTANCE_ERROR, dst.error()};
  const std::string& dstPath = *dst;

  Fd src(::open(task.SrcObjectName.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.get() < 0) {
    (void)log::WorkerLogger().Warn("[logid:%d] open local source file:%s error: %s", logID, task.SrcObjectName,
                                   sysErr("open", task.SrcObjectName, errno));
    return {GET_OBJECT_ERROR, Error(kTextOpenFsSource)};
  }
  // Copying a file onto itself would truncate it before reading: the bytes are already in place.
  struct stat srcSt {}, dstSt {};
  const bool dstExists = ::stat(dstPath.c_str(), &dstSt) == 0;
  // Device and inode together identify a file, so hard links and symbolic links to the source are
  // recognised even though the paths differ.
  if (dstExists && ::fstat(src.get(), &srcSt) == 0 && srcSt.st_dev == dstSt.st_dev && srcSt.st_ino == dstSt.st_ino) {
    return {VEX_OK, Ok()};
  }
  // A directory at the destination is reported before the copy starts, not after all the bytes
  // have been written.
  if (dstExists && S_ISDIR(dstSt.st_mode)) {
    (void)log::WorkerLogger().Warn("[logid:%d] open local destination file:%s error: %s", logID, dstPath,
                                   sysErr("open", dstPath, EISDIR));
    return {GET_OBJECT_ERROR, Error(kTextOpenFsDestination)};
  }
  // The copy goes to a file beside the destination and replaces it only once complete: a
  // failed copy leaves an earlier good copy where it was.
  auto out = util::ReplaceFile::Open(dstPath);
  if (!out.ok()) {
    (void)log::WorkerLogger().Warn("[logid:%d] open local destination file:%s error: %s", logID, dstPath,
                                   out.error().text);
    return {GET_OBJECT_ERROR, Error(kTextOpenFsDestination)};
  }
  auto copied = copyAll(src.get(), out->fd(), write);
  if (!copied.ok()) {
    (void)log::WorkerLogger().Warn("[logid:%d] copying from source file:%s to dest file:%s error: %s", logID,
                                   task.SrcObjectName, dstPath, copied.error().text);
    return {GET_OBJECT_ERROR, Error(kTextCopyExecution)};
  }
  // A failed read back counts as a copy error; only a completed comparison that differs gives the
  // checksum code below.
  auto proved = proveFile(out->fd(), *copied);
  if (!proved.ok()) {
    (void)log::WorkerLogger().Warn("[logid:%d] copying from source file:%s to dest file:%s error: %s", logID,
                                   task.SrcObjectName, dstPath, proved.error().text);
    return {GET_OBJECT_ERROR, Error(kTextCopyExecution)};
  }
  if (!proved->empty()) {
    (void)log::WorkerLogger().Warn("[logid:%d] %s", logID, *proved);
    return {CONTENT_CHECKSUM_MISMATCH, Error(*proved)};
  }
  // If the commit fails, the task fails too, even though the copied bytes were proved.
  if (Status done = out->Commit(); !done.ok()) {
    (void)log::WorkerLogger().Warn("[logid:%d] dest file:%s settle down to dist error: %s", logID, dstPath,
                                   done.error().text);
    return {GET_OBJECT_ERROR, Error(kTextCopyExecution)};
  }
  return {VEX_OK, Ok()};
}

}  // namespace tidemark::worker
