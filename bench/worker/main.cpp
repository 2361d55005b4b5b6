// Worker throughput: one `tidemark` worker process copies local files into the local VEX store
// through the task service (task-feeder), beside a baseline that PUTs the same bytes, read from
// the same files, with a bare libcurl loop at the same parallelism (multipart for the large
// object, one PUT per file for the medium and small ones; requests signed inline, nothing else).
//
//   bench-worker [--cases large,medium,small,s3] [--large-mib 2048] [--block-mib 8] [--multi 8]
//                [--medium-count 400] [--medium-kib 2048] [--small-count 20000] [--small-kib 16]
//                [--concurrency 32]
//                [--s3-count 5000] [--s3-kib 64] [--content-proof 1|0] [--rounds 3]
//
// Case s3: many objects from the s3-store stand-in (Signature Version 4 checked there) through
// the worker, beside a bare libcurl loop doing the same signed GETs and PUTs. A second line,
// case=s3_cpu, gives the CPU milliseconds per object of the worker, the VEX store and the source
// stand-in in the worker's run and of the loop and the two stand-ins in the baseline's: the three
// processes share the machine's cores, so the ratio follows their sums.
//
// Output, one line per case:
//   case=NAME mb_per_sec=X objects_per_sec=Y baseline_mb_per_sec=Z ratio=R peak_rss_mb=M cpu_s_per_gib=C
// with the worker's memory ration (ration_mb), the baseline's CPU per GiB and the store's CPU per
// GiB in either run (store_cpu_s_per_gib, baseline_store_cpu_s_per_gib: the VEX store's alone)
// beside them. Worker
// and baseline take turns `--rounds` times, each run copying into a fresh, empty store; the
// figures are those of the round with the median ratio, and round_ratios lists every round's own
// ratio.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../tests/e2e/worker/child_process.h"
#include "../../tests/support/test_process.h"
#include "../common/bare_request.h"
#include "../common/round_ratios.h"
#include "kvo/signer.h"
#include "kvo/vex_client.h"
#include "providers/s3/s3_client.h"
#include "util/crypto.h"
#include "util/time_format.h"
#include "util/allocator_tuning.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kAk = "BENCHWORKERAK";
constexpr const char* kSk = "bench-worker-secret";
constexpr const char* kToken = "bench-worker-token";

struct Params {
  std::string cases = "large,medium,small,s3";
  int s3Count = 5000;
  int64_t s3KiB = 64;
  int64_t largeMiB = 2048;
  int64_t blockMiB = 8;
  int multi = 8;
  int smallCount = 20000;
  int64_t smallKiB = 16;
  int mediumCount = 400;
  int64_t mediumKiB = 2048;
  int concurrency = 32;
  bool keep = false;  // leave the working directory (logs) behind
  bool contentProof = true;  // false: the worker takes no CRC-64 (SkipContentProof)
  std::string logLevel = "INFO";
  int rounds = 3;
};

// The tools live beside this program (build/bin).
std::string BinDir() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("build/bin") : self.parent_path().string();
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Progress on standard error, so a slow phase (disk, clean-up) shows where the time goes.
void Phase(const char* what) {
  static const auto t0 = Clock::now();
  std::fprintf(stderr, "bench-worker: %6.1fs %s\n", Seconds(Clock::now() - t0), what);
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Deterministic content: a 1 MiB pseudo-random block stamped with the file offset every 4 KiB.
void WritePatternFile(const std::string& path, int64_t size, uint64_t seed) {
  static const std::string block = [] {
    std::string b(1 << 20, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return b;
  }();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(2);
  }
  std::string chunk;
  for (int64_t off = 0; off < size; off += static_cast<int64_t>(block.size())) {
    size_t n = static_cast<size_t>(std::min<int64_t>(block.size(), size - off));
    chunk.assign(block.data(), n);
    for (size_t k = 0; k + 16 <= n; k += 4096) {
      uint64_t stamp[2] = {seed, static_cast<uint64_t>(off) + k};
      std::memcpy(chunk.data() + k, stamp, sizeof stamp);
    }
    if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) {
      std::perror("write");
      std::exit(2);
    }
  }
  ::close(fd);
}

