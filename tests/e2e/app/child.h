#pragma once
// Runs the tidemark executable as a child process with its standard output and error in
// files, so tests can read them at any time, signal it and wait for its exit status.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

namespace tidemark::e2e {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A temporary directory removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tidemark-e2e-app-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Join(const std::string& n) const { return path_ + "/" + n; }
  std::string Write(const std::string& n, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(Join(n)).parent_path());
    std::ofstream(Join(n), std::ios::binary) << content;
    return Join(n);
  }

 private:
  std::string path_;
};

class Child {
 public:
  // Starts TIDEMARK_BIN_DIR/tidemark with `args` in `outDir`, where its output files live.
  Child(const std::vector<std::string>& args, const std::string& outDir) {
    outPath_ = outDir + "/child.stdout";
    errPath_ = outDir + "/child.stderr";
    start_ = std::chrono::steady_clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // Relative paths resolve inside the test's own directory.
      if (::chdir(outDir.c_str()) != 0) ::_exit(126);
      // The test runner may block signals; the child starts with a clean mask.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      std::string bin = std::string(TIDEMARK_BIN_DIR) + "/tidemark";
      std::vector<char*> argv;
      argv.push_back(bin.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }

  // Waits up to `limit` for the exit; returns the exit status, or -1 on time-out/abnormal end.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        end_ = std::chrono::steady_clock::now();
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return code_;
  }

  std::string Stdout() const { return ReadFile(outPath_); }
  std::string Stderr() const { return ReadFile(errPath_); }
  // Time from start to exit (after Wait).
  std::chrono::milliseconds Lifetime() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end_ - start_);
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
  std::string outPath_, errPath_;
  std::chrono::steady_clock::time_point start_, end_;
};

// Polls `path` until it contains `text` or `limit` passes.
inline bool WaitForText(const std::string& path, const std::string& text,
                        std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace tidemark::e2e
