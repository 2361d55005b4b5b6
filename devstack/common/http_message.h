#pragma once
// Request and response records of the dev-stack HTTP server, plus the small text helpers
// (percent-decoding, query parsing, case-insensitive names) every stand-in needs.
// Thread safety: plain values; not for concurrent mutation.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace tidemark::devstack {

// ASCII case-insensitive comparison of header names and similar tokens.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
std::string ToLowerAscii(std::string_view s);
std::string TrimSpace(std::string_view s);
// "a,b,,c" -> {"a","b","","c"}; an empty text gives one empty piece.
std::vector<std::string> SplitOn(const std::string& s, char sep);
// Trimmed, with each run of blanks and tabs inside as one blank (the canonical header value of
// the AWS-style signatures).
std::string CollapseBlanks(const std::string& v);
// Unix seconds of an ISO 8601 basic UTC time ("20261215T101500Z"), or -1.
int64_t ParseIsoBasicTime(const std::string& s);

// Decodes %XX escapes; '+' stays '+' unless plusAsSpace. A broken escape gives nullopt.
std::optional<std::string> PercentDecode(std::string_view s, bool plusAsSpace = false);
// Encodes every byte outside A-Z a-z 0-9 - _ . ~ (and '/' when keepSlash).
std::string PercentEncode(std::string_view s, bool keepSlash = false);

// "a=1&b&c=%20" -> {("a","1"),("b",""),("c"," ")} in order. A broken escape gives nullopt.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view raw);

struct HeaderField {
  std::string name;
  std::string value;
};

// Ordered header list with case-insensitive look-ups. Thread safety: none (a value).
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name with one field.
  void Set(const std::string& name, std::string value);
  void Remove(std::string_view name);
  bool Has(std::string_view name) const;
  // First value, or nullopt.
  std::optional<std::string> Get(std::string_view name) const;
  std::string GetOr(std::string_view name, std::string fallback = "") const;
  // All values of one name joined with ",", as HTTP allows for repeated fields.
  std::optional<std::string> GetJoined(std::string_view name) const;
  const std::vector<HeaderField>& fields() const { return fields_; }

 private:
  std::vector<HeaderField> fields_;
};

// The request body. Small bodies stay in memory; larger ones are streamed into a spool
// file, which the handler may rename away (then it should clear `file`).
struct RequestBody {
  uint64_t size = 0;
  std::string memory;
  std::string file;     // spool file path when the body went to disk
  std::string md5;      // raw 16-byte MD5 of the body when the server digests bodies
  bool chunked = false; // arrived with chunked transfer coding

  bool InFile() const { return !file.empty(); }
  // The whole body as bytes (reads the spool file when there is one).
  Result<std::string> ReadAll() const;
};

struct HttpRequest {
  std::string method;
  std::string target;    // as sent on the request line
  std::string path;      // target up to '?', still percent-encoded
  std::string rawQuery;  // after '?', still percent-encoded
  int versionMinor = 1;  // HTTP/1.x
  Headers headers;
  RequestBody body;
  std::string remote;    // peer address
};

struct HttpResponse {
  // A slice of a file. With `fd` set (an open descriptor the server then owns and closes) the
  // path is only informative; that keeps a file that is replaced meanwhile readable. Several
  // slices may share one descriptor; it is closed once.
  struct FileBody {
    std::string path;
    int fd = -1;
    uint64_t offset = 0;
    uint64_t length = 0;
  };

  int status = 200;
  std::string reason;  // empty: the standard phrase
  Headers headers;
  std::string body;
  // File slices sent one after the other instead of `body` when not empty.
  std::vector<FileBody> files;

  // Test faults, acted on by the server while sending.
  bool reset = false;                   // no reply at all: the connection is reset
  std::optional<uint64_t> truncateAt;   // announce the full length, send this many body bytes, close
  std::chrono::milliseconds delay{0};   // wait before sending
  std::optional<uint64_t> flipAt;       // send the body byte at this offset XOR 0x01
  bool close = false;                   // close the connection after this reply

  uint64_t BodyLength() const {
    if (files.empty()) return body.size();
    uint64_t n = 0;
    for (const auto& f : files) n += f.length;
    return n;
  }
};

std::string StatusReason(int status);

}  // namespace tidemark::devstack
