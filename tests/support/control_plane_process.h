#pragma once
// Starts the local control plane (build/bin/control-plane) for a test or benchmark in a fresh
// directory: a generated credentials file, a generated RSA key pair (the private key as PKCS#8
// PEM, the form the worker's RsaPrivateKeyFile takes), object lists and a tasks file built from
// a small C++ description. Stops the process and removes the directory when the object goes away.
//
//   ControlPlaneOptions opts;
//   ControlPlaneTask& t = opts.tasks.emplace_back();
//   t.taskId = "t1";
//   t.lines = {"a.txt STANDARD 10", "b.txt STANDARD 20"};
//   t.dstAccessKey = store->accessKey();  // encrypted with the generated public key
//   std::string err;
//   auto cp = tidemark::testsupport::ControlPlaneProcess::Start(opts, &err);
//   ASSERT_TRUE(cp) << err;
//   cp->endpoint();                          // "127.0.0.1:PORT", the agent's Server.Host
//   cp->accessKey(), cp->secretKey();        // the agent's Account keys
//   cp->privateKeyPath();                    // the agent's RsaPrivateKeyFile
//   nlohmann::json s = cp->Status();         // GET /status
//   cp->ExpireTokens(); cp->ExpireTokensAtReport(true); cp->FailReports(3); cp->RemoveTask("t1");
//
// Thread safety: Start/destructor from one thread; the accessors are read-only; the HTTP
// helpers may be called from any thread.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "test_process.h"  // same directory, so benchmarks can use this header too

namespace tidemark::testsupport {

// One migration task of the tasks file. Members left at their defaults are written as the
// tool's defaults; `extra` carries any further tasks-file member (e.g. {"offset": 12}).
struct ControlPlaneTask {
  std::string taskId;
  std::string name;  // empty: the task id
  int runningStatus = 2;
  int strategy = 0;
  std::string srcProvider = "HTTP";
  std::string srcBucket, srcPrefix, srcEndpoint, srcRegion;
  std::string dstBucket, dstPrefix, dstEndpoint, dstRegion, dstAcl, dstStorageClass, dstBucketStorageClass;
  int64_t dailyStartTime = 0, dailyEndTime = 1440;
  int keepPath = 0;
  // Plain credentials; the control plane sends them RSA-encrypted with the generated key.
  std::optional<std::string> srcAccessKey, srcSecretKey, dstAccessKey, dstSecretKey;
  // The object list: each entry becomes one line ending in a line feed ...
  std::vector<std::string> lines;
  // ... or these exact bytes instead (a missing final line feed, blank lines, CR LF ...).
  std::optional<std::string> listText;
  bool noObjectList = false;  // the task has no object list at all
  int64_t sliceLines = 0;     // 0: ControlPlaneOptions::sliceLines
  std::optional<std::string> listFileSliceName;  // "{task}" and "{index}" are replaced
  nlohmann::json extra = nlohmann::json::object();
};

struct ControlPlaneOptions {
  std::vector<ControlPlaneTask> tasks;
  int64_t sliceLines = 100;
  int64_t tokenTtlSeconds = 0;     // 0: the tool's default (30 days)
  std::string path;                // --path; empty: /v1/agent
  std::vector<std::string> faults; // each becomes --fault RULE
  std::vector<std::string> extraArgs;
  std::string binary;              // default: ToolPath("control-plane")
  // The account the control plane accepts signatures of; empty: a generated test pair.
  std::string accessKey, secretKey;
  // The store directory listings are uploaded to (getUploadSTS, fsNotify): its address, the
  // bucket and the store's session key. Empty endpoint: none.
  std::string uploadEndpoint, uploadBucket = "objectlist-temp";
  std::string uploadAccessKey, uploadSecretKey, uploadSessionToken;
};

// A plain (unsigned) HTTP exchange with the control plane.
struct PlainReply {
  int status = 0;
  std::string body;
  std::string error;  // transport failure (including a body cut short)
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class ControlPlaneProcess {
 public:
  // A control plane without tasks that accepts one account (a process under test registers
  // with it and finds nothing to do).
  static std::unique_ptr<ControlPlaneProcess> StartForAccount(const std::string& ak, const std::string& sk,
                                                              std::string* error) {
    ControlPlaneOptions o;
    o.accessKey = ak;
    o.secretKey = sk;
    return Start(o, error);
  }

  static std::unique_ptr<ControlPlaneProcess> Start(const ControlPlaneOptions& opts, std::string* error) {
    std::unique_ptr<ControlPlaneProcess> cp(new ControlPlaneProcess());
    std::string err = cp->prepare(opts);
    if (err.empty()) {
      std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--credentials", cp->dir_ + "/credentials",
                                       "--tasks", cp->tasksPath(), "--data", cp->dataDir(),
                                       "--admin-token", cp->adminToken_};
      if (!opts.path.empty()) args.insert(args.end(), {"--path", opts.path});
      if (opts.tokenTtlSeconds > 0) args.insert(args.end(), {"--token-ttl", std::to_string(opts.tokenTtlSeconds)});
      if (!opts.uploadEndpoint.empty()) {
        args.insert(args.end(), {"--upload-endpoint", opts.uploadEndpoint, "--upload-bucket", opts.uploadBucket,
                                 "--upload-credentials", cp->dir_ + "/upload-credentials"});
      }
      for (const auto& f : opts.faults) args.insert(args.end(), {"--fault", f});
      args.insert(args.end(), opts.extraArgs.begin(), opts.extraArgs.end());
      cp->proc_ = TestProcess::Start(opts.binary.empty() ? ToolPath("control-plane") : opts.binary, args, &err);
    }
    if (!cp->proc_) {
      if (error) *error = err;
      return nullptr;
    }
    cp->apiPath_ = opts.path.empty() ? "/v1/agent" : opts.path;
    return cp;
  }

