// Upload throughput through vex::Client into the local VEX store, each case beside a baseline
// that sends the same bytes to the same store with a bare libcurl loop (no client, no retries,
// no Content-Md5; its Authorization header is computed inline because the store refuses unsigned
// requests). Every run executes in a child process so that its peak RSS is its own.
//
//   bench-upload [--cases large,small] [--large-mib 1024] [--part-mib 8] [--large-inflight 8]
//                [--small-count 2000] [--small-kib 64] [--small-inflight 32] [--repeat 1]
//
// Output, one line per case:
//   case=NAME mb_per_sec=X objects_per_sec=Y baseline_mb_per_sec=Z ratio=R peak_rss_mb=M
// plus baseline_peak_rss_mb, the bytes in flight for reading the RSS figure, and a second baseline
// that also computes and sends Content-Md5 as the client must (md5_baseline_mb_per_sec, md5_ratio).
#include <curl/curl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../tests/support/vex_store_process.h"
#include "../common/bare_request.h"
#include "kvo/signer.h"
#include "kvo/vex_client.h"
#include "util/crypto.h"
#include "util/time_format.h"
#include "util/allocator_tuning.h"

// RunChild passes this on to posix_spawn, so that the child runs with the parent's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using tidemark::kvo::vex::Client;

// The parent fills this from its flags and RunChild writes the values out again as flags for the
// child. A new field that a workload reads must be added to both places, or the child would
// silently run with the default. cases and repeat are not passed on, because only the parent uses
// them.
struct Params {
  std::string cases = "large,small";
  int64_t largeMiB = 1024;
  int64_t partMiB = 8;
  int largeInflight = 8;
  int smallCount = 2000;
  int64_t smallKiB = 64;
  int smallInflight = 32;
  int repeat = 1;  // runs per workload; the fastest counts (a shared machine adds noise)
};

// In the parent this describes the store just started for one run; in the child it comes from the
// --endpoint, --ak and --sk flags.
struct Target {
  std::string endpoint, ak, sk;
};

