#pragma once
// Test helpers shared by the worker's integration and end-to-end tests: a temporary directory,
// the local VEX store as a child process (with its admin endpoints for fault rules and request
// statistics), deterministic file contents and a client to read objects back.
// Thread safety: one test thread.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kvo/vex_client.h"
#include "net/http_client.h"
#include "support/test_process.h"
#include "util/crypto.h"

namespace tidemark::worker_test {

inline constexpr const char* kAk = "AKWORKERTEST";
inline constexpr const char* kSk = "SKWORKERTESTSECRET";
inline constexpr const char* kAdminToken = "admin-token-worker";

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tidemark-worker-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    char* p = ::mkdtemp(buf.data());
    path_ = p ? p : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Deterministic bytes: the same (size, seed) always gives the same content.
inline std::string Pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline std::string Md5Hex(const std::string& data) { return util::HexEncode(util::Md5(data)); }

// The local VEX store with one credential pair and its admin endpoints on.
class Store {
 public:
  // Empty on success.
  std::string Start(const std::string& dir, const std::vector<std::string>& faultRules = {}) {
    std::string cred = dir + "/store-credentials";
    WriteFile(cred, std::string(kAk) + " " + kSk + "\n");
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--data", dir + "/store-data", "--credentials", cred,
                                     "--admin-token", kAdminToken};
    for (const auto& r : faultRules) {
      args.push_back("--fault");
      args.push_back(r);
    }
    std::string err;
    proc_ = testsupport::TestProcess::Start(testsupport::ToolPath("vex-store"), args, &err);
    if (!proc_) return err;
    auto c = kvo::vex::NewClient(kAk, kSk, endpoint());
    if (!c.ok()) return c.error().text();
    client_ = *c;
    return "";
  }
  std::string endpoint() const { return proc_->address(); }
  kvo::vex::Client& client() { return *client_; }

  // Replaces the fault rules (one per line); empty text clears them.
  bool SetFaults(const std::string& rules) { return admin(rules.empty() ? "DELETE" : "POST", "faults", rules).ok(); }
  // Request statistics: {"requests": N, "recent": [{method, path, query, status, fault, ...}]}.
  nlohmann::json Stats() {
    auto r = admin("GET", "stats", "");
    if (!r.ok()) return nlohmann::json::object();
    return nlohmann::json::parse(*r, nullptr, false);
  }
  void ClearStats() { (void)admin("DELETE", "stats", ""); }
  // Part uploads the store has stored, per upload id (kept after the upload ends).
  std::map<std::string, uint64_t> PartUploads() {
    std::map<std::string, uint64_t> out;
    auto r = admin("GET", "uploads", "");
    if (!r.ok()) return out;
    auto j = nlohmann::json::parse(*r, nullptr, false);
    if (j.is_discarded() || !j.contains("uploads")) return out;
    for (const auto& u : j["uploads"]) out[u.value("uploadId", "")] = u.value("partUploads", uint64_t{0});
    return out;
  }
  // Moves an upload's initiation time (Unix seconds).
  bool SetUploadInitiated(const std::string& uploadId, int64_t initiated) {
    return admin("POST", "upload?uploadId=" + uploadId, "{\"initiated\": " + std::to_string(initiated) + "}").ok();
  }

  // Object bytes, or nothing when the object cannot be read.
  std::optional<std::string> Get(const std::string& bucket, const std::string& object) {
    auto r = client_->GetObject(bucket, object);
    if (!r.ok()) return std::nullopt;
    auto data = net::ReadAll(*r->Body);
    (void)r->Body->Close();
    if (!data.ok()) return std::nullopt;
    return *data;
  }
  std::optional<kvo::vex::ObjectMeta> Head(const std::string& bucket, const std::string& object) {
    auto r = client_->GetObjectMeta(bucket, object);
    if (!r.ok()) return std::nullopt;
    return *r;
  }
  bool Put(const std::string& bucket, const std::string& object, const std::string& data) {
    return client_->PutObjectFromString(bucket, object, data, nullptr).ok();
  }

 private:
  Result<std::string> admin(const std::string& method, const std::string& what, const std::string& body) {
    net::HttpRequest req;
    req.method = method;
    req.url = "http://" + endpoint() + "/_devstack/" + what;
    req.headers.push_back({"X-Devstack-Admin-Token", kAdminToken});
    if (!body.empty()) req.bodyBuffer = body;
    std::string out;
    auto r = http_.DoAndRead(req, &out);
    if (!r.ok()) return r.error();
    if (r->statusCode >= 300) return Error("admin " + what + ": " + out);
    return out;
  }

  std::unique_ptr<testsupport::TestProcess> proc_;
  std::shared_ptr<kvo::vex::Client> client_;
  net::HttpClient http_;
};

}  // namespace tidemark::worker_test