bool PreadFull(int fd, char* buf, size_t n, off_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, off + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// ---- the bare libcurl baseline ----

// One baseline request against the bench's store.
long BareRequest(CURL* h, const std::string& endpoint, const std::string& method, const std::string& path,
                 const tidemark::kvo::ParamMap& params, const std::string* body, std::string* etag, std::string* reply) {
  return tidemark::bench::BareRequest(h, endpoint, kAk, kSk, method, path, params, body, etag, reply);
}

bool BaselineLarge(const std::string& endpoint, const std::string& file, const Params& p) {
  const int64_t size = p.largeMiB << 20;
  const int64_t partSize = p.blockMiB << 20;
  const int parts = static_cast<int>((size + partSize - 1) / partSize);
  CURL* h = curl_easy_init();
  std::string etag, reply, empty;
  if (BareRequest(h, endpoint, "POST", "/base/large.bin", {{"uploads", ""}}, &empty, &etag, &reply) != 200) return false;
  const std::string uploadId = nlohmann::json::parse(reply).value("uploadId", "");
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::string> etags(parts);
  std::vector<std::thread> threads;
  for (int w = 0; w < p.multi; ++w) {
    threads.emplace_back([&] {
      CURL* eh = curl_easy_init();
      for (int i = next++; i < parts && !failed; i = next++) {
        const int64_t off = static_cast<int64_t>(i) * partSize;
        std::string data(static_cast<size_t>(std::min(partSize, size - off)), '\0');
        if (!PreadFull(fd, data.data(), data.size(), off)) {
          failed = true;
          break;
        }
        std::string et, rep;
        if (BareRequest(eh, endpoint, "PUT", "/base/large.bin",
                        {{"uploadId", uploadId}, {"partNumber", std::to_string(i + 1)}}, &data, &et, &rep) != 200) {
          failed = true;
        }
        etags[i] = et;
      }
      curl_easy_cleanup(eh);
    });
  }
  for (auto& t : threads) t.join();
  ::close(fd);
  if (failed) return false;
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < parts; ++i) list.push_back({{"partNumber", i + 1}, {"eTag", etags[i]}});
  std::string complete = nlohmann::json{{"parts", list}}.dump();
  reply.clear();
  long st = BareRequest(h, endpoint, "POST", "/base/large.bin", {{"uploadId", uploadId}}, &complete, &etag, &reply);
  curl_easy_cleanup(h);
  return st == 200;
}

// One PUT per file of `size` bytes.
bool BaselineFiles(const std::string& endpoint, const std::vector<std::string>& files, int64_t size, const Params& p) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < p.concurrency; ++w) {
    threads.emplace_back([&] {
      CURL* eh = curl_easy_init();
      for (size_t i = next++; i < files.size() && !failed; i = next++) {
        int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
        std::string data(static_cast<size_t>(size), '\0');
        bool ok = fd >= 0 && PreadFull(fd, data.data(), data.size(), 0);
        if (fd >= 0) ::close(fd);
        std::string et, rep;
        if (!ok || BareRequest(eh, endpoint, "PUT", "/base/small/" + std::to_string(i), {}, &data, &et, &rep) != 200) {
          failed = true;
        }
      }
      curl_easy_cleanup(eh);
    });
  }
  for (auto& t : threads) t.join();
  return !failed;
}

constexpr const char* kS3Ak = "BENCHS3AK";
constexpr const char* kS3Sk = "bench-s3-secret";

size_t AppendCb(char* data, size_t size, size_t n, void* s) {
  static_cast<std::string*>(s)->append(data, size * n);
  return size * n;
}

