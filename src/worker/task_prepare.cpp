/*
 * Prepares a migration task record and supplies small helpers for running it.
 * TransferTaskRsaDecrypt fills the plain credential fields, which checkTaskInfo then tests for
 * being present, so decryption has to come first. completeTaskInfo rewrites the destination name
 * and, for one source type, the endpoint in place. The remaining functions work without a task
 * record: they draw log IDs, find the host's own IPv4 address and check the form of a URL.
 */
#include "worker/task_prepare.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "log/log.h"
#include "util/crypto.h"
#include "util/format.h"
#include "util/rsa.h"

namespace tidemark::worker {
namespace {

constexpr int32_t kSrcCOS = 1;
constexpr int32_t kSrcKS3 = 7;
constexpr int32_t kSrcVEX = 8;
constexpr int32_t kSrcHTTP = 9;
constexpr int32_t kSrcAPAAS = 12;
// checkTaskInfo also compares with a literal 13, so the two must change together.
constexpr int32_t kSrcFSToVEX = 13;
constexpr std::string_view kFileSystem = "FILESYSTEM";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The trim helpers return views into their argument, so the string behind it must outlive the
// result.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}
std::string_view trimLeft(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  return s;
}
std::string_view trimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}
// Removes the prefix at most once; a text that does not start with it, or is shorter, comes back
// unchanged.
std::string_view trimPrefix(std::string_view s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) == prefix) s.remove_prefix(prefix.size());
  return s;
}

Status decryptInto(std::string& out, const std::string& cipher, const Decryptor& decrypt) {
  auto r = decrypt(cipher);
  if (!r.ok()) {
    // Clearing the output keeps an earlier value from being used as a key after a failed
    // decryption.
    out.clear();
    return r.error();
  }
  out = std::move(*r);
  return Ok();
}

}  // namespace

Status TransferTaskRsaDecrypt(dispatch::TaskInfo& t) {
  return TransferTaskRsaDecrypt(t, [](std::string_view c) { return util::RsaDecrypt(c); });
}

// Stops at the first failure, leaving the fields filled before it as they are; callers must not
// use the record's credentials after an error.
Status TransferTaskRsaDecrypt(dispatch::TaskInfo& t, const Decryptor& decrypt) {
  if (t.EncryptionType == 0) {
    t.SrcAk = t.SrcAkEncrypt;
    t.SrcSk = t.SrcSkEncrypt;
    t.DstAk = t.DstAkEncrypt;
    t.DstSk = t.DstSkEncrypt;
    return Ok();
  }
  // This source type carries its own credentials unencrypted even when the destination keys are
  // encrypted.
  if (t.SrcType == kSrcAPAAS) {
    t.SrcAk = t.SrcAkEncrypt;
    t.SrcSk = t.SrcSkEncrypt;
  } else {
    // An empty source cipher is skipped rather than decrypted, so sources without credentials do
    // not fail here.
    if (!t.SrcAkEncrypt.empty()) {
      if (Status st = decryptInto(t.SrcAk, t.SrcAkEncrypt, decrypt); !st.ok()) return st;
    }
    if (!t.SrcSkEncrypt.empty()) {
      if (Status st = decryptInto(t.SrcSk, t.SrcSkEncrypt, decrypt); !st.ok()) return st;
    }
    if (!t.SrcStsTokenEncrypt.empty()) t.SrcStsToken = t.SrcStsTokenEncrypt;
  }
  // Unlike the source keys, these go to the decryptor even when empty, and its error ends the
  // preparation.
  if (Status st = decryptInto(t.DstAk, t.DstAkEncrypt, decrypt); !st.ok()) return st;
  if (Status st = decryptInto(t.DstSk, t.DstSkEncrypt, decrypt); !st.ok()) return st;
  return Ok();
}

