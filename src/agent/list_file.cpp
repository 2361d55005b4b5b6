/*
 * Takes object-list lines apart, turns names from URLs or task data into local paths, and
 * downloads, measures and deletes slice files. A line is split first and its fields are then read
 * by position; a bad size or an undecodable name gets a fallback value instead of an error. A file
 * name is no path until SliceFilePath has checked and joined it, and its empty result for a
 * refused name has to be tested before a file is opened, as generateTaskTolocalBuffer does.
 */
#include "agent/list_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "dispatch/task.h"
#include "util/crypto.h"
#include "util/format.h"
#include "util/paths.h"
#include "util/query_escape.h"
#include "util/split.h"

namespace tidemark::agent {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

Error OsError(const std::string& op, const std::string& path, int err) {
  return util::Errorf("%s %s: %s", op, path, std::strerror(err));
}

}  // namespace

std::vector<std::string> SplitListLine(std::string_view line) {
  std::vector<std::string_view> views;
  SplitListLine(line, views);
  return {views.begin(), views.end()};
}

void SplitListLine(std::string_view line, std::vector<std::string_view>& fields) {
  size_t b = 0, e = line.size();
  while (b < e && IsSpace(line[b])) ++b;
  while (e > b && IsSpace(line[e - 1])) --e;
  // Two spaces shift what follows: "a STD  5" gives "a", "STD", "" and "5", so the size field is
  // empty and 5 sits in the place of the destination name.
  util::SplitInto(line.substr(b, e - b), ' ', fields);  // a blank line gives one empty field
}

int64_t ListLineSize(std::string_view f) {
  int64_t size = 0;
  auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), size);
  // The whole field has to be consumed: "12" gives 12 and "-5" gives -5, while "12x", "+5", an
  // empty field or a number beyond 64 bits gives 0.
  return (ec == std::errc() && ptr == f.data() + f.size()) ? size : 0;
}

ListLine DecodeListLine(const std::vector<std::string>& fields) {
  ListLine out;
  if (fields.size() < 3) return out;
  out.ok = true;
  if (auto n = dispatch::QueryUnescape(fields[0])) {
    out.srcName = std::move(*n);
  } else {
    out.srcName = fields[0];
    out.srcNameDecoded = false;
  }
  out.storageClass = fields[1];
  out.size = ListLineSize(fields[2]);
  out.dstName = dispatch::FindDstObjectNameForHttp(fields);
  if (out.dstName.empty()) out.dstName = out.srcName;
  return out;
}

Result<std::string> GenFileNameFromURL(const std::string& url) {
  size_t q = url.find('?');
  if (q == std::string::npos || url.find('?', q + 1) != std::string::npos) return Error("the url not format");
  std::string_view head(url.data(), q);
  const std::vector<std::string_view> pieces = util::Split(head, '/');
  if (pieces.size() != 4) return Error("the url not format");
  return std::string(pieces[3]);
}

std::string GenMigrationTaskFileName(const TaskFileNameParts& t) {
  std::string provider;
  for (char c : t.SrcDataProvider) provider.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return provider + "_" + t.TaskID + "_" + t.SrcBucket + "_" + util::QueryEscape(t.SrcPrefix) + "_" + t.DstBucket;
}

bool IsSingleElementName(const std::string& name) {
  // A NUL would end the path early in calls that take c_str(), so the file opened would differ
  // from the name checked.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string SliceFilePath(const std::string& dataPath, const std::string& name) {
  if (!IsSingleElementName(name)) return "";
  auto joined = util::JoinWithin(dataPath, name);
  if (!joined) return "";
  const std::string& p = *joined;
  // This test refuses only the data directory itself; a file inside it whose name ends in "data"
  // still gets its path.
  if (p.size() >= 4 && p.compare(p.size() - 4, 4, "data") == 0 && util::CleanPath(dataPath) == p) return "";
  return p;
}

Result<int64_t> downloadFile2Local(net::HttpClient& http, const std::string& url, const std::string& filePath,
                                   const std::atomic<bool>* cancel) {
  net::HttpRequest req;
  req.method = "GET";
  req.url = url;
  auto resp = http.Do(req);
  if (!resp) return resp.error();
  net::HttpResponse& r = *resp;
  if (r.statusCode != 200) {
    (void)r.Body().Close();
    return util::Errorf("download task list file failed, status: %s, statusCode: %d", r.statusText, r.statusCode);
  }
  const std::string tmp = filePath + ".part";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Saved at once, because closing the body may overwrite errno before the message is built.
    int err = errno;
    (void)r.Body().Close();
    return OsError("open", tmp, err);
  }
  // From here on, a return closes the descriptor if it is still open and removes the temporary
  // file unless `keep` is set.
  struct Cleanup {
    int fd;
    const std::string& tmp;
    bool keep = false;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!keep) ::unlink(tmp.c_str());
    }
  } cleanup{fd, tmp};

  int64_t written = 0;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    if (cancel && cancel->load()) {
      (void)r.Body().Close();
      return Error("download task list file cancelled: the agent is stopping");
    }
    auto n = r.Body().Read(buf.data(), buf.size());
    if (!n) {
      (void)r.Body().Close();
      return n.error();
    }
    if (*n == 0) break;
    size_t off = 0;
    while (off < *n) {
      ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        (void)r.Body().Close();
        return OsError("write", tmp, err);
      }
      off += static_cast<size_t>(w);
    }
    written += static_cast<int64_t>(*n);
  }
  (void)r.Body().Close();
  if (r.contentLength < 0 || written != r.contentLength) {
    return Error("written content size does not match the response content");
  }
  // The data has to reach the disk before the rename; otherwise a crash could leave a
  // complete-looking file with missing content.
  if (::fsync(fd) != 0) return OsError("fsync", tmp, errno);
  ::close(cleanup.fd);
  // The destructor must not close this number again: another thread may have been given it by
  // then.
  cleanup.fd = -1;
  if (::rename(tmp.c_str(), filePath.c_str()) != 0) return OsError("rename", tmp, errno);
  cleanup.keep = true;
  return written;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Status DeleteLocalFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return OsError("remove", path, errno);
  return Ok();
}

Result<int64_t> LocalFileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return OsError("stat", path, errno);
  return static_cast<int64_t>(st.st_size);
}

}  // namespace tidemark::agent