// Signed GETs from the S3 stand-in and PUTs of the same bytes to the store, `concurrency`
// objects at a time.
bool BaselineS3(const std::string& s3Endpoint, const std::string& endpoint, size_t count, int64_t size, const Params& p) {
  auto s3 = tidemark::providers::s3::S3Client::New({kS3Ak, kS3Sk, "us-east-1", "http://" + s3Endpoint, nullptr, nullptr});
  if (!s3.ok()) return false;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < p.concurrency; ++w) {
    threads.emplace_back([&] {
      CURL* get = curl_easy_init();
      CURL* put = curl_easy_init();
      for (size_t i = next++; i < count && !failed; i = next++) {
        auto req = (*s3)->BuildRequest("GET", "s3b", "o" + std::to_string(i), {}, {});
        curl_slist* headers = nullptr;
        for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
        std::string data;
        curl_easy_reset(get);
        curl_easy_setopt(get, CURLOPT_URL, req.url.c_str());
        curl_easy_setopt(get, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(get, CURLOPT_WRITEFUNCTION, &AppendCb);
        curl_easy_setopt(get, CURLOPT_WRITEDATA, &data);
        long status = 0;
        bool ok = curl_easy_perform(get) == CURLE_OK;
        curl_easy_getinfo(get, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        std::string et, rep;
        if (!ok || status != 200 || static_cast<int64_t>(data.size()) != size ||
            BareRequest(put, endpoint, "PUT", "/base/s3/o" + std::to_string(i), {}, &data, &et, &rep) != 200) {
          failed = true;
        }
      }
      curl_easy_cleanup(get);
      curl_easy_cleanup(put);
    });
  }
  for (auto& t : threads) t.join();
  return !failed;
}

double ProcessCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// ---- the worker run ----

struct WorkerRun {
  bool ok = false;
  double seconds = 0;
  double peakRssMb = 0;
  double cpuSeconds = 0;
  double storeCpuSeconds = 0;  // the store's, during the run
  double minorFaults = 0;       // the worker's, start-up included
  int failed = 0;
};

// Peak RSS (VmHWM) in MiB, CPU seconds and minor page faults of a running process. A first
// touch of a page is costly on virtual machines (several microseconds here), so the faults
// are printed beside the CPU.
void ProcStats(pid_t pid, double* rssMb, double* cpu, double* minorFaults = nullptr) {
  std::istringstream st(ReadText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(st, line)) {
    if (line.rfind("VmHWM:", 0) == 0) *rssMb = std::stod(line.substr(6)) / 1024.0;
  }
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
  if (f.size() > 12) *cpu = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  if (minorFaults && f.size() > 7) *minorFaults = std::stod(f[7]);
}

WorkerRun RunWorker(const std::string& dir, const std::string& name, const std::string& tasks, size_t taskCount,
                    const Params& p) {
  WorkerRun out;
  const std::string bin = BinDir() + "/";
  tidemark::e2e::ChildProcess feeder, worker;
  std::string feederOut = dir + "/" + name + "-feeder.out";
  std::string err = feeder.Start(bin + "task-feeder",
                                 {"--listen", "127.0.0.1:0", "--token", kToken, "--tasks", tasks, "--max-retry", "1",
                                  "--expire", "600"},
                                 feederOut, dir + "/" + name + "-feeder.err");
  if (!err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return out;
  }
  std::string port;
  for (int i = 0; i < 400 && port.empty(); ++i) {
    std::istringstream in(ReadText(feederOut));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("listening on ", 0) == 0) port = line.substr(line.rfind(':') + 1);
    }
    if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (port.empty()) {
    std::fprintf(stderr, "task-feeder printed no address\n");
    return out;
  }
  std::filesystem::create_directories(dir + "/conf");
  std::ofstream(dir + "/conf/agent.conf")
      << "[Log]\nLogPath = " << dir << "/log\nLogLevel = " << p.logLevel << "\nLogSave = 3\n"
      << "[Agent]\nType = worker\nMaxCpus = 2\nRPCServerListenPort = " << port << "\nSecurityToken = " << kToken
      << "\n[Worker]\nAgentServer = 127.0.0.1\nShutdownTimeout = 30\nRenewTaskInterval = 10\n"
      << "RPCRequestInterval = 1\nRPCFreeRequestInterval = 10\nMaxConcurrency = " << p.concurrency
      << "\nMaxBandWidth = 100000\nRPCRequestMaxTasks = 500\nMigrateMaxRetryTimes = 3\nMultiMaxConcurrency = "
      << p.multi << "\nBlockSize = " << (p.blockMiB << 20) << "\nMaxMemUsed = 1\nMemUsedThreshHold = 1\n"
      << "SkipContentProof = " << (p.contentProof ? "false" : "true") << "\n";
  const auto start = Clock::now();
  err = worker.Start(bin + "tidemark", {"-c", dir + "/conf"}, dir + "/" + name + "-worker.out",
                     dir + "/" + name + "-worker.err");
  if (!err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return out;
  }
  auto exit = feeder.WaitExit(std::chrono::seconds(600));
  out.seconds = Seconds(Clock::now() - start);
  ProcStats(worker.pid(), &out.peakRssMb, &out.cpuSeconds, &out.minorFaults);
  worker.Signal(SIGTERM);
  worker.WaitExit(std::chrono::seconds(40));
  size_t results = 0;
  std::istringstream in(ReadText(feederOut));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != '{') continue;
    ++results;
    if (line.find("\"succeeded\":true") == std::string::npos) ++out.failed;
  }
  out.ok = exit.has_value() && *exit == 0 && results == taskCount && out.failed == 0;
  if (!out.ok) std::fprintf(stderr, "%s: %zu results, %d failed (see %s)\n", name.c_str(), results, out.failed, dir.c_str());
  return out;
}

