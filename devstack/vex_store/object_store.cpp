/*
 * Keeps objects and multipart uploads as plain files under one root. A small text record describes
 * each object and names the files with its bytes. Bytes are put in place first and the record is
 * then renamed over the old one, which makes the change visible in one step; replaced bytes are
 * removed afterwards. Multipart uploads collect parts in their own directory until Complete moves
 * the bytes to the bucket and commits one record listing them as segments. Writers of one key or
 * upload are serialised by striped locks, while readers rely on the atomic rename.
 */
#include "vex_store/object_store.h"

#include <fcntl.h>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "util/crypto.h"
#include "util/time_format.h"

#include <atomic>

namespace tidemark::devstack::vexstore {

namespace fs = std::filesystem;

namespace {

// Used for file names: whatever the bucket or key contains, the result is 64 hex digits, with no
// '/' and no length problem.
std::string Sha256Hex(const std::string& s) { return util::HexEncode(util::Sha256(s)); }

// Gives two digits per byte: 8 makes 16 digits, and 16 makes the 32 that ValidUploadId demands.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (!util::RandomBytes(raw.data(), raw.size())) {
    // The random source failing is not expected; fall back to something unique enough.
    static std::atomic<uint64_t> counter{0};
    // The counter separates calls within one second and the pid separates processes. The digest is
    // cut to the usual length, so callers see no difference in form; it can supply at most 64
    // digits.
    raw = std::to_string(util::NowUTCSeconds()) + "-" + std::to_string(counter++) + "-" + std::to_string(::getpid());
    return util::HexEncode(util::Sha256(raw)).substr(0, bytes * 2);
  }
  return util::HexEncode(raw);
}

Error IoError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err), kStoreIo); }

// Reads a whole file; nullopt when it does not exist.
Result<std::optional<std::string>> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR counts as absent too: a part of the path is not a directory, so the file cannot
    // exist.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return IoError("open " + path, errno);
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return IoError("read " + path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped. The descriptor
// stays open for the caller; path serves only the error text.
Status WriteAllFd(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return IoError("write " + path, errno);
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

// Callers write to a spool path and then use RenameInto, so a reader does not meet a half-written
// record under its final name.
Status WriteNewFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return IoError("create " + path, errno);
  Status st = WriteAllFd(fd, content.data(), content.size(), path);
  // A failing close can be the first sign of a write error, so it is reported, but it does not
  // replace an earlier error.
  if (::close(fd) != 0 && st) st = IoError("close " + path, errno);
  return st;
}

// rename replaces the target in one step, but only within one file system, so the spool and the
// data must share one. On failure the source is removed.
Status RenameInto(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    ::unlink(from.c_str());
    return IoError("rename into " + to, e);
  }
  return Ok();
}

// Raw MD5 of a file, read in pieces: a spooled body may be far larger than memory.
Result<std::string> Md5OfFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return IoError("open " + path, errno);
  util::Md5Hasher h;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return IoError("read " + path, e);
    }
    if (n == 0) break;
    h.Update(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The result is the 16 raw bytes, not hex; callers encode it as they need.
  return h.Final();
}

// A line without '=' or with bad escapes clears *ok and is skipped, while the others are still
// decoded. A repeated name keeps its last value, and empty text gives an empty map with *ok true.
std::map<std::string, std::string> DecodeLines(const std::string& text, bool* ok) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  *ok = true;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      *ok = false;
      continue;
    }
    auto name = PercentDecode(line.substr(0, eq));
    auto value = PercentDecode(line.substr(eq + 1));
    if (!name || !value) {
      *ok = false;
      continue;
    }
    out[*name] = *value;
  }
  return out;
}

// Both sides are encoded because DecodeLines splits at line ends and at the first '='; a raw one
// inside a name or a line end in a value would break the record.
void Line(std::string& out, const std::string& name, const std::string& value) {
  out += PercentEncode(name) + "=" + PercentEncode(value) + "\n";
}