Status checkTaskInfo(const dispatch::TaskInfo& t, bool checkInternalIP, const net::AddressGuard& guard) {
  // Runs ahead of the early returns below, so the source types they let through have had their
  // address checked too.
  if (checkInternalIP && t.SrcType != kSrcAPAAS) {
    const std::string& addr = t.SrcType == kSrcHTTP ? t.SrcObjectURL : t.SrcEndpoint;
    if (Status st = net::SSRFCheck(addr, guard); !st.ok()) {
      return util::Errorf("check src endpoint: %s failed, err: %s", addr, st.error().text);
    }
  }
  if (t.SrcType == kSrcVEX && t.DstEndpoint == kFileSystem) return Ok();
  if (t.SrcType == 13 || t.SrcType == 14 || t.SrcType == 15) return Ok();
  if (t.SrcType != kSrcHTTP && t.SrcType != kSrcAPAAS) {
    if (t.SrcAk.empty() || t.SrcSk.empty() || t.SrcBucketName.empty() || t.SrcObjectName.empty()) {
      return Error("source information error, please check again");
    }
  }
  // Either a prefix or an object name is enough, since completeTaskInfo can build the name from a
  // prefix.
  if (t.DstAk.empty() || t.DstSk.empty() || t.DstBucketName.empty() || (t.DstPrefix.empty() && t.DstObjectName.empty())) {
    return Error("destination information error, please check again");
  }
  if (t.ErrTask) return Error("wrong url to migrate, please check again");
  if (t.SrcType == kSrcKS3 && t.SrcStorageClass.empty()) {
    return Error("source information is missing storage class, please check again");
  }
  return Ok();
}

Status completeTaskInfo(dispatch::TaskInfo& t) {
  // The record prints with its credential fields masked (dispatch's FormatValue).
  log::WorkerLogger().Info("completeTaskInfo start,taskinfo: %+v", t);
  // A prefix of " /backup/ " and a name of "/a.txt" give "backup/a.txt". A second run would give
  // "backup/backup/a.txt", so call this once per record; the later steps can be repeated without
  // further change.
  if (!t.DstPrefix.empty() && t.DstPrefix != "/" && t.DstEndpoint != kFileSystem) {
    std::string_view prefix = trimRight(trimLeft(trimSpace(t.DstPrefix), '/'), '/');
    std::string_view name = trimLeft(trimSpace(t.DstObjectName), '/');
    t.DstObjectName = std::string(prefix) + "/" + std::string(name);
  }
  if (t.DstEndpoint == kFileSystem) {
    // Replaces the source prefix by the destination prefix: "logs/a.txt" with source prefix
    // "logs/" and destination prefix "/data" becomes "/data/a.txt".
    t.DstObjectName = t.DstPrefix + "/" + std::string(trimPrefix(t.SrcObjectName, t.SrcPrefix));
  }
  if (t.SrcType == kSrcFSToVEX) {
    // Tests whether the name starts with the source prefix; if not, the name built above stays.
    if (t.SrcObjectName.rfind(t.SrcPrefix, 0) == 0) {
      t.DstObjectName = t.DstPrefix + "/" + std::string(trimPrefix(trimSpace(t.SrcObjectName), t.SrcPrefix));
    }
    log::WorkerLogger().Trace("srcObjectName:%s, SrcPrefix:%s, dstPreifx:%s, dstObjectName:%s", t.SrcObjectName,
                              t.SrcPrefix, t.DstPrefix, t.DstObjectName);
  }
  // Puts the bucket before the first "cos": bucket "pics" turns "cos.region" into
  // "pics.cos.region". An endpoint that already contains the bucket name is left alone.
  if (t.SrcType == kSrcCOS && t.SrcEndpoint.find(t.SrcBucketName) == std::string::npos) {
    if (auto pos = t.SrcEndpoint.find("cos"); pos != std::string::npos) {
      t.SrcEndpoint.insert(pos, t.SrcBucketName + ".");
    }
  }
  return Ok();
}

uint32_t getNewLogid() {
  // Drawn per object by every task thread: a generator per thread needs no lock, and the
  // process id is read once (a worker does not fork).
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const uint64_t pid = static_cast<uint64_t>(::getpid()) & 0xfff;
  const uint64_t r = rng() >> 1;  // 63 bits, as a non-negative 63-bit random number
  // The low 12 bits of the process ID go to bits 20 to 31 and are ORed with 32 random bits, so an
  // ID is likely, but not certain, to be unique.
  return static_cast<uint32_t>((pid << 20) | (r >> 31));
}