std::string TaskLine(const std::string& file, const std::string& prefix, const std::string& endpoint, int64_t size,
                     const std::string& id) {
  nlohmann::json j = {{"SrcType", 13},
                      {"SrcObjectName", file},
                      {"SrcPrefix", prefix},
                      {"DstAkEncrypt", tidemark::util::Base64Encode(kAk)},
                      {"DstSkEncrypt", tidemark::util::Base64Encode(kSk)},
                      {"DstEndpoint", endpoint},
                      {"DstBucketName", "bench"},
                      {"DstPrefix", "worker"},
                      {"DstStorageClass", "STANDARD"},
                      {"ObjectSize", size},
                      {"MigTaskInfoID", "bench"},
                      {"TaskID", id}};
  return j.dump() + "\n";
}

void Report(const std::string& name, int64_t bytes, size_t objects, const WorkerRun& w, double baseSeconds,
            double baseCpu, double baseStoreCpu, const std::string& roundRatios, const Params& p) {
  const double mb = static_cast<double>(bytes) / (1 << 20);
  const double gib = static_cast<double>(bytes) / (1 << 30);
  const double workerMbps = mb / w.seconds;
  const double baseMbps = mb / baseSeconds;
  std::printf(
      "case=%s mb_per_sec=%.1f objects_per_sec=%.1f baseline_mb_per_sec=%.1f ratio=%.3f peak_rss_mb=%.1f "
      "cpu_s_per_gib=%.2f baseline_objects_per_sec=%.1f baseline_cpu_s_per_gib=%.2f ration_mb=%lld seconds=%.2f "
      "baseline_seconds=%.2f rounds=%d round_ratios=%s store_cpu_s_per_gib=%.2f baseline_store_cpu_s_per_gib=%.2f "
      "worker_faults_per_object=%.1f\n",
      name.c_str(), workerMbps, objects / w.seconds, baseMbps, workerMbps / baseMbps, w.peakRssMb, w.cpuSeconds / gib,
      objects / baseSeconds, baseCpu / gib,
      static_cast<long long>(std::min<int64_t>(int64_t{1} << 30, (p.blockMiB << 20) * p.multi) >> 20), w.seconds,
      baseSeconds, p.rounds, roundRatios.c_str(), w.storeCpuSeconds / gib, baseStoreCpu / gib,
      w.minorFaults / static_cast<double>(std::max<size_t>(objects, 1)));
  std::fflush(stdout);
}

// A store of its own for one timed run, empty at the start: every run creates its objects, as a
// migration does. (Replacing objects costs the store far more, in the kernel's freeing of the
// old files, and earlier rounds would otherwise leave later ones a different store.)
class FreshStore {
 public:
  FreshStore(const std::string& dir, int n) : data_(dir + "/store-" + std::to_string(n)) {
    std::string err;
    proc_ = tidemark::testsupport::TestProcess::Start(
        BinDir() + "/vex-store", {"--listen", "127.0.0.1:0", "--data", data_, "--credentials", dir + "/credentials"},
        &err);
    if (!proc_) std::fprintf(stderr, "vex-store: %s\n", err.c_str());
  }
  ~FreshStore() {
    proc_.reset();
    std::error_code ec;
    std::filesystem::remove_all(data_, ec);
  }
  bool ok() const { return proc_ != nullptr; }
  std::string endpoint() const { return proc_ ? proc_->address() : std::string(); }
  // The store's CPU seconds so far: the store shares the machine with the side measured.
  double cpuSeconds() const {
    double rss = 0, cpu = 0;
    if (proc_) ProcStats(proc_->pid(), &rss, &cpu);
    return cpu;
  }

 private:
  std::string data_;
  std::unique_ptr<tidemark::testsupport::TestProcess> proc_;
};