// Built once, on first use; the initialisation of a function-local static is thread-safe, so the
// upload threads can share the block, which stays read-only afterwards.
const std::string& Pattern() {
  static const std::string pattern = [] {
    std::string p(64 * 1024, '\0');
    uint32_t x = 12345;
    for (auto& c : p) {
      // The multiplication wraps modulo 2^32 by design. The byte is taken from the top because the
      // low bits of such a generator repeat after short cycles. The first step turns 12345 into
      // 3554416254, which gives the byte 0xD3.
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    return p;
  }();
  return pattern;
}

// The bytes of object/part `index`: a fixed pattern stamped with the index every 4 KiB, built
// fresh for each upload as a source read would be.
std::shared_ptr<std::string> MakeData(size_t size, uint64_t index) {
  const std::string& pattern = Pattern();
  auto s = std::make_shared<std::string>();
  s->resize(size);
  // The last copy is cut to what is left, so size need not be a multiple of 64 KiB. An 8 MiB part
  // takes 128 full copies.
  for (size_t off = 0; off < size; off += pattern.size()) {
    std::memcpy(s->data() + off, pattern.data(), std::min(pattern.size(), size - off));
  }
  // A stamp is written only where all 8 bytes fit: size 4100 gets one at offset 0 and none at
  // 4096. PatternReader::Read applies the same condition, and the two must change together or
  // client and baseline would send different bytes.
  for (size_t off = 0; off + 8 <= size; off += 4096) std::memcpy(s->data() + off, &index, 8);
  return s;
}

// The same bytes as MakeData, handed out piece by piece as a source hands out what it reads:
// the client takes its digests while each piece is in cache, as the worker does.
class PatternReader : public tidemark::kvo::ReadCloser {
 public:
  PatternReader(size_t size, uint64_t index) : size_(size), index_(index) {}
  // Fills at most n bytes and returns how many it wrote; once size_ bytes are out it returns 0,
  // which marks the end.
  tidemark::Result<size_t> Read(char* buf, size_t n) override {
    const std::string& pattern = Pattern();
    const size_t k = std::min(n, size_ - pos_);
    for (size_t done = 0; done < k;) {
      // The place in the pattern follows from the absolute position, so the bytes don't depend on
      // how the caller slices its reads. With pos_ 65000 and 1000 bytes wanted, the first pass
      // copies the 536 bytes up to the pattern's end and the second copies 464 from its start.
      const size_t at = (pos_ + done) % pattern.size();
      const size_t m = std::min(k - done, pattern.size() - at);
      std::memcpy(buf + done, pattern.data() + at, m);
      done += m;
    }
    // The index stamps (8 bytes every 4 KiB) that fall into this piece, whole or in part.
    const char* idx = reinterpret_cast<const char*>(&index_);
    // The scan starts at the 4 KiB boundary at or below pos_, because a stamp may have begun in
    // the previous piece. With pos_ 4100, off is 4096: stamp bytes 0 to 3 went out earlier and
    // bytes 4 to 7 land in buf[0] to buf[3].
    for (size_t off = pos_ / 4096 * 4096; off < pos_ + k && off + 8 <= size_; off += 4096) {
      for (size_t b = 0; b < 8; ++b) {
        if (off + b >= pos_ && off + b < pos_ + k) buf[off + b - pos_] = idx[b];
      }
    }
    pos_ += k;
    return k;
  }

 private:
  size_t size_;
  uint64_t index_;
  // Bytes handed out so far; it never passes size_, so the subtraction in Read cannot wrap.
  size_t pos_ = 0;
};

// The reader lives only for this call, so the body returned must not depend on it afterwards.
tidemark::kvo::KvoResult<tidemark::kvo::Body> ReadBody(size_t size, uint64_t index) {
  PatternReader r(size, index);
  return tidemark::kvo::NewBodyFromSizedReader(r, static_cast<int64_t>(size));
}

// ---- client runs ----

std::shared_ptr<Client> NewBenchClient(const Target& t) {
  // A failure ends the whole child with status 2, which RunChild reports as a failed run. No
  // upload thread exists yet at this point.
  auto c = tidemark::kvo::vex::NewClient(t.ak, t.sk, t.endpoint);
  if (!c.ok()) {
    std::fprintf(stderr, "client: %s\n", c.error().text().c_str());
    std::exit(2);
  }
  return *c;
}

// Each thread holds one part body at a time, so the data in flight is about largeInflight times
// partMiB: 64 MiB by default, the figure main prints as inflight_mb.
bool RunClientLarge(const Target& t, const Params& p) {
  auto client = NewBenchClient(t);
  auto init = client->InitiateMultipartUpload("bench", "large-client.bin", "", nullptr);
  if (!init.ok()) {
    std::fprintf(stderr, "initiate: %s\n", init.error().text().c_str());
    return false;
  }
  const int64_t partSize = p.partMiB << 20;
  const int parts = static_cast<int>((p.largeMiB << 20) / partSize);
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  // Sized before the threads start, so that each writes only the slot of its own part and needs no
  // lock. The list is also in part order, whatever order the uploads finish in.
  std::vector<tidemark::kvo::vex::UploadInfoType> done(parts);
  std::vector<std::thread> threads;
  for (int w = 0; w < p.largeInflight; ++w) {
    threads.emplace_back([&] {
      // next++ returns the old value, so no two threads get the same index. A failure elsewhere is
      // noticed before the next part begins; requests already under way are finished first.
      for (int i = next++; i < parts && !failed; i = next++) {
        auto body = ReadBody(static_cast<size_t>(partSize), static_cast<uint64_t>(i));
        // Part numbers count from 1, while the index stamped into the data counts from 0, as it
        // does in the baseline.
        auto etag = client->UploadPart("bench", "large-client.bin", init->UploadId, i + 1, *body, nullptr);
        if (!etag.ok()) {
          std::fprintf(stderr, "part %d: %s\n", i + 1, etag.error().text().c_str());
          failed = true;
          return;
        }
        done[i] = {i + 1, *etag};
      }
    });
  }
  // Joining comes before failed and done are read: it makes every thread's writes visible here.
  for (auto& th : threads) th.join();
  if (failed) return false;
  tidemark::kvo::vex::CompleteMultipartUploadArgs args;
  args.Parts = done;
  auto fin = client->CompleteMultipartUploadFromStruct("bench", "large-client.bin", init->UploadId, args);
  if (!fin.ok()) std::fprintf(stderr, "complete: %s\n", fin.error().text().c_str());
  return fin.ok();
}

// Same index sharing as for the parts, but each index is an object with its own key. A failed put
// sets the flag, and the loop condition then stops this thread as well as the others.
bool RunClientSmall(const Target& t, const Params& p) {
  auto client = NewBenchClient(t);
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < p.smallInflight; ++w) {
    threads.emplace_back([&] {
      for (int i = next++; i < p.smallCount && !failed; i = next++) {
        auto body = ReadBody(static_cast<size_t>(p.smallKiB << 10), static_cast<uint64_t>(i));
        auto r = client->PutObject("bench", "small-client/" + std::to_string(i), *body, nullptr);
        if (!r.ok()) {
          std::fprintf(stderr, "object %d: %s\n", i, r.error().text().c_str());
          failed = true;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  return !failed;
}

// ---- bare libcurl baseline ----

// One baseline request against the target's store.
long BareRequest(CURL* h, const Target& t, const std::string& method, const std::string& path,
                 const tidemark::kvo::ParamMap& params, const std::string* body, std::string* etag,
                 std::string* reply, bool withMd5 = false) {
  // Since withMd5 defaults to false, the requests that open and complete a multipart upload go out
  // without the digest even in the MD5 baseline; only the part uploads pass the flag.
  return tidemark::bench::BareRequest(h, t.endpoint, t.ak, t.sk, method, path, params, body, etag, reply, withMd5);
}

// Mirrors RunClientLarge in part size, thread count and index stamps, so the difference in time
// comes from the way the bytes are prepared and sent. The object key differs from the client's.
bool RunBaselineLarge(const Target& t, const Params& p, bool withMd5) {
  CURL* h = curl_easy_init();
  std::string etag, reply;
  std::string empty;
  long st = BareRequest(h, t, "POST", "/bench/large-base.bin", {{"uploads", ""}}, &empty, &etag, &reply);
  if (st != 200) return false;
  std::string uploadId = nlohmann::json::parse(reply).value("uploadId", "");
  const int64_t partSize = p.partMiB << 20;
  const int parts = static_cast<int>((p.largeMiB << 20) / partSize);
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::string> etags(parts);
  std::vector<std::thread> threads;
  for (int w = 0; w < p.largeInflight; ++w) {
    threads.emplace_back([&] {
      // A libcurl easy handle must not be used by two threads at once, so each thread has its own
      // and keeps it for all its parts, which lets libcurl reuse the connection.
      CURL* eh = curl_easy_init();
      for (int i = next++; i < parts && !failed; i = next++) {
        auto data = MakeData(partSize, i);
        std::string et, rep;
        long s = BareRequest(eh, t, "PUT", "/bench/large-base.bin",
                             {{"uploadId", uploadId}, {"partNumber", std::to_string(i + 1)}}, data.get(), &et, &rep,
                             withMd5);
        if (s != 200) failed = true;
        etags[i] = et;
      }
      curl_easy_cleanup(eh);
    });
  }
  for (auto& th : threads) th.join();
  if (failed) return false;
  nlohmann::json list = nlohmann::json::array();
  // Built from the slots after the join, so the part numbers ascend from 1 and each stands beside
  // its own etag.
  for (int i = 0; i < parts; ++i) list.push_back({{"partNumber", i + 1}, {"eTag", etags[i]}});
  std::string complete = nlohmann::json{{"parts", list}}.dump();
  reply.clear();
  st = BareRequest(h, t, "POST", "/bench/large-base.bin", {{"uploadId", uploadId}}, &complete, &etag, &reply);
  curl_easy_cleanup(h);
  return st == 200;
}

// The counterpart of RunClientSmall, with one handle per thread kept across objects.
bool RunBaselineSmall(const Target& t, const Params& p, bool withMd5) {
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < p.smallInflight; ++w) {
    threads.emplace_back([&] {
      CURL* eh = curl_easy_init();
      for (int i = next++; i < p.smallCount && !failed; i = next++) {
        auto data = MakeData(p.smallKiB << 10, i);
        std::string et, rep;
        if (BareRequest(eh, t, "PUT", "/bench/small-base/" + std::to_string(i), {}, data.get(), &et, &rep,
                        withMd5) != 200) {
          failed = true;
        }
      }
      curl_easy_cleanup(eh);
    });
  }
  for (auto& th : threads) th.join();
  return !failed;
}

// ---- driver ----

struct RunResult {
  // False by default, so the early returns of an empty RunResult count as failed runs.
  bool ok = false;
  double seconds = 0;
  double peakRssMb = 0;
  double cpuSeconds = 0;  // user + system time of the uploading process
};

std::string SelfPath() {
  std::error_code ec;
  // The link gives an absolute path, so the child can be started from any working directory; main
  // also looks for vex-store in the same directory.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("bench-upload") : p.string();
}

// Runs one workload in a child process (this program with --child) and reads its peak RSS.
RunResult RunChild(const std::string& which, const Target& t, const Params& p) {
  std::vector<std::string> args = {SelfPath(),        "--child",      which,
                                   "--endpoint",      t.endpoint,     "--ak",
                                   t.ak,              "--sk",         t.sk,
                                   "--large-mib",     std::to_string(p.largeMiB),
                                   "--part-mib",      std::to_string(p.partMiB),
                                   "--large-inflight", std::to_string(p.largeInflight),
                                   "--small-count",   std::to_string(p.smallCount),
                                   "--small-kib",     std::to_string(p.smallKiB),
                                   "--small-inflight", std::to_string(p.smallInflight)};
  std::vector<char*> argv;
  // argv holds pointers into the strings of args, so args must not be changed or destroyed before
  // the spawn. The closing null pointer marks the end of the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only standard output goes into the pipe; standard error stays shared, so the child's messages
  // still reach the user.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return {};
  }
  // Reading ends once no process holds the write end: the parent has closed its copy above, and
  // the child's goes when it exits. Draining the pipe before waiting also means the child can't
  // block on a full one.
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  // wait4 reports the usage of this one child. getrusage with RUSAGE_CHILDREN would give the
  // largest peak among all children waited for so far, which would mix the runs.
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  RunResult r;
  // The child prints its time even when the workload failed, so the exit status has to be checked
  // as well as the text.
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::sscanf(out.c_str(), "seconds=%lf", &r.seconds) == 1;
  // Linux gives ru_maxrss in KiB: 65536 becomes 64.
  r.peakRssMb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  r.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return r;
}

int ChildMain(const std::string& which, const Target& t, const Params& p) {
  // Done before any thread exists and before the clock starts, so library set-up is not part of
  // the measured time.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto start = Clock::now();
  bool ok = false;
  // These names must match the ones main puts together from a prefix and a case name. An unknown
  // name runs nothing and leaves ok false, so the child exits with 1.
  if (which == "client-large") ok = RunClientLarge(t, p);
  if (which == "client-small") ok = RunClientSmall(t, p);
  if (which == "baseline-large") ok = RunBaselineLarge(t, p, false);
  if (which == "baseline-small") ok = RunBaselineSmall(t, p, false);
  if (which == "baseline_md5-large") ok = RunBaselineLarge(t, p, true);
  if (which == "baseline_md5-small") ok = RunBaselineSmall(t, p, true);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // RunChild expects this at the very start of the output; anything printed to standard output
  // before it would make the run count as failed.
  std::printf("seconds=%.6f\n", secs);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The same allocator settings as a tidemark process, for the client and its baselines alike.
  (void)tidemark::util::TuneAllocator();
  Params p;
  Target t;
  std::string child;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    // Set only by RunChild; it turns this process into the one that runs a single workload.
    if (k == "--child") child = v;
    else if (k == "--endpoint") t.endpoint = v;
    else if (k == "--ak") t.ak = v;
    else if (k == "--sk") t.sk = v;
    else if (k == "--cases") p.cases = v;
    else if (k == "--large-mib") p.largeMiB = std::stoll(v);
    else if (k == "--part-mib") p.partMiB = std::stoll(v);
    else if (k == "--large-inflight") p.largeInflight = std::stoi(v);
    else if (k == "--small-count") p.smallCount = std::stoi(v);
    else if (k == "--small-kib") p.smallKiB = std::stoll(v);
    else if (k == "--small-inflight") p.smallInflight = std::stoi(v);
    else if (k == "--repeat") p.repeat = std::max(1, std::stoi(v));
    else {
      std::fprintf(stderr, "unknown flag %s\n", k.c_str());
      return 2;
    }
  }
  // The child must leave here, before the code that starts stores and further children.
  if (!child.empty()) return ChildMain(child, t, p);

  // Every run gets a fresh store, so no run inherits the files (or the page cache) of another.
  auto runFresh = [&](const std::string& which) -> RunResult {
    std::string err;
    tidemark::testsupport::VexStoreOptions so;
    so.binary = (std::filesystem::path(SelfPath()).parent_path() / "vex-store").string();
    auto store = tidemark::testsupport::VexStoreProcess::Start(so, &err);
    if (!store) {
      std::fprintf(stderr, "cannot start vex-store: %s\n", err.c_str());
      return {};
    }
    // store stays in scope until RunChild has returned, so it outlives the child's uploads.
    Target fresh{store->endpoint(), store->accessKey(), store->secretKey()};
    return RunChild(which, fresh, p);
  };
  // The figures may come from different runs: 4.0 s with 90 MB and 3.5 s with 110 MB give 3.5 s
  // with 110 MB. One failed run makes the whole result a failure.
  auto best = [&](const std::string& which) -> RunResult {
    RunResult b = runFresh(which);
    for (int i = 1; i < p.repeat && b.ok; ++i) {
      RunResult r = runFresh(which);
      if (!r.ok) return r;
      if (r.seconds < b.seconds) b.seconds = r.seconds;
      b.peakRssMb = std::max(b.peakRssMb, r.peakRssMb);
      b.cpuSeconds = std::min(b.cpuSeconds, r.cpuSeconds);
    }
    return b;
  };

  // A failed case sets this to 1, but the remaining case still runs.
  int rc = 0;
  for (std::string name : {"large", "small"}) {
    if (p.cases.find(name) == std::string::npos) continue;
    RunResult base = best("baseline-" + name);
    RunResult cli = best("client-" + name);
    RunResult md5 = best("baseline_md5-" + name);
    if (!base.ok || !cli.ok || !md5.ok) {
      std::printf("case=%s error=run_failed baseline_ok=%d client_ok=%d\n", name.c_str(), base.ok, cli.ok);
      rc = 1;
      continue;
    }
    double bytes = name == "large" ? static_cast<double>(p.largeMiB << 20)
                                   : static_cast<double>(p.smallCount) * static_cast<double>(p.smallKiB << 10);
    // For the large case the objects counted are parts: 128 with the defaults.
    double objects = name == "large" ? static_cast<double>((p.largeMiB << 20) / (p.partMiB << 20))
                                     : static_cast<double>(p.smallCount);
    double inflight = name == "large" ? static_cast<double>(p.largeInflight * (p.partMiB << 20))
                                      : static_cast<double>(p.smallInflight * (p.smallKiB << 10));
    // Rates count 10^6 bytes per MB, while the RSS and in-flight figures count 2^20. The default
    // large case is 1073.7 MB, so a run of 2 s gives 536.9.
    double mbps = bytes / 1e6 / cli.seconds;
    double baseMbps = bytes / 1e6 / base.seconds;
    double md5Mbps = bytes / 1e6 / md5.seconds;
    // A ratio above 1 means that the client was faster than the baseline in question.
    std::printf("case=%s mb_per_sec=%.1f objects_per_sec=%.1f baseline_mb_per_sec=%.1f ratio=%.3f peak_rss_mb=%.1f "
                "baseline_peak_rss_mb=%.1f inflight_mb=%.1f md5_baseline_mb_per_sec=%.1f md5_ratio=%.3f "
                "cpu_s=%.2f baseline_cpu_s=%.2f md5_baseline_cpu_s=%.2f\n",
                name.c_str(), mbps, objects / cli.seconds, baseMbps, mbps / baseMbps, cli.peakRssMb, base.peakRssMb,
                inflight / 1048576.0, md5Mbps, mbps / md5Mbps, cli.cpuSeconds, base.cpuSeconds, md5.cpuSeconds);
    // Shows each case as soon as it is done, even when the output goes to a file or a pipe.
    std::fflush(stdout);
  }
  return rc;
}
