#pragma once
// Starts a dev-stack tool (build/bin/<tool>) as a child process for a test, reads the
// "listening on HOST:PORT" line the tool prints first on standard output, and stops the
// child (SIGTERM, then SIGKILL after a grace period) and reaps it when the object goes away,
// so a test that stops half-way on a failed assertion leaves nothing running. Should the test
// binary itself die, the kernel kills the child too.
//
//   std::string err;
//   auto store = tidemark::testsupport::TestProcess::Start(
//       tidemark::testsupport::ToolPath("vex-store"), {"--listen", "127.0.0.1:0", ...}, &err);
//   ASSERT_TRUE(store) << err;
//   ... store->host(), store->port(), store->address() ...
//
// Everything the child prints on standard output after the first line is kept (Output());
// standard error is inherited, so the tool's diagnostics show up in the test log.
// Thread safety: Start/Stop/destructor from one thread; Output() may be called from any thread.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tidemark::testsupport {

// Path of a built tool, e.g. ToolPath("vex-store"). TIDEMARK_BIN_DIR is defined for
// integration and end-to-end tests by the build.
inline std::string ToolPath(const std::string& name) {
#ifdef TIDEMARK_BIN_DIR
  return std::string(TIDEMARK_BIN_DIR) + "/" + name;
#else
  return "build/bin/" + name;
#endif
}

class TestProcess {
 public:
  // Starts `path` with `args` (argv[0] is added) and waits at most `startTimeout` for the
  // first line. Returns null and fills *error when the tool cannot be started, exits early or
  // prints something other than "listening on HOST:PORT" first.
  static std::unique_ptr<TestProcess> Start(const std::string& path, const std::vector<std::string>& args,
                                            std::string* error,
                                            std::chrono::milliseconds startTimeout = std::chrono::seconds(20)) {
    std::unique_ptr<TestProcess> p(new TestProcess());
    std::string err = p->spawn(path, args, startTimeout);
    if (!err.empty()) {
      if (error) *error = err;
      p->Stop();
      return nullptr;
    }
    return p;
  }

  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;
  ~TestProcess() { Stop(); }

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  std::string address() const { return host_ + ":" + std::to_string(port_); }
  pid_t pid() const { return pid_; }

  // Standard output printed after the first line (so far).
  std::string Output() const {
    std::lock_guard<std::mutex> lk(outMu_);
    return output_;
  }

  // Sends SIGTERM, waits up to `grace` for the exit, then SIGKILLs. Returns the raw wait
  // status (or -1 when the process was never started or has already been reaped).
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    int status = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      auto deadline = std::chrono::steady_clock::now() + grace;
      bool reaped = false;
      while (std::chrono::steady_clock::now() < deadline) {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR)) {
          reaped = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!reaped) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
      }
      pid_ = -1;
    }
    stopDrain_ = true;
    if (drain_.joinable()) drain_.join();
    if (outFd_ >= 0) {
      ::close(outFd_);
      outFd_ = -1;
    }
    return status;
  }

 private:
  TestProcess() = default;

  std::string spawn(const std::string& path, const std::vector<std::string>& args,
                    std::chrono::milliseconds startTimeout) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    outFd_ = fds[0];
    // Carries errno back when exec fails; closed by a successful exec.
    int execFds[2];
    if (::pipe2(execFds, O_CLOEXEC) != 0) {
      ::close(fds[1]);
      return std::string("pipe: ") + std::strerror(errno);
    }
    // Everything the child touches is prepared here: between fork and exec only
    // async-signal-safe calls are allowed.
    std::vector<std::string> argvStore;
    argvStore.push_back(path);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      // A test binary that crashes or is killed by a time-out runs no destructor; the kernel
      // then ends the tool, so no server outlives its test (and holds the runner's output pipe).
      // The signal follows the thread that forked: start tools from the test's own thread.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the parent is already gone
      if (::dup2(fds[1], STDOUT_FILENO) >= 0) ::execve(path.c_str(), argv.data(), environ);
      int e = errno;
      while (::write(execFds[1], &e, sizeof e) < 0 && errno == EINTR) {
      }
      ::_exit(127);
    }
    int forkErr = errno;
    ::close(fds[1]);
    ::close(execFds[1]);
    if (pid < 0) {
      ::close(execFds[0]);
      return std::string("fork: ") + std::strerror(forkErr);
    }
    pid_ = pid;
    int execErr = 0;
    ssize_t n;
    while ((n = ::read(execFds[0], &execErr, sizeof execErr)) < 0 && errno == EINTR) {
    }
    ::close(execFds[0]);
    if (n > 0) return "spawn " + path + ": " + std::strerror(execErr);

    // Read up to the first line feed; keep whatever came after it.
    std::string buf;
    auto deadline = std::chrono::steady_clock::now() + startTimeout;
    while (buf.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return path + ": no \"listening on\" line in time";
      pollfd pfd{outFd_, POLLIN, 0};
      int pr = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (pr < 0 && errno == EINTR) continue;
      if (pr <= 0) continue;
      char tmp[4096];
      ssize_t n = ::read(outFd_, tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return path + ": exited before printing its address; output: " + buf;
      buf.append(tmp, static_cast<size_t>(n));
    }
    size_t nl = buf.find('\n');
    std::string line = buf.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    output_ = buf.substr(nl + 1);
    const std::string prefix = "listening on ";
    if (line.compare(0, prefix.size(), prefix) != 0) return path + ": unexpected first line: " + line;
    std::string addr = line.substr(prefix.size());
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return path + ": no port in: " + line;
    host_ = addr.substr(0, colon);
    if (host_.size() >= 2 && host_.front() == '[' && host_.back() == ']') host_ = host_.substr(1, host_.size() - 2);
    try {
      port_ = std::stoi(addr.substr(colon + 1));
    } catch (...) {
      return path + ": bad port in: " + line;
    }
    drain_ = std::thread([this] { drainLoop(); });
    return "";
  }

  // Keeps the pipe empty so a chatty tool never blocks on its standard output.
  void drainLoop() {
    while (!stopDrain_) {
      pollfd pfd{outFd_, POLLIN, 0};
      int pr = ::poll(&pfd, 1, 50);
      if (pr <= 0) continue;
      char tmp[4096];
      ssize_t n = ::read(outFd_, tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard<std::mutex> lk(outMu_);
      output_.append(tmp, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int outFd_ = -1;
  std::string host_;
  int port_ = 0;
  std::thread drain_;
  std::atomic<bool> stopDrain_{false};
  mutable std::mutex outMu_;
  std::string output_;
};

}  // namespace tidemark::testsupport