// Clients may send an ETag with or without quotes, while part records hold it bare: "abc" in
// quotes becomes abc, and a lone quote stays.
std::string TrimQuotes(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

// Writes the text that DecodeMeta reads, so a new field has to be added to both. Lists are
// numbered from 0 without gaps, because the reader stops at the first missing index.
std::string EncodeMeta(const ObjectMeta& m) {
  std::string out;
  Line(out, "bucket", m.bucket);
  Line(out, "key", m.key);
  Line(out, "size", std::to_string(m.size));
  Line(out, "etag", m.etag);
  Line(out, "contentMd5", m.contentMd5);
  Line(out, "lastModified", std::to_string(m.lastModified));
  Line(out, "contentType", m.contentType);
  Line(out, "cacheControl", m.cacheControl);
  Line(out, "contentDisposition", m.contentDisposition);
  Line(out, "contentEncoding", m.contentEncoding);
  Line(out, "contentLanguage", m.contentLanguage);
  Line(out, "expires", m.expires);
  Line(out, "storageClass", m.storageClass);
  Line(out, "restore", m.restore);
  Line(out, "acl", m.acl);
  Line(out, "tagging", m.tagging);
  Line(out, "owner", m.owner);
  Line(out, "contentSha256", m.contentSha256);
  Line(out, "contentCrc32", m.contentCrc32);
  Line(out, "objectType", m.objectType);
  Line(out, "dataFile", m.dataFile);
  for (size_t i = 0; i < m.segments.size(); ++i) {
    Line(out, "segment." + std::to_string(i) + ".file", m.segments[i].file);
    Line(out, "segment." + std::to_string(i) + ".size", std::to_string(m.segments[i].size));
  }
  for (size_t i = 0; i < m.userMeta.size(); ++i) {
    Line(out, "meta." + std::to_string(i) + ".name", m.userMeta[i].first);
    Line(out, "meta." + std::to_string(i) + ".value", m.userMeta[i].second);
  }
  return out;
}

// Requires bucket, key, size and lastModified. Other absent fields come out empty, so a record
// written before a field existed still loads.
Result<ObjectMeta> DecodeMeta(const std::string& text) {
  bool ok = true;
  auto f = DecodeLines(text, &ok);
  if (!ok || !f.count("bucket") || !f.count("key")) return Error("corrupt object record", kStoreIo);
  ObjectMeta m;
  m.bucket = f["bucket"];
  m.key = f["key"];
  // An absent field reads as an empty string here, for which stoull throws, so missing and
  // malformed numbers end in the same error.
  try {
    m.size = std::stoull(f["size"]);
    m.lastModified = std::stoll(f["lastModified"]);
  } catch (...) {
    return Error("corrupt object record (numbers)", kStoreIo);
  }
  m.etag = f["etag"];
  m.contentMd5 = f["contentMd5"];
  m.contentType = f["contentType"];
  m.cacheControl = f["cacheControl"];
  m.contentDisposition = f["contentDisposition"];
  m.contentEncoding = f["contentEncoding"];
  m.contentLanguage = f["contentLanguage"];
  m.expires = f["expires"];
  m.storageClass = f["storageClass"];
  m.restore = f["restore"];
  m.acl = f["acl"];
  m.tagging = f["tagging"];
  m.owner = f["owner"];
  m.contentSha256 = f["contentSha256"];
  m.contentCrc32 = f["contentCrc32"];
  m.objectType = f["objectType"];
  m.dataFile = f["dataFile"];
  // Name and value must both be present; the first index lacking either ends the list.
  for (size_t i = 0;; ++i) {
    auto n = f.find("meta." + std::to_string(i) + ".name");
    auto v = f.find("meta." + std::to_string(i) + ".value");
    if (n == f.end() || v == f.end()) break;
    m.userMeta.emplace_back(n->second, v->second);
  }
  for (size_t i = 0;; ++i) {
    auto file = f.find("segment." + std::to_string(i) + ".file");
    auto size = f.find("segment." + std::to_string(i) + ".size");
    if (file == f.end() || size == f.end()) break;
    ObjectMeta::Segment seg;
    seg.file = file->second;
    try {
      seg.size = std::stoull(size->second);
    } catch (...) {
      return Error("corrupt object record (segment size)", kStoreIo);
    }
    m.segments.push_back(std::move(seg));
  }
  // Data file names are ours; refuse anything that could leave the data directory.
  for (const auto& name : m.DataFiles()) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
      return Error("corrupt object record (data file)", kStoreIo);
    }
  }
  return m;
}

