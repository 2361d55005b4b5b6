#include "util/uuid.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "util/format.h"

namespace tidemark::util {

namespace {

Status ReadDevUrandom(uint8_t* out, size_t n) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open /dev/urandom: %s", std::strerror(errno));
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      int e = errno;
      ::close(fd);
      return Errorf("read /dev/urandom: %s", r == 0 ? "unexpected end" : std::strerror(e));
    }
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return Ok();
}

}  // namespace

Status OsRandomBytes(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS) return ReadDevUrandom(out + got, n - got);
      return Errorf("getrandom: %s", std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return Ok();
}

std::string FormatUUIDv4(std::array<uint8_t, 16> b) {
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0x0f]);
  }
  return s;
}

Result<std::string> NewRandomUUID() {
  std::array<uint8_t, 16> b{};
  if (auto st = OsRandomBytes(b.data(), b.size()); !st) return st.error();
  return FormatUUIDv4(b);
}

}  // namespace tidemark::util
