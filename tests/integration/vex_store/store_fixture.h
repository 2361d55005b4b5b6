/*
 * Turns a filled-in SignedRequest into raw HTTP bytes and exchanges them with a store process that
 * is started for each test. Put, Get and Head fill the struct and hand it to Do, which calls
 * BuildRequest and uses a new connection per call. Admin writes its own unsigned request and goes
 * through Raw instead. SetUp creates the directory and the credentials file before StartStore
 * launches the process, and the request helpers all need that running store_. A test may call
 * StartStore again to restart over the same data.
 */
#pragma once
// Starts build/bin/vex-store on 127.0.0.1 with a fresh data directory and sends it signed
// requests built byte by byte, so every test sees the store exactly as a client would.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kvo/request.h"
#include "kvo/signer.h"
#include "support/test_process.h"
#include "util/crypto.h"
#include "util/time_format.h"
#include "integration/vex_store/raw_client.h"

namespace tidemark::testsupport {

// The defaults describe a correctly signed GET by AK1, a key that SetUp writes to the credentials
// file, so a test sets just the fields it cares about.
struct SignedRequest {
  std::string method = "GET";
  std::string uri;  // decoded path, e.g. "/bucket/key"
  kvo::ParamMap params;
  std::vector<std::pair<std::string, std::string>> headers;  // set before signing
  std::string body;
  std::string ak = "AK1";
  std::string sk = "SK1";
  std::string token;
  int64_t timestamp = 0;  // 0: now
  int expire = 1800;
  std::string host;       // Host header; empty: the store's address
  bool sign = true;
  bool contentMd5 = true;  // send the body's Content-Md5 (signed) when there is a body
  // Runs after signing, to tamper with what goes out.
  std::function<void(kvo::Request&)> afterSign;
  std::string rawTarget;  // sent instead of the encoded path and query when set
};

// A parameter with an empty value is written as a bare name, so uploads="" gives "uploads" while
// partNumber="1" gives "partNumber=1".
inline std::string EncodeQuery(const kvo::ParamMap& params) {
  std::string q;
  for (const auto& [k, v] : params) {
    if (!q.empty()) q += "&";
    q += kvo::UriEncode(k, true);
    if (!v.empty()) q += "=" + kvo::UriEncode(v, true);
  }
  return q;
}

// The order matters: the headers are set, then signed, then afterSign may alter them, and the
// target is built last. The path on the wire comes from s.uri, so changing r.uri in afterSign has
// no effect there without rawTarget. The query does come from r.params and shows such changes.
inline std::string BuildRequest(const SignedRequest& s, const std::string& defaultHost) {
  kvo::Request r;
  r.method = s.method;
  r.uri = s.uri;
  r.params = s.params;
  r.SetHeader("Host", s.host.empty() ? defaultHost : s.host);
  r.SetHeader("x-kvo-date", kvo::FormatISO8601Date(s.timestamp ? s.timestamp : kvo::NowUTCSeconds()));
  if (!s.body.empty()) {
    r.SetHeader("Content-Length", std::to_string(s.body.size()));
    if (s.contentMd5) r.SetHeader("Content-Md5", util::Base64Encode(util::Md5(s.body)));
  }
  for (const auto& [k, v] : s.headers) r.SetHeader(k, v);
  if (s.sign) {
    kvo::KvoCredentials creds{s.ak, s.sk, s.token};
    kvo::SignOptions opts = kvo::DefaultSignOptions();
    opts.Timestamp = s.timestamp;
    opts.ExpireSeconds = s.expire;
    kvo::DefaultSigner().Sign(&r, &creds, opts);
  }
  if (s.afterSign) s.afterSign(r);
  std::string target = s.rawTarget;
  if (target.empty()) {
    target = kvo::UriEncode(s.uri, false);
    std::string q = EncodeQuery(r.params);
    if (!q.empty()) target += "?" + q;
  }
  std::string out = s.method + " " + target + " HTTP/1.1\r\n";
  bool haveLength = false;
  for (const auto& [k, v] : r.headers) {
    out += k + ": " + v + "\r\n";
    haveLength = haveLength || devstack::EqualsIgnoreCase(k, "Content-Length") ||
                 devstack::EqualsIgnoreCase(k, "Transfer-Encoding");
  }
  // Like an HTTP library, an empty PUT or POST still says its length, unsigned.
  if (!haveLength && (s.method == "PUT" || s.method == "POST")) out += "Content-Length: 0\r\n";
  out += "\r\n";
  out += s.body;
  return out;
}

class StoreFixture : public ::testing::Test {
 protected:
  static constexpr const char* kAdminToken = "admin-test-token";

  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/vex-store-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dataDir_ = root_ + "/data";
    credFile_ = root_ + "/credentials";
    std::ofstream(credFile_) << "# access key, secret key, optional session token\n"
                                "AK1 SK1\n"
                                "AK2 SK2 TOKEN2   # temporary credentials\n";
    StartStore();
  }

