#pragma once
// Starts the local VEX store (build/bin/vex-store) for a test or benchmark in a fresh data
// directory with a generated credentials file, and stops it (and removes the directory) when the
// object goes away.
//
//   std::string err;
//   auto store = tidemark::testsupport::VexStoreProcess::Start({}, &err);
//   ASSERT_TRUE(store) << err;
//   store->endpoint();          // "127.0.0.1:PORT"
//   store->accessKey(), store->secretKey();                 // long-term pair
//   store->sessionAccessKey(), ...SecretKey(), ...Token();  // pair that requires the token
//
// Options add fault rules ("mode=503,count=4", see docs/devstack.md), the service domain for
// virtual-host addressing, or any other flag.
// Thread safety: Start/destructor from one thread; the accessors are read-only.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "test_process.h"  // same directory, so benchmarks can use this header too

namespace tidemark::testsupport {

struct VexStoreOptions {
  std::vector<std::string> faults;       // each becomes --fault RULE
  std::string domain = "vexstore.com";   // the client's default service domain
  std::vector<std::string> extraArgs;
  std::string binary;                    // default: ToolPath("vex-store")
};

class VexStoreProcess {
 public:
  static std::unique_ptr<VexStoreProcess> Start(const VexStoreOptions& opts, std::string* error) {
    std::unique_ptr<VexStoreProcess> s(new VexStoreProcess());
    std::string tmpl = (std::filesystem::temp_directory_path() / "vexstore-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
      if (error) *error = "mkdtemp failed";
      return nullptr;
    }
    s->dir_ = buf.data();
    std::string data = s->dir_ + "/data";
    std::filesystem::create_directories(data);
    std::string creds = s->dir_ + "/credentials";
    {
      std::ofstream f(creds);
      f << "# generated for a test\n"
        << s->ak_ << " " << s->sk_ << "\n"
        << s->sessionAk_ << " " << s->sessionSk_ << " " << s->token_ << "\n";
    }
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--data", data, "--credentials", creds,
                                     "--domain", opts.domain};
    for (const auto& f : opts.faults) {
      args.push_back("--fault");
      args.push_back(f);
    }
    args.insert(args.end(), opts.extraArgs.begin(), opts.extraArgs.end());
    std::string err;
    s->proc_ = TestProcess::Start(opts.binary.empty() ? ToolPath("vex-store") : opts.binary, args, &err);
    if (!s->proc_) {
      if (error) *error = err;
      return nullptr;
    }
    return s;
  }

  ~VexStoreProcess() {
    proc_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  std::string endpoint() const { return proc_->address(); }
  int port() const { return proc_->port(); }
  std::string dataDir() const { return dir_ + "/data"; }
  const std::string& accessKey() const { return ak_; }
  const std::string& secretKey() const { return sk_; }
  const std::string& sessionAccessKey() const { return sessionAk_; }
  const std::string& sessionSecretKey() const { return sessionSk_; }
  const std::string& sessionToken() const { return token_; }
  TestProcess& process() { return *proc_; }

 private:
  VexStoreProcess() = default;
  std::string dir_;
  std::string ak_ = "AKLOCALTEST0001", sk_ = "sk-local-test-secret-0001";
  std::string sessionAk_ = "AKSESSION0001", sessionSk_ = "sk-session-secret-0001", token_ = "session-token-0001";
  std::unique_ptr<TestProcess> proc_;
};

}  // namespace tidemark::testsupport
