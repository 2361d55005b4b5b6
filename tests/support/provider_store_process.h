#pragma once
// Starts a provider stand-in (s3-store, ...) for a test in a fresh directory: writes its key
// pair file and its object description, runs it under TestProcess (stopped and reaped in the
// destructor) and removes the directory afterwards.
// Thread safety: one test thread.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_process.h"

namespace tidemark::testsupport {

class ProviderStoreProcess {
 public:
  // `objects` is the "objects" array of the description; `extra` are further flags.
  static std::unique_ptr<ProviderStoreProcess> Start(const std::string& tool, const std::string& ak, const std::string& sk,
                                                     const nlohmann::json& objects, const std::vector<std::string>& extra,
                                                     std::string* err) {
    auto p = std::unique_ptr<ProviderStoreProcess>(new ProviderStoreProcess());
    char tmpl[] = "/tmp/tidemark-provider-XXXXXX";
    if (!mkdtemp(tmpl)) {
      *err = "mkdtemp failed";
      return nullptr;
    }
    p->dir_ = tmpl;
    std::ofstream(p->dir_ + "/keys") << ak << " " << sk << "\n";
    std::ofstream(p->dir_ + "/objects.json") << nlohmann::json{{"objects", objects}}.dump();
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--credentials", p->dir_ + "/keys", "--objects",
                                     p->dir_ + "/objects.json"};
    args.insert(args.end(), extra.begin(), extra.end());
    p->proc_ = TestProcess::Start(ToolPath(tool), args, err);
    if (!p->proc_) return nullptr;
    return p;
  }
  ~ProviderStoreProcess() {
    proc_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  int port() const { return proc_->port(); }
  std::string address() const { return proc_->address(); }
  std::string url() const { return "http://" + address(); }
  const std::string& dir() const { return dir_; }
  // What the stand-in printed after its "listening on" line (so far).
  std::string output() const { return proc_->Output(); }
  // The output once it holds `what` (lines come through a pipe, behind the replies), or as it
  // is after `limit`.
  std::string WaitForOutput(const std::string& what, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string out = proc_->Output();
    while (out.find(what) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      out = proc_->Output();
    }
    return out;
  }

 private:
  ProviderStoreProcess() = default;
  std::string dir_;
  std::unique_ptr<TestProcess> proc_;
};

}  // namespace tidemark::testsupport