  ~ControlPlaneProcess() {
    proc_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  std::string endpoint() const { return proc_->address(); }
  std::string url() const { return "http://" + proc_->address(); }
  int port() const { return proc_->port(); }
  const std::string& apiPath() const { return apiPath_; }
  const std::string& accessKey() const { return ak_; }
  const std::string& secretKey() const { return sk_; }
  const std::string& adminToken() const { return adminToken_; }
  const std::string& dir() const { return dir_; }
  std::string privateKeyPath() const { return dir_ + "/private.pem"; }
  std::string publicKeyPath() const { return dir_ + "/public.pem"; }
  std::string tasksPath() const { return dir_ + "/tasks.json"; }
  std::string dataDir() const { return dir_ + "/data"; }
  // The progress lines printed so far (one per task and report).
  std::string Output() const { return proc_->Output(); }
  TestProcess& process() { return *proc_; }

  // Unsigned GET of a path ("/status") or of a whole URL (a slice URL).
  PlainReply Get(const std::string& target) { return exchange("GET", target, "", {}); }

  // An admin request: `what` is the part after /_devstack/, e.g. "faults" or "task?taskId=t1".
  PlainReply Admin(const std::string& method, const std::string& what, const std::string& body = "") {
    return exchange(method, "/_devstack/" + what, body, {{"X-Devstack-Admin-Token", adminToken_}});
  }

  // GET /status decoded; a discarded value (is_discarded()) when it failed, with the reason.
  nlohmann::json Status(std::string* error = nullptr) {
    PlainReply r = Get("/status");
    if (r.status != 200 && error) *error = r.error.empty() ? "status " + std::to_string(r.status) + ": " + r.body : r.error;
    return r.status == 200 ? r.Json() : nlohmann::json(nlohmann::json::value_t::discarded);
  }
  // The /status record of one task; null when it is not there.
  nlohmann::json TaskStatus(const std::string& taskId) {
    nlohmann::json s = Status();
    if (!s.is_object() || !s.contains("tasks")) return nullptr;
    for (const auto& t : s["tasks"]) {
      if (t.value("taskId", "") == taskId) return t;
    }
    return nullptr;
  }

  // The fault switches; each returns whether the control plane accepted the change.
  bool ExpireTokens() { return Admin("POST", "tokens", R"({"expireNow":true})").status == 200; }
  // The first report (sliceDoneOnly: the first that finishes a slice) expires every token and is
  // refused with status 4, unapplied.
  bool ExpireTokensAtReport(bool sliceDoneOnly) {
    nlohmann::json b{{"expireAtReport", sliceDoneOnly ? "sliceDone" : "any"}};
    return Admin("POST", "tokens", b.dump()).status == 200;
  }
  bool SetTokenTtl(int64_t seconds) {
    return Admin("POST", "tokens", "{\"ttlSeconds\":" + std::to_string(seconds) + "}").status == 200;
  }
  bool FailReports(int64_t count, int statusCode = 2) {
    nlohmann::json b{{"count", count}, {"statusCode", statusCode}};
    return Admin("POST", "fail-reports", b.dump()).status == 200;
  }
  bool SetFaults(const std::string& rules) { return Admin("POST", "faults", rules).status == 200; }
  bool AddFault(const std::string& rule) { return Admin("POST", "faults?append", rule).status == 200; }
  bool RemoveTask(const std::string& taskId) { return Admin("DELETE", "task?taskId=" + taskId).status == 200; }
  // `change` holds any of runningStatus, dailyStartTime, dailyEndTime, dispatchDone.
  bool ChangeTask(const std::string& taskId, const nlohmann::json& change) {
    return Admin("POST", "task?taskId=" + taskId, change.dump()).status == 200;
  }

 private:
  ControlPlaneProcess() : http_(HttpOptions()) {}

  static net::HttpClientOptions HttpOptions() {
    net::HttpClientOptions o;
    o.connectTimeoutMs = 5000;
    o.followRedirects = false;
    o.stallTimeoutSeconds = 30;
    return o;
  }

  // One RSA key pair per test process: generating one costs more than everything else a test
  // start does. First: the PKCS#8 private key; second: the public key.
  static const std::pair<std::string, std::string>& KeyPair() {
    static const std::pair<std::string, std::string> pems = [] {
      std::pair<std::string, std::string> out;
      EVP_PKEY* key = EVP_RSA_gen(2048);
      BIO* priv = BIO_new(BIO_s_mem());
      BIO* pub = BIO_new(BIO_s_mem());
      if (key && priv && pub && PEM_write_bio_PKCS8PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
          PEM_write_bio_PUBKEY(pub, key) == 1) {
        char* data = nullptr;
        long n = BIO_get_mem_data(priv, &data);
        out.first.assign(data, static_cast<size_t>(n));
        n = BIO_get_mem_data(pub, &data);
        out.second.assign(data, static_cast<size_t>(n));
      }
      BIO_free(priv);
      BIO_free(pub);
      EVP_PKEY_free(key);
      return out;
    }();
    return pems;
  }

  static bool WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
    return static_cast<bool>(f);
  }