std::optional<std::string> getIPFromAddr(std::string_view address) {
  std::string text(address.substr(0, address.find('/')));
  if (text.find(':') == std::string::npos) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
    if ((ntohl(a.s_addr) >> 24) == 127) return std::nullopt;
    return text;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a6.s6_addr, kMapped, 12) != 0) return std::nullopt;  // IPv6 proper (loopback included)
  if (a6.s6_addr[12] == 127) return std::nullopt;
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, a6.s6_addr + 12, buf, sizeof buf);
  return std::string(buf);
}

Result<std::string> ExternalIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return util::Errorf("route ip+net: %s", std::strerror(errno));
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, freeifaddrs);
  // Interfaces in system order (by index), each with its addresses in the order listed.
  struct if_nameindex* names = ::if_nameindex();
  if (!names) return util::Errorf("route ip+net: %s", std::strerror(errno));
  std::unique_ptr<struct if_nameindex, void (*)(struct if_nameindex*)> namesGuard(names, ::if_freenameindex);
  // The array ends with an entry whose index is 0. Scanning the whole address list again for each
  // interface gives the index order, which getifaddrs does not promise.
  for (struct if_nameindex* n = names; n->if_index != 0; ++n) {
    for (ifaddrs* p = list; p; p = p->ifa_next) {
      // An interface without an address is listed with a null ifa_addr, which must be ruled out
      // before the family is read.
      if (!p->ifa_name || std::strcmp(p->ifa_name, n->if_name) != 0 || !p->ifa_addr) continue;
      if (!(p->ifa_flags & IFF_UP) || (p->ifa_flags & IFF_LOOPBACK)) continue;
      char buf[INET6_ADDRSTRLEN] = {0};
      if (p->ifa_addr->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr, buf, sizeof buf);
      } else if (p->ifa_addr->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ifa_addr)->sin6_addr, buf, sizeof buf);
      } else {
        continue;
      }
      // Plain IPv6 addresses give nothing here, so the search goes on to the next entry.
      if (auto ip = getIPFromAddr(buf)) return *ip;
    }
  }
  return Error("connected to the network?");
}

Result<std::string> HmacSHA1(std::string_view key, std::string_view data) { return util::HmacSha1(key, data); }

// Only reports whether the joined URL is well formed; the URL itself is not handed back.
Status KodoMakePublicURL(std::string_view domain, std::string_view key) {
  const std::string url = std::string(trimRight(domain, '/')) + "/" + std::string(key);
  // Reading bytes as unsigned lets those from 0x80 up pass; as signed chars they would be negative
  // and count as control characters.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return util::Errorf("parse %q: net/url: invalid control character in URL", url);
  }
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    // The length test comes first, so the two digits are never read past the end: "a%4" is refused
    // with "%4" as the escape.
    if (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      return util::Errorf("parse %q: invalid URL escape %q", url, url.substr(i, std::min<size_t>(3, url.size() - i)));
    }
  }
  if (!url.empty() && url[0] == ':') return util::Errorf("parse %q: missing protocol scheme", url);
  // With a scheme and an authority, a port must be numeric.
  if (auto sep = url.find("://"); sep != std::string::npos && url.find('/') > sep) {
    std::string_view rest = std::string_view(url).substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // User information may hold a colon of its own, which must not be taken for the start of the
    // port.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    size_t colon = authority.rfind(':');
    // A closing bracket after the last colon means the colon is inside an IPv6 literal, as in
    // "[::1]", and there is no port.
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
      std::string_view port = authority.substr(colon + 1);
      // An empty port, as in "host:", passes because the loop has nothing to refuse.
      for (char c : port) {
        if (c < '0' || c > '9') return util::Errorf("parse %q: invalid port %q after host", url, std::string(authority.substr(colon)));
      }
    }
  }
  return Ok();
}

}  // namespace tidemark::worker
