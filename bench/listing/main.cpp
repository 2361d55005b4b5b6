// bench-listing: the agent's directory listing (walk in lexical order without following links,
// a bounded queue to the writer thread, list files of FileSystemMaxCountPerfile lines) against a
// bare recursive walk that writes the same lines, over the same tree in the same run.
//
//   bench-listing [--files N] [--per-dir N] [--dir PATH]
//
// Prints: case=listing entries_per_sec=X baseline_entries_per_sec=Y ratio=R peak_rss_mb=M
// (peak_rss_mb is the process's peak after the listing, before the baseline runs).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent/fs_listing.h"
#include "agent/list_file.h"
#include "util/query_escape.h"

using namespace tidemark;
namespace fs = std::filesystem;

namespace {

double PeakRssMb() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

bool MakeTree(const fs::path& root, long files, long perDir) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return false;
  fs::path dir = root;
  for (long i = 0; i < files; ++i) {
    if (perDir > 0 && i % perDir == 0) {
      dir = root / ("d" + std::to_string(i / perDir));
      fs::create_directories(dir, ec);
      if (ec) return false;
    }
    fs::path p = dir / ("file " + std::to_string(i) + ".dat");
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
  }
  return true;
}

// The bare walk: unsorted recursive iteration, lstat, the same line, the same buffer size.
long BareWalk(const fs::path& root, const std::string& out) {
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  std::string buf;
  long n = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    const std::string path = it->path().string();
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    buf += util::QueryEscape(path);
    buf += " STANDARD ";
    buf += std::to_string(st.st_size);
    buf += '\n';
    if (buf.size() >= 4096) {
      if (::write(fd, buf.data(), buf.size()) < 0) break;
      buf.clear();
    }
    ++n;
  }
  if (!buf.empty() && ::write(fd, buf.data(), buf.size()) < 0) n = -1;
  ::close(fd);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  long files = 200000, perDir = 1000;
  std::string dirArg;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--files") files = std::atol(argv[i + 1]);
    else if (a == "--per-dir") perDir = std::atol(argv[i + 1]);
    else if (a == "--dir") dirArg = argv[i + 1];
  }
  const fs::path base = dirArg.empty() ? fs::temp_directory_path() / ("bench-listing-" + std::to_string(::getpid()))
                                       : fs::path(dirArg);
  const fs::path tree = base / "tree";
  const fs::path data = base / "data";
  fs::create_directories(data);
  if (!MakeTree(tree, files, perDir)) {
    std::fprintf(stderr, "bench-listing: cannot create the tree under %s\n", base.c_str());
    return 1;
  }

  // One untimed walk first, so both cases find the tree in the same (warm) caches.
  BareWalk(tree, (data / "warmup").string());

  agent::ListFileSettings ls;
  ls.DataPath = data.string();
  ls.Stem = "FILESYSTEM_bench_FS_dst";
  ls.MaxPerFile = 100000;
  long uploads = 0;
  agent::ListFileWriter writer(ls, [&uploads](const std::string&) {
    ++uploads;
    return Ok();
  });
  auto t0 = std::chrono::steady_clock::now();
  agent::ListingOutcome out = agent::ListDirectory(tree.string(), writer);
  double listSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double peak = PeakRssMb();
  if (out.WalkError || out.WriterError || out.CheckPoint.TotalCount != files) {
    std::fprintf(stderr, "bench-listing: listing wrote %lld of %ld lines\n",
                 static_cast<long long>(out.CheckPoint.TotalCount), files);
    return 1;
  }

  t0 = std::chrono::steady_clock::now();
  long bare = BareWalk(tree, (data / "baseline").string());
  double bareSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (bare != files) {
    std::fprintf(stderr, "bench-listing: baseline wrote %ld of %ld lines\n", bare, files);
    return 1;
  }
  const double rate = files / listSecs, baseRate = files / bareSecs;
  std::printf("case=listing entries_per_sec=%.0f baseline_entries_per_sec=%.0f ratio=%.2f peak_rss_mb=%.1f\n", rate,
              baseRate, rate / baseRate, peak);
  if (dirArg.empty()) {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  return 0;
}