  static nlohmann::json TaskJson(const ControlPlaneTask& t, const std::string& listPath) {
    nlohmann::json j = {{"taskId", t.taskId}, {"name", t.name}, {"runningStatus", t.runningStatus},
                        {"strategy", t.strategy}, {"srcProvider", t.srcProvider}, {"srcBucket", t.srcBucket},
                        {"srcPrefix", t.srcPrefix}, {"srcEndpoint", t.srcEndpoint}, {"srcRegion", t.srcRegion},
                        {"dstBucket", t.dstBucket}, {"dstPrefix", t.dstPrefix}, {"dstEndpoint", t.dstEndpoint},
                        {"dstRegion", t.dstRegion}, {"dstAcl", t.dstAcl}, {"dstStorageClass", t.dstStorageClass},
                        {"dstBucketStorageClass", t.dstBucketStorageClass}, {"dailyStartTime", t.dailyStartTime},
                        {"dailyEndTime", t.dailyEndTime}, {"keepPath", t.keepPath}};
    const std::pair<const char*, const std::optional<std::string>*> optional[] = {
        {"srcAccessKey", &t.srcAccessKey}, {"srcSecretKey", &t.srcSecretKey}, {"dstAccessKey", &t.dstAccessKey},
        {"dstSecretKey", &t.dstSecretKey}, {"listFileSliceName", &t.listFileSliceName}};
    for (const auto& [key, value] : optional) {
      if (*value) j[key] = **value;
    }
    if (!listPath.empty()) j["objectList"] = listPath;
    if (t.sliceLines > 0) j["sliceLines"] = t.sliceLines;
    for (auto it = t.extra.begin(); it != t.extra.end(); ++it) j[it.key()] = it.value();
    return j;
  }

