#pragma once
// A 64-bit signed value that one thread (the configuration reload) replaces whole while
// others read it without a lock. Copying takes a snapshot, so records holding it stay copyable.
// Thread-safe.
#include <atomic>
#include <cstdint>
#include <string>

#include "util/format.h"

namespace tidemark::config {

class AtomicInt64 {
 public:
  AtomicInt64(int64_t v = 0) : v_(v) {}  // NOLINT: implicit on purpose, reads like a plain integer
  AtomicInt64(const AtomicInt64& o) : v_(o.load()) {}
  AtomicInt64& operator=(const AtomicInt64& o) {
    store(o.load());
    return *this;
  }
  AtomicInt64& operator=(int64_t v) {
    store(v);
    return *this;
  }

  int64_t load() const { return v_.load(std::memory_order_acquire); }
  void store(int64_t v) { v_.store(v, std::memory_order_release); }
  operator int64_t() const { return load(); }  // NOLINT

 private:
  std::atomic<int64_t> v_;
};

inline std::string FormatValue(const AtomicInt64& v, const util::FormatSpec& verbSpec) {
  return util::FormatOne(util::FormatArg(static_cast<long long>(v.load())), verbSpec);
}

}  // namespace tidemark::config