  void TearDown() override {
    // The process object goes first, before the directory it works in is deleted. The error_code
    // overload keeps a failed removal from throwing.
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Restarting keeps dataDir_ and credFile_, so stored objects stay on disk. Port 0 lets the
  // system pick a free port, so an address read before a restart may be stale.
  void StartStore(std::vector<std::string> extra = {}, bool admin = true) {
    store_.reset();
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--data", dataDir_, "--credentials", credFile_};
    if (admin) {
      args.push_back("--admin-token");
      args.push_back(kAdminToken);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    std::string err;
    store_ = TestProcess::Start(ToolPath("vex-store"), args, &err);
    ASSERT_TRUE(store_) << err;
  }

  std::string Address() const { return store_->address(); }

  RawResponse Do(const SignedRequest& s) {
    RawConn c;
    std::string err;
    // A failed connection is reported in r.error rather than as a test failure, so callers can
    // tell it from a refusal by the store.
    if (!c.Connect(store_->host(), store_->port(), &err)) {
      RawResponse r;
      r.error = "connect: " + err;
      return r;
    }
    // The flag marks HEAD, whose answer may carry a Content-Length with no body after it.
    return c.RoundTrip(BuildRequest(s, Address()), s.method == "HEAD");
  }

  RawResponse Raw(const std::string& bytes) {
    RawConn c;
    EXPECT_TRUE(c.Connect(store_->host(), store_->port()));
    return c.RoundTrip(bytes);
  }

  RawResponse Put(const std::string& uri, const std::string& body,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    SignedRequest s;
    s.method = "PUT";
    s.uri = uri;
    s.body = body;
    s.headers = std::move(headers);
    return Do(s);
  }

  RawResponse Get(const std::string& uri, std::vector<std::pair<std::string, std::string>> headers = {}) {
    SignedRequest s;
    s.uri = uri;
    s.headers = std::move(headers);
    return Do(s);
  }

  RawResponse Head(const std::string& uri) {
    SignedRequest s;
    s.method = "HEAD";
    s.uri = uri;
    return Do(s);
  }

  // The target is sent as given, so callers percent-encode it themselves. An empty token leaves
  // the header out.
  RawResponse Admin(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::string& token = kAdminToken) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + Address() + "\r\n";
    if (!token.empty()) req += "X-Devstack-Admin-Token: " + token + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return Raw(req);
  }

  // Sets the store's fault rules (one per line) for the next requests.
  void ArmFaults(const std::string& rules) {
    auto r = Admin("POST", "/_devstack/faults", rules);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  nlohmann::json Stats() {
    auto r = Admin("GET", "/_devstack/stats");
    EXPECT_EQ(r.status, 200) << r.body;
    // With exceptions turned off, a bad body yields a discarded value instead of a throw.
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  // Returns "" for a body that is not a JSON object with a code, which is why success rows in the
  // test tables expect "".
  static std::string ErrorCode(const RawResponse& r) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("code")) return "";
    return j["code"].get<std::string>();
  }

  static std::string Md5Hex(const std::string& s) { return util::HexEncode(util::Md5(s)); }

  std::string root_, dataDir_, credFile_;
  std::unique_ptr<TestProcess> store_;
};

}  // namespace tidemark::testsupport