  // Writes the directory's files; an empty text on success.
  std::string prepare(const ControlPlaneOptions& opts) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "control-plane-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) return "mkdtemp failed";
    dir_ = buf.data();
    if (!opts.accessKey.empty()) ak_ = opts.accessKey;
    if (!opts.secretKey.empty()) sk_ = opts.secretKey;
    std::error_code ec;
    std::filesystem::create_directories(dir_ + "/lists", ec);
    const auto& [privatePem, publicPem] = KeyPair();
    if (privatePem.empty()) return "RSA key generation failed";
    bool ok = WriteFile(privateKeyPath(), privatePem) && WriteFile(publicKeyPath(), publicPem) &&
              WriteFile(dir_ + "/credentials", "# generated for a test\n" + ak_ + " " + sk_ + "\n") &&
              (opts.uploadEndpoint.empty() ||
               WriteFile(dir_ + "/upload-credentials", opts.uploadAccessKey + " " + opts.uploadSecretKey + " " +
                                                           opts.uploadSessionToken + "\n"));
    nlohmann::json tasks = nlohmann::json::array();
    for (size_t i = 0; i < opts.tasks.size() && ok; ++i) {
      const ControlPlaneTask& t = opts.tasks[i];
      std::string list;
      if (!t.noObjectList) {
        list = "lists/" + std::to_string(i) + ".txt";
        std::string text = t.listText.value_or("");
        if (!t.listText) {
          for (const auto& line : t.lines) text += line + "\n";
        }
        ok = WriteFile(dir_ + "/" + list, text);
      }
      tasks.push_back(TaskJson(t, list));
    }
    nlohmann::json file = {{"publicKey", "public.pem"}, {"sliceLines", opts.sliceLines}, {"tasks", tasks}};
    ok = ok && WriteFile(tasksPath(), file.dump(2));
    return ok ? "" : "cannot write the control plane's files in " + dir_;
  }

  PlainReply exchange(const std::string& method, const std::string& target, const std::string& body,
                      std::vector<std::pair<std::string, std::string>> headers) {
    net::HttpRequest req;
    req.method = method;
    req.url = target.rfind("http", 0) == 0 ? target : url() + target;
    req.headers = std::move(headers);
    if (!body.empty() || method == "POST" || method == "PUT") req.bodyBuffer = std::string_view(body);
    req.timeoutMs = 30000;
    PlainReply out;
    std::string text;
    auto r = http_.DoAndRead(req, &text);
    if (!r.ok()) {
      out.error = r.error().text;
      return out;
    }
    out.status = r->statusCode;
    out.body = std::move(text);
    return out;
  }

  std::string dir_;
  std::string apiPath_;
  std::string ak_ = "AKCONTROLPLANE0001", sk_ = "sk-control-plane-secret-0001", adminToken_ = "cp-admin-token";
  net::HttpClient http_;
  std::unique_ptr<TestProcess> proc_;
};

}  // namespace tidemark::testsupport
