/*
 * Takes away what the log tests would otherwise pick up from the machine. The zone is set during
 * static initialization, FakeClock supplies the time a writer sees, and TempDir owns a directory
 * that is deleted with the object. FakeClock and Capture hand out lambdas holding a plain pointer
 * to them, so both must outlive the writer that received them. Their state is atomic or locked
 * because a writer may use it from another thread.
 */
#pragma once
// Shared helpers of the log unit tests: a fixed time zone, temporary directories and a fake clock.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace tidemark::log::testing {

// Dates in the tests are UTC; set before any time text is cached.
inline const bool kUtcZone = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

// 2024-05-01 00:00:00 UTC
constexpr int64_t kMay1 = 1714521600;
constexpr int64_t At(int h, int m, int s = 0) { return kMay1 + h * 3600 + m * 60 + s; }

class FakeClock {
 public:
  explicit FakeClock(int64_t secs) : secs_(secs) {}
  void Set(int64_t secs) { secs_.store(secs); }
  std::chrono::system_clock::time_point Now() const {
    return std::chrono::system_clock::time_point(std::chrono::seconds(secs_.load()));
  }
  auto Fn() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> secs_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tidemark-log-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    path_ = ::mkdtemp(buf.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed delete from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str(const std::string& name = "") const { return name.empty() ? path_.string() : (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A missing file reads as an empty string, just like an empty one; Names or fs::exists tells them
// apart.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

inline std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator has no fixed order, so exact comparisons need the sort.
  std::sort(out.begin(), out.end());
  return out;
}

// Collects text written to a sink, for console and error output.
class Capture {
 public:
  void Add(std::string_view s) {
    std::lock_guard<std::mutex> lk(mu_);
    text_ += s;
  }
  std::string Text() const {
    std::lock_guard<std::mutex> lk(mu_);
    return text_;
  }
  auto Sink() {
    return [this](std::string_view s) { Add(s); };
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace tidemark::log::testing