// Put leaves one dataFile and Complete leaves segments; this joins the two forms, so Commit and
// Delete need not tell them apart.
std::vector<std::string> ObjectMeta::DataFiles() const {
  std::vector<std::string> out;
  if (!dataFile.empty()) out.push_back(dataFile);
  for (const auto& s : segments) out.push_back(s.file);
  return out;
}

// The form RandomHex(16) produces. The id becomes a directory name, and allowing only these
// characters keeps '/' and ".." out of the path.
bool ValidUploadId(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

ObjectStore::ObjectStore(std::string root) : root_(std::move(root)) {}

// Has to run before other calls, which expect the three directories to exist. Existing ones are
// accepted, and only the spool is emptied, so objects and open uploads survive a restart.
Status ObjectStore::Init() {
  std::error_code ec;
  for (const char* sub : {".spool", "buckets", "uploads"}) {
    fs::create_directories(fs::path(root_) / sub, ec);
    if (ec) return Error("create " + (fs::path(root_) / sub).string() + ": " + ec.message(), kStoreIo);
  }
  // Spool files of an earlier run are garbage.
  for (auto it = fs::directory_iterator(fs::path(root_) / ".spool", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // A separate error code: a file that cannot be removed must not end the loop, which stops on
    // ec.
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
  return Ok();
}

std::string ObjectStore::SpoolDir() const { return root_ + "/.spool"; }
std::string ObjectStore::BucketDir(const std::string& bucket) const { return root_ + "/buckets/" + Sha256Hex(bucket); }
std::string ObjectStore::DataDir(const std::string& bucket) const { return BucketDir(bucket) + "/data"; }
std::string ObjectStore::ObjectMetaPath(const std::string& bucket, const std::string& key) const {
  return BucketDir(bucket) + "/objects/" + Sha256Hex(key) + ".meta";
}
// Uses the id as it comes, so a path built here must not be used before ValidUploadId has accepted
// the id.
std::string ObjectStore::UploadDir(const std::string& uploadId) const { return root_ + "/uploads/" + uploadId; }

// A fixed set of mutexes is shared by all keys, so two different keys may get the same one. A
// thread must therefore not hold two key locks at once, or it could wait for itself.
std::mutex& ObjectStore::KeyLock(const std::string& bucket, const std::string& key) const {
  size_t h = std::hash<std::string>()(bucket) * 31 + std::hash<std::string>()(key);
  return keyLocks_[h % keyLocks_.size()];
}

// Shared in the same way as the key locks. Complete takes a key lock, through Commit, while
// holding an upload lock; taking them in the opposite order elsewhere could deadlock.
std::mutex& ObjectStore::UploadLock(const std::string& uploadId) const {
  return uploadLocks_[std::hash<std::string>()(uploadId) % uploadLocks_.size()];
}

// Only makes up a name; the file appears when WriteNewFile creates it.
Result<std::string> ObjectStore::NewTempPath() const { return SpoolDir() + "/tmp-" + RandomHex(12); }

// bucket.meta is written last, so its presence shows that both subdirectories exist. A run cut
// short before that is simply repeated by the next call, as creating existing directories is no
// error.
Status ObjectStore::EnsureBucket(const std::string& bucket) {
  std::lock_guard<std::mutex> lk(bucketMu_);
  std::string dir = BucketDir(bucket);
  struct stat st {};
  if (::stat((dir + "/bucket.meta").c_str(), &st) == 0) return Ok();
  std::error_code ec;
  fs::create_directories(dir + "/objects", ec);
  if (!ec) fs::create_directories(dir + "/data", ec);
  if (ec) return Error("create bucket directory: " + ec.message(), kStoreIo);
  std::string record;
  Line(record, "name", bucket);
  auto tmp = NewTempPath();
  if (auto s = WriteNewFile(*tmp, record); !s) return s;
  return RenameInto(*tmp, dir + "/bucket.meta");
}

// Makes meta the current record of its key. The data files it names must already be in place,
// since readers can follow the record as soon as it is renamed.
Status ObjectStore::Commit(ObjectMeta& meta) {
  std::string metaPath = ObjectMetaPath(meta.bucket, meta.key);
  auto tmp = NewTempPath();
  if (auto s = WriteNewFile(*tmp, EncodeMeta(meta)); !s) return s;
  std::vector<std::string> oldFiles;
  {
    // Covers reading the old record and replacing it. Without the lock two writers could both read
    // the same predecessor, and the files of whichever was replaced second would never be removed.
    std::lock_guard<std::mutex> lk(KeyLock(meta.bucket, meta.key));
    auto old = ReadFile(metaPath);
    // An absent or unreadable old record does not stop the commit; there are then just no old
    // files to remove.
    if (old.ok() && old.value()) {
      auto decoded = DecodeMeta(**old);
      if (decoded.ok()) oldFiles = decoded->DataFiles();
    }
    if (auto s = RenameInto(*tmp, metaPath); !s) return s;
  }
  auto keep = meta.DataFiles();
  // Done after the rename, when the current record no longer names these files. A reader that has
  // already opened one keeps its bytes, as unlink removes only the name.
  for (const auto& f : oldFiles) {
    if (std::find(keep.begin(), keep.end(), f) == keep.end()) ::unlink((DataDir(meta.bucket) + "/" + f).c_str());
  }
  return Ok();
}

// Puts the body at dataPath and returns its raw MD5. A spooled body is moved, not copied, and is
// hashed here only if body.md5 is empty.
Result<std::string> ObjectStore::StoreBody(RequestBody& body, const std::string& dataPath) const {
  std::string md5 = body.md5;
  if (body.InFile()) {
    if (md5.empty()) {
      auto digest = Md5OfFile(body.file);
      if (!digest) return digest.error();
      md5 = *digest;
    }
    if (auto s = RenameInto(body.file, dataPath); !s) return s.error();
    // The path no longer exists after the move, so the body must not refer to it.
    body.file.clear();
    return md5;
  }
  if (md5.empty()) md5 = util::Md5(body.memory);
  auto tmp = NewTempPath();
  if (auto s = WriteNewFile(*tmp, body.memory); !s) return s.error();
  if (auto s = RenameInto(*tmp, dataPath); !s) return s.error();
  return md5;
}

Result<ObjectMeta> ObjectStore::Put(ObjectMeta meta, RequestBody& body) {
  if (auto s = EnsureBucket(meta.bucket); !s) return s.error();
  // The random part gives each Put its own file, so overwriting a key leaves the old bytes
  // untouched until Commit succeeds.
  std::string dataName = Sha256Hex(meta.key) + "." + RandomHex(8);
  std::string dataPath = DataDir(meta.bucket) + "/" + dataName;
  auto md5 = StoreBody(body, dataPath);
  if (!md5) return md5.error();
  meta.size = body.size;
  // One digest in two forms: hex for the ETag and base64 for contentMd5.
  meta.etag = util::HexEncode(*md5);
  meta.contentMd5 = util::Base64Encode(*md5);
  meta.dataFile = dataName;
  meta.lastModified = util::NowUTCSeconds();
  if (meta.objectType.empty()) meta.objectType = "Normal";
  // Without a record nothing refers to the new data file, so it is removed here.
  if (auto s = Commit(meta); !s) {
    ::unlink(dataPath.c_str());
    return s.error();
  }
  return meta;
}

// Takes no lock: a reader gets the whole old record or the whole new one. That also lets Delete
// and SetState call it while holding the key lock. An absent object is an empty optional, not an
// error.
Result<std::optional<ObjectMeta>> ObjectStore::Head(const std::string& bucket, const std::string& key) const {
  auto text = ReadFile(ObjectMetaPath(bucket, key));
  if (!text) return text.error();
  if (!text.value()) return std::optional<ObjectMeta>();
  auto m = DecodeMeta(**text);
  if (!m) return m.error();
  // Two names with one digest would be a SHA-256 collision; still, never serve the wrong object.
  if (m->bucket != bucket || m->key != key) return std::optional<ObjectMeta>();
  return std::optional<ObjectMeta>(std::move(m.value()));
}

// Opens the files in the order of the object's bytes, each with its length. On success the caller
// owns the descriptors and must close them; on failure those already opened are closed here.
Result<std::vector<OpenSegment>> ObjectStore::OpenData(const ObjectMeta& meta) const {
  std::vector<OpenSegment> out;
  auto openOne = [&](const std::string& name, uint64_t size) -> Status {
    int fd = ::open((DataDir(meta.bucket) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return IoError("open object data", errno);
    out.push_back({fd, size});
    return Ok();
  };
  Status st;
  if (!meta.dataFile.empty()) st = openOne(meta.dataFile, meta.size);
  // st.ok() in the condition stops at the first failure, so a later success cannot hide it.
  for (size_t i = 0; st.ok() && i < meta.segments.size(); ++i) st = openOne(meta.segments[i].file, meta.segments[i].size);
  if (!st) {
    for (auto& s : out) ::close(s.fd);
    return st.error();
  }
  return out;
}

// The record goes first and the bytes after it. If the process stops in between, unused files
// remain, but no record points at missing bytes.
Status ObjectStore::Delete(const std::string& bucket, const std::string& key) {
  std::vector<std::string> files;
  {
    std::lock_guard<std::mutex> lk(KeyLock(bucket, key));
    auto m = Head(bucket, key);
    if (!m) return m.error();
    if (!m.value()) return Error("The specified key does not exist.", kNoSuchKey);
    files = m.value()->DataFiles();
    if (::unlink(ObjectMetaPath(bucket, key).c_str()) != 0) return IoError("remove object record", errno);
  }
  for (const auto& f : files) ::unlink((DataDir(bucket) + "/" + f).c_str());
  return Ok();
}

// nullopt leaves a field as it is, while an empty string clears it. The data files and
// lastModified stay the same, so this writes the record directly and has nothing to remove, unlike
// Commit.
Status ObjectStore::SetState(const std::string& bucket, const std::string& key,
                             const std::optional<std::string>& storageClass, const std::optional<std::string>& restore) {
  // Held from reading to renaming; otherwise a Put finishing in between would be overwritten with
  // the older record.
  std::lock_guard<std::mutex> lk(KeyLock(bucket, key));
  auto m = Head(bucket, key);
  if (!m) return m.error();
  if (!m.value()) return Error("The specified key does not exist.", kNoSuchKey);
  ObjectMeta meta = std::move(*m.value());
  if (storageClass) meta.storageClass = *storageClass;
  if (restore) meta.restore = *restore;
  auto tmp = NewTempPath();
  if (auto s = WriteNewFile(*tmp, EncodeMeta(meta)); !s) return s;
  return RenameInto(*tmp, ObjectMetaPath(bucket, key));
}

// The upload is an ObjectMeta record in its own directory. The presence of upload.meta is what
// marks an upload as open to the other methods.
Result<std::string> ObjectStore::CreateUpload(const ObjectMeta& init) {
  std::string id = RandomHex(16);
  ObjectMeta record = init;
  record.lastModified = util::NowUTCSeconds();  // the initiation time
  std::error_code ec;
  fs::create_directories(UploadDir(id), ec);
  if (ec) return Error("create upload directory: " + ec.message(), kStoreIo);
  auto tmp = NewTempPath();
  if (auto s = WriteNewFile(*tmp, EncodeMeta(record)); !s) return s.error();
  if (auto s = RenameInto(*tmp, UploadDir(id) + "/upload.meta"); !s) return s.error();
  return id;
}

namespace {
// Checks the id's form before reading, and answers a wrong bucket or key just like an unknown id.
Result<ObjectMeta> LoadUpload(const std::string& dir, const std::string& uploadId, const std::string& bucket,
                              const std::string& key) {
  const Error noSuch("The specified upload does not exist.", kNoSuchUpload);
  if (!ValidUploadId(uploadId)) return noSuch;
  auto text = ReadFile(dir + "/upload.meta");
  if (!text) return text.error();
  if (!text.value()) return noSuch;
  auto m = DecodeMeta(**text);
  if (!m) return m.error();
  if (m->bucket != bucket || m->key != key) return noSuch;
  return m;
}
}  // namespace

// The bytes are stored without the lock, so parts of one upload can arrive in parallel; only the
// switch of the record is serialised. If one part number is sent twice, the last record renamed
// wins.
Result<std::string> ObjectStore::PutPart(const std::string& uploadId, const std::string& bucket,
                                         const std::string& key, int partNumber, RequestBody& body) {
  std::string dir = UploadDir(uploadId);
  auto up = LoadUpload(dir, uploadId, bucket, key);
  if (!up) return up.error();
  // Part 3 gets bytes in "part.3." plus 16 hex digits and a record in "part.3". The random part
  // keeps a repeated part from overwriting bytes that the current record still names.
  std::string dataName = "part." + std::to_string(partNumber) + "." + RandomHex(8);
  std::string dataPath = dir + "/" + dataName;
  auto md5 = StoreBody(body, dataPath);
  if (!md5) {
    // The upload was completed or aborted while the part arrived (its directory went away).
    struct stat st {};
    if (::stat((dir + "/upload.meta").c_str(), &st) != 0) {
      return Error("The specified upload does not exist.", kNoSuchUpload);
    }
    return md5.error();
  }
  std::string etag = util::HexEncode(*md5);
  std::string record;
  Line(record, "size", std::to_string(body.size));
  // etag is what Complete compares with the client's list, and md5 is what it builds the final
  // ETag from; both hold the same hex digest.
  Line(record, "etag", etag);
  Line(record, "md5", etag);
  Line(record, "file", dataName);
  Line(record, "lastModified", std::to_string(util::NowUTCSeconds()));
  std::string recordPath = dir + "/part." + std::to_string(partNumber);
  auto tmp = NewTempPath();
  if (auto s = WriteNewFile(*tmp, record); !s) return s.error();
  std::string oldFile;
  {
    std::lock_guard<std::mutex> lk(UploadLock(uploadId));
    // Completed or aborted while this part arrived: nothing of it stays behind.
    struct stat st {};
    if (::stat((dir + "/upload.meta").c_str(), &st) != 0) {
      ::unlink(tmp->c_str());
      std::error_code ec;
      fs::remove_all(dir, ec);
      return Error("The specified upload does not exist.", kNoSuchUpload);
    }
    auto old = ReadFile(recordPath);
    if (old.ok() && old.value()) {
      bool ok = true;
      // Has to be read before the rename below replaces the record that names the earlier bytes.
      oldFile = DecodeLines(**old, &ok)["file"];
    }
    if (auto s = RenameInto(*tmp, recordPath); !s) return s.error();
  }
  // The test for '/' keeps the removal inside the upload's directory, whatever the record says.
  if (!oldFile.empty() && oldFile != dataName && oldFile.find('/') == std::string::npos) {
    ::unlink((dir + "/" + oldFile).c_str());
  }
  return etag;
}

// Works in three steps: check each listed part, move the bytes into the bucket, commit the record.
// Nothing is moved until the whole list has passed, so a refused list can be corrected and sent
// again.
Result<ObjectMeta> ObjectStore::Complete(const std::string& uploadId, const std::string& bucket,
                                         const std::string& key, const std::vector<PartInfo>& parts,
                                         const ObjectMeta& extra, uint64_t minPartSize) {
  std::string dir = UploadDir(uploadId);
  // Held to the end, so no part record changes between its check and its move. A second Complete
  // waits, and finds no upload once the first has succeeded.
  std::lock_guard<std::mutex> uploadLock(UploadLock(uploadId));
  auto up = LoadUpload(dir, uploadId, bucket, key);
  if (!up) return up.error();
  if (parts.empty()) return Error("You must specify at least one part.", kInvalidPart);
  struct Found {
    std::string file;
    uint64_t size;
    std::string md5;
  };
  std::vector<Found> found;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Strictly ascending, but gaps are fine: 1, 3, 7 passes, while 2, 2 is refused.
    if (i > 0 && parts[i].partNumber <= parts[i - 1].partNumber) {
      return Error("The list of parts was not in ascending order.", kInvalidPartOrder);
    }
    auto rec = ReadFile(dir + "/part." + std::to_string(parts[i].partNumber));
    if (!rec) return rec.error();
    if (!rec.value()) {
      return Error("One or more of the specified parts could not be found: part " +
                       std::to_string(parts[i].partNumber),
                   kInvalidPart);
    }
    bool ok = true;
    auto f = DecodeLines(**rec, &ok);
    if (!ok || TrimQuotes(parts[i].etag) != f["etag"] || f["file"].find('/') != std::string::npos) {
      return Error("One or more of the specified parts could not be found or the ETag did not match: part " +
                       std::to_string(parts[i].partNumber),
                   kInvalidPart);
    }
    uint64_t size = 0;
    try {
      size = std::stoull(f["size"]);
    } catch (...) {
      return Error("corrupt part record", kStoreIo);
    }
    // The last part is exempt, and so is a single one. With a minimum of 5, sizes 5, 5, 1 pass,
    // while 5, 4, 6 fail at the second.
    if (i + 1 < parts.size() && size < minPartSize) {
      return Error("Your proposed upload is smaller than the minimum allowed size: part " +
                       std::to_string(parts[i].partNumber),
                   kEntityTooSmall);
    }
    found.push_back({f["file"], size, f["md5"]});
  }

  if (auto s = EnsureBucket(bucket); !s) return s.error();
  ObjectMeta meta = std::move(up.value());
  std::string base = Sha256Hex(key) + "." + RandomHex(8);
  // A failed completion leaves the upload as it was: its parts go back where their records say.
  auto putBack = [&](const std::vector<ObjectMeta::Segment>& moved) {
    for (size_t i = 0; i < moved.size(); ++i) {
      (void)RenameInto(DataDir(bucket) + "/" + moved[i].file, dir + "/" + found[i].file);
    }
  };
  uint64_t total = 0;
  std::string md5s;
  for (size_t i = 0; i < found.size(); ++i) {
    // Numbered by position in the list, not by part number: parts 2 and 5 become ".p1" and ".p2".
    ObjectMeta::Segment seg{base + ".p" + std::to_string(i + 1), found[i].size};
    if (auto s = RenameInto(dir + "/" + found[i].file, DataDir(bucket) + "/" + seg.file); !s) {
      putBack(meta.segments);
      return s.error();
    }
    // Added only after the move succeeded, so putBack handles just the moved files. It pairs
    // moved[i] with found[i], so both lists must keep the same order.
    meta.segments.push_back(std::move(seg));
    total += found[i].size;
    std::string bin;
    // Turns the hex digest back into raw bytes, two digits at a time: "0a" becomes the byte 10,
    // and 32 digits become 16 bytes.
    for (size_t j = 0; j + 1 < found[i].md5.size(); j += 2) {
      bin.push_back(static_cast<char>(std::stoi(found[i].md5.substr(j, 2), nullptr, 16)));
    }
    md5s += bin;
  }
  // The metadata given at completion replaces that of the upload record, whereas the checksum is
  // replaced only if one is given.
  meta.userMeta = extra.userMeta;
  if (!extra.contentCrc32.empty()) meta.contentCrc32 = extra.contentCrc32;
  meta.size = total;
  // The MD5 is taken over the joined raw part digests, not over the object's bytes. Three parts
  // give 48 bytes to hash and the suffix "-3".
  meta.etag = util::HexEncode(util::Md5(md5s)) + "-" + std::to_string(parts.size());
  // No digest of the whole content was computed, so none is recorded.
  meta.contentMd5.clear();
  meta.objectType = "Multipart";
  meta.lastModified = util::NowUTCSeconds();
  meta.dataFile.clear();
  if (auto s = Commit(meta); !s) {
    putBack(meta.segments);
    return s.error();
  }
  std::error_code ec;
  // Also removes uploaded parts that the list left out. An error is ignored because the object is
  // already committed.
  fs::remove_all(dir, ec);
  return meta;
}

// Reads without locks, so the result is not a snapshot of one moment.
Result<std::vector<UploadSummary>> ObjectStore::ListUploads(const std::string& bucket) const {
  std::vector<UploadSummary> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fs::path(root_) / "uploads", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string id = it->path().filename().string();
    if (!ValidUploadId(id)) continue;
    auto text = ReadFile(it->path().string() + "/upload.meta");
    // An upload completed or aborted meanwhile is simply not listed.
    if (!text || !text.value()) continue;
    auto m = DecodeMeta(**text);
    if (!m || m->bucket != bucket) continue;
    // An upload begun without a storage class is listed as STANDARD.
    out.push_back({id, m->key, m->lastModified, m->storageClass.empty() ? "STANDARD" : m->storageClass, m->owner});
  }
  if (ec) return Error("list uploads: " + ec.message(), kStoreIo);
  // Directory order is arbitrary; key, then start time, then the unique id gives a fixed order
  // even for several uploads of one key.
  std::sort(out.begin(), out.end(), [](const UploadSummary& a, const UploadSummary& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.initiated != b.initiated) return a.initiated < b.initiated;
    return a.uploadId < b.uploadId;
  });
  return out;
}

Result<std::pair<ObjectMeta, std::vector<StoredPart>>> ObjectStore::ListParts(const std::string& uploadId,
                                                                              const std::string& bucket,
                                                                              const std::string& key) const {
  std::string dir = UploadDir(uploadId);
  auto up = LoadUpload(dir, uploadId, bucket, key);
  if (!up) return up.error();
  std::vector<StoredPart> parts;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Part records are "part.<n>"; the part bytes are "part.<n>.<random>".
    std::string name = it->path().filename().string();
    // Position 5 is just after "part.": "part.12" has no further dot and is a record, while
    // "part.12.ab" has one at position 7 and is skipped.
    if (name.rfind("part.", 0) != 0 || name.find('.', 5) != std::string::npos) continue;
    int n = 0;
    try {
      n = std::stoi(name.substr(5));
    } catch (...) {
      continue;
    }
    auto rec = ReadFile(it->path().string());
    if (!rec || !rec.value()) continue;
    bool ok = true;
    auto f = DecodeLines(**rec, &ok);
    if (!ok) continue;
    StoredPart p;
    p.partNumber = n;
    p.etag = f["etag"];
    try {
      p.size = std::stoull(f["size"]);
      // A missing time counts as 0, but a missing size makes the record corrupt.
      p.lastModified = f["lastModified"].empty() ? 0 : std::stoll(f["lastModified"]);
    } catch (...) {
      return Error("corrupt part record", kStoreIo);
    }
    parts.push_back(std::move(p));
  }
  if (ec) {
    // Completed or aborted while being listed.
    return Error("The specified upload does not exist.", kNoSuchUpload);
  }
  // Sorted by number, so part 9 comes before part 10, which an order by name would reverse.
  std::sort(parts.begin(), parts.end(), [](const StoredPart& a, const StoredPart& b) { return a.partNumber < b.partNumber; });
  return std::make_pair(std::move(up.value()), std::move(parts));
}

// Needs only the id, not the bucket and key. It changes the start time, which upload records keep
// in lastModified and ListUploads reports.
Status ObjectStore::SetUploadInitiated(const std::string& uploadId, int64_t initiated) {
  if (!ValidUploadId(uploadId)) return Error("The specified upload does not exist.", kNoSuchUpload);
  std::string path = UploadDir(uploadId) + "/upload.meta";
  auto text = ReadFile(path);
  if (!text) return text.error();
  if (!text.value()) return Error("The specified upload does not exist.", kNoSuchUpload);
  auto m = DecodeMeta(**text);
  if (!m) return m.error();
  m->lastModified = initiated;
  auto tmp = NewTempPath();
  if (auto s = WriteNewFile(*tmp, EncodeMeta(*m)); !s) return s;
  return RenameInto(*tmp, path);
}

Status ObjectStore::Abort(const std::string& uploadId, const std::string& bucket, const std::string& key) {
  std::string dir = UploadDir(uploadId);
  // Makes PutPart switch its record either before the removal, so that it goes too, or after it,
  // when PutPart finds upload.meta gone and cleans up. A second Abort gets kNoSuchUpload.
  std::lock_guard<std::mutex> uploadLock(UploadLock(uploadId));
  auto up = LoadUpload(dir, uploadId, bucket, key);
  if (!up) return up.error();
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return Error("remove upload: " + ec.message(), kStoreIo);
  return Ok();
}

}  // namespace tidemark::devstack::vexstore