// Worker and baseline take turns `rounds` times (round_ratios.h), each run against a fresh store;
// the peak RSS reported is the highest of the worker's runs.
struct Measurement {
  bool workerOk = true, baselineOk = true;
  WorkerRun worker;
  double baseSeconds = 0, baseCpu = 0;
  double baseStoreCpu = 0;  // the store's CPU seconds during the baseline run
  size_t medianRound = 0;   // the round whose figures these are
  std::string roundRatios;  // each round's worker rate over its baseline's
};

// runWorker(endpoint) and runBaseline(endpoint) copy into the store at `endpoint`.
template <class WorkerFn, class BaselineFn>
Measurement Alternate(const std::string& dir, int rounds, WorkerFn runWorker, BaselineFn runBaseline) {
  Measurement m;
  std::vector<WorkerRun> workers;
  std::vector<std::pair<double, double>> baselines;  // seconds, CPU seconds
  std::vector<double> baseStoreCpus;
  tidemark::bench::RoundRatios ratios(3);
  int stores = 0;
  for (int round = 0; round < rounds; ++round) {
    WorkerRun w;
    {
      FreshStore store(dir, ++stores);
      // Each side starts with the bytes the other one wrote on disk, and the files of the last
      // store freed: the kernel's write-back and freeing would otherwise be charged to this run.
      ::sync();
      const double store0 = store.cpuSeconds();
      if (store.ok()) w = runWorker(store.endpoint());
      w.storeCpuSeconds = store.cpuSeconds() - store0;
    }
    bool baseOk = false;
    double baseSeconds = 0, baseCpu = 0, baseStoreCpu = 0;
    {
      FreshStore store(dir, ++stores);
      ::sync();
      const double cpu0 = ProcessCpuSeconds();
      const double store0 = store.cpuSeconds();
      const auto t0 = Clock::now();
      baseOk = store.ok() && runBaseline(store.endpoint());
      baseSeconds = Seconds(Clock::now() - t0);
      baseCpu = ProcessCpuSeconds() - cpu0;
      baseStoreCpu = store.cpuSeconds() - store0;
    }
    m.workerOk = m.workerOk && w.ok;
    m.baselineOk = m.baselineOk && baseOk;
    if (!m.workerOk || !m.baselineOk) return m;
    ratios.Add(baseSeconds / w.seconds);
    std::fprintf(stderr, "bench-worker: round %d worker_seconds=%.2f baseline_seconds=%.2f ratio=%.3f\n", round + 1,
                 w.seconds, baseSeconds, baseSeconds / w.seconds);
    workers.push_back(w);
    baselines.emplace_back(baseSeconds, baseCpu);
    baseStoreCpus.push_back(baseStoreCpu);
  }
  ::sync();
  double peak = 0;
  for (const auto& w : workers) peak = std::max(peak, w.peakRssMb);
  const size_t mid = ratios.MedianRound();
  m.roundRatios = ratios.Text();
  m.worker = workers[mid];
  m.worker.peakRssMb = peak;
  m.baseSeconds = baselines[mid].first;
  m.baseCpu = baselines[mid].second;
  m.baseStoreCpu = baseStoreCpus[mid];
  m.medianRound = mid;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  // The baseline loop runs in this process under the allocator settings the worker process has.
  (void)tidemark::util::TuneAllocator();
  Params p;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--cases") p.cases = v;
    else if (k == "--large-mib") p.largeMiB = std::stoll(v);
    else if (k == "--block-mib") p.blockMiB = std::stoll(v);
    else if (k == "--multi") p.multi = std::stoi(v);
    else if (k == "--small-count") p.smallCount = std::stoi(v);
    else if (k == "--small-kib") p.smallKiB = std::stoll(v);
    else if (k == "--medium-count") p.mediumCount = std::stoi(v);
    else if (k == "--medium-kib") p.mediumKiB = std::stoll(v);
    else if (k == "--concurrency") p.concurrency = std::stoi(v);
    else if (k == "--s3-count") p.s3Count = std::stoi(v);
    else if (k == "--s3-kib") p.s3KiB = std::stoll(v);
    else if (k == "--keep") p.keep = v == "1" || v == "true";
    else if (k == "--content-proof") p.contentProof = v == "1" || v == "true";
    else if (k == "--log-level") p.logLevel = v;
    else if (k == "--rounds") p.rounds = std::max(1, std::stoi(v));
    else {
      std::fprintf(stderr, "unknown flag %s\n", k.c_str());
      return 2;
    }
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  char tmpl[] = "/tmp/bench-worker-XXXXXX";
  if (!::mkdtemp(tmpl)) return 2;
  const std::string dir = tmpl;
  std::ofstream(dir + "/credentials") << kAk << " " << kSk << "\n";
  std::string err;
  int rc = 0;

  if (p.cases.find("large") != std::string::npos) {
    const int64_t size = p.largeMiB << 20;
    const std::string file = dir + "/src-large/large.bin";
    Phase("large: writing the source file");
    WritePatternFile(file, size, 1);
    bool sizeOk = true;
    Measurement m = Alternate(
        dir, p.rounds,
        [&](const std::string& endpoint) {
          Phase("large: worker run");
          std::ofstream(dir + "/large.jsonl") << TaskLine(file, dir + "/src-large/", endpoint, size, "large");
          WorkerRun w = RunWorker(dir, "large", dir + "/large.jsonl", 1, p);
          auto client = tidemark::kvo::vex::NewClient(kAk, kSk, endpoint);
          auto meta = (*client)->GetObjectMeta("bench", "worker/large.bin");
          sizeOk = sizeOk && meta.ok() && meta->ContentLength == size;
          return w;
        },
        [&](const std::string& endpoint) {
          Phase("large: baseline run");
          return BaselineLarge(endpoint, file, p);
        });
    if (!m.workerOk || !m.baselineOk || !sizeOk) {
      std::printf("case=large error=run_failed worker_ok=%d baseline_ok=%d size_ok=%d\n", m.workerOk, m.baselineOk,
                  sizeOk);
      rc = 1;
    } else {
      Report("large", size, 1, m.worker, m.baseSeconds, m.baseCpu, m.baseStoreCpu, m.roundRatios, p);
    }
    Phase("large: clean-up");
    std::filesystem::remove_all(dir + "/src-large");
  }

  // Many files, one PUT each: `small` (16 KiB by default) and `medium` (2 MiB, read whole by
  // the task threads and hashed in their shared MD5 lanes).
  auto filesCase = [&](const std::string& name, int count, int64_t kib) {
    const int64_t size = kib << 10;
    Phase((name + ": writing the source files").c_str());
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
      std::string file = dir + "/src-" + name + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i);
      WritePatternFile(file, size, static_cast<uint64_t>(i) + 2);
      files.push_back(file);
    }
    Measurement m = Alternate(
        dir, p.rounds,
        [&](const std::string& endpoint) {
          Phase((name + ": worker run").c_str());
          std::string list;
          for (size_t i = 0; i < files.size(); ++i) {
            list += TaskLine(files[i], dir + "/src-" + name + "/", endpoint, size, name + "-" + std::to_string(i));
          }
          std::ofstream(dir + "/" + name + ".jsonl") << list;
          return RunWorker(dir, name, dir + "/" + name + ".jsonl", files.size(), p);
        },
        [&](const std::string& endpoint) {
          Phase((name + ": baseline run").c_str());
          return BaselineFiles(endpoint, files, size, p);
        });
    if (!m.workerOk || !m.baselineOk) {
      std::printf("case=%s error=run_failed worker_ok=%d baseline_ok=%d\n", name.c_str(), m.workerOk, m.baselineOk);
      rc = 1;
    } else {
      Report(name.c_str(), size * count, files.size(), m.worker, m.baseSeconds, m.baseCpu, m.baseStoreCpu,
             m.roundRatios, p);
    }
    std::filesystem::remove_all(dir + "/src-" + name);
  };
  if (p.cases.find("medium") != std::string::npos) filesCase("medium", p.mediumCount, p.mediumKiB);
  if (p.cases.find("small") != std::string::npos) filesCase("small", p.smallCount, p.smallKiB);

  if (p.cases.find("s3") != std::string::npos) {
    const int64_t size = p.s3KiB << 10;
    Phase("s3: writing the source objects");
    nlohmann::json objects = nlohmann::json::array();
    std::vector<nlohmann::json> tasks;
    for (int i = 0; i < p.s3Count; ++i) {
      const std::string file = dir + "/src-s3/o" + std::to_string(i);
      WritePatternFile(file, size, static_cast<uint64_t>(i) + 7);
      objects.push_back({{"bucket", "s3b"}, {"key", "o" + std::to_string(i)}, {"file", file}});
      nlohmann::json j = {{"SrcType", 6},
                          {"SrcAkEncrypt", tidemark::util::Base64Encode(kS3Ak)},
                          {"SrcSkEncrypt", tidemark::util::Base64Encode(kS3Sk)},
                          {"SrcBucketName", "s3b"},
                          {"SrcObjectName", "o" + std::to_string(i)},
                          {"SrcRegion", "us-east-1"},
                          {"SrcStorageClass", "STANDARD"},
                          {"DstAkEncrypt", tidemark::util::Base64Encode(kAk)},
                          {"DstSkEncrypt", tidemark::util::Base64Encode(kSk)},
                          {"DstBucketName", "bench"},
                          {"DstObjectName", "s3/o" + std::to_string(i)},
                          {"DstStorageClass", "STANDARD"},
                          {"ObjectSize", size},
                          {"MigTaskInfoID", "bench"},
                          {"TaskID", "s3-" + std::to_string(i)}};
      tasks.push_back(std::move(j));
    }
    std::ofstream(dir + "/s3-objects.json") << nlohmann::json{{"objects", objects}}.dump();
    std::ofstream(dir + "/s3-credentials") << kS3Ak << " " << kS3Sk << "\n";
    auto s3 = tidemark::testsupport::TestProcess::Start(
        BinDir() + "/s3-store",
        {"--listen", "127.0.0.1:0", "--objects", dir + "/s3-objects.json", "--credentials", dir + "/s3-credentials"}, &err);
    if (!s3) {
      std::printf("case=s3 error=s3_store_failed\n");
      rc = 1;
    } else {
      // The source stand-in's CPU in each run, in round order.
      std::vector<double> workerSourceCpu, baselineSourceCpu;
      auto sourceCpu = [&] {
        double rss = 0, cpu = 0;
        ProcStats(s3->pid(), &rss, &cpu);
        return cpu;
      };
      Measurement m = Alternate(
          dir, p.rounds,
          [&](const std::string& endpoint) {
            Phase("s3: worker run");
            // The stand-ins' addresses are known only now: they go into every task line.
            std::string lines;
            for (auto& j : tasks) {
              j["SrcEndpoint"] = "http://" + s3->address();
              j["DstEndpoint"] = endpoint;
              lines += j.dump() + "\n";
            }
            std::ofstream(dir + "/s3.jsonl") << lines;
            const double s0 = sourceCpu();
            WorkerRun w = RunWorker(dir, "s3", dir + "/s3.jsonl", static_cast<size_t>(p.s3Count), p);
            workerSourceCpu.push_back(sourceCpu() - s0);
            return w;
          },
          [&](const std::string& endpoint) {
            Phase("s3: baseline run");
            const double s0 = sourceCpu();
            const bool ok = BaselineS3(s3->address(), endpoint, static_cast<size_t>(p.s3Count), size, p);
            baselineSourceCpu.push_back(sourceCpu() - s0);
            return ok;
          });
      if (!m.workerOk || !m.baselineOk) {
        std::printf("case=s3 error=run_failed worker_ok=%d baseline_ok=%d\n", m.workerOk, m.baselineOk);
        rc = 1;
      } else {
        Report("s3", size * p.s3Count, static_cast<size_t>(p.s3Count), m.worker, m.baseSeconds, m.baseCpu,
               m.baseStoreCpu, m.roundRatios, p);
        // Every process's CPU per object in the median round: the worker's four requests per object
        // against the baseline's two, and what each costs the two stand-ins on the same cores.
        const double perObject = 1e3 / static_cast<double>(p.s3Count);
        std::printf(
            "case=s3_cpu worker_ms_per_object=%.3f baseline_ms_per_object=%.3f store_ms_per_object=%.3f "
            "baseline_store_ms_per_object=%.3f source_ms_per_object=%.3f baseline_source_ms_per_object=%.3f\n",
            m.worker.cpuSeconds * perObject, m.baseCpu * perObject, m.worker.storeCpuSeconds * perObject,
            m.baseStoreCpu * perObject, workerSourceCpu.at(m.medianRound) * perObject,
            baselineSourceCpu.at(m.medianRound) * perObject);
      }
    }
  }

  Phase("removing the working directory");
  if (p.keep) {
    std::fprintf(stderr, "working directory kept: %s\n", dir.c_str());
  } else {
    std::filesystem::remove_all(dir);
  }
  curl_global_cleanup();
  Phase("done");
  return rc;
}
