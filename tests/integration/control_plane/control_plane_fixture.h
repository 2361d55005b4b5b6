#pragma once
// Starts build/bin/control-plane through ControlPlaneProcess and talks to it as the agent does:
// every operation is a request of the project's own service client core (src/kvo), signed with
// "kvo-auth-v1", so a request the control plane accepts also proves the signer.
// Thread safety: one fixture per test thread; Answer is a plain value.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kvo/body.h"
#include "kvo/kvo_client.h"
#include "kvo/kvo_request.h"
#include "kvo/retry_policy.h"
#include "net/http_client.h"
#include "support/control_plane_process.h"

namespace tidemark::testsupport {

// What one operation brought back: the HTTP status, and the decoded body (200) or the service
// error's code.
struct Answer {
  int http = 0;
  nlohmann::json body;
  std::string code;   // error code of a refused request
  std::string error;  // the client's error text

  int statusCode() const { return body.is_object() ? body.value("statusCode", 0) : 0; }
  const nlohmann::json& result() const { return body.at("result"); }
};

class ControlPlaneTest : public ::testing::Test {
 protected:
  // One task "t1" with `lines` objects named o1, o2, ... of sizes 1, 2, ...
  static ControlPlaneOptions OneTask(int lines, int64_t sliceLines) {
    ControlPlaneOptions o;
    o.sliceLines = sliceLines;
    ControlPlaneTask& t = o.tasks.emplace_back();
    t.taskId = "t1";
    t.dstBucket = "dst";
    for (int i = 1; i <= lines; ++i) t.lines.push_back("o" + std::to_string(i) + " STANDARD " + std::to_string(i));
    return o;
  }

  std::unique_ptr<ControlPlaneProcess> Start(const ControlPlaneOptions& opts) {
    std::string err;
    auto cp = ControlPlaneProcess::Start(opts, &err);
    EXPECT_TRUE(cp) << err;
    return cp;
  }

  // A client of the control plane's account; other keys, or none (unsigned), when given.
  // `retries`: how many times a 500 is retried (the agent's client retries three times).
  std::unique_ptr<kvo::KvoClient> Client(const ControlPlaneProcess& cp,
                                         std::optional<std::optional<kvo::KvoCredentials>> keys = std::nullopt,
                                         int retries = 0) {
    kvo::KvoClientConfiguration c;
    c.Endpoint = cp.endpoint();
    c.Region = "bj";
    c.Credentials = keys ? *keys : std::optional<kvo::KvoCredentials>(kvo::KvoCredentials{cp.accessKey(), cp.secretKey(), ""});
    c.Retry = std::make_shared<kvo::BackOffRetryPolicy>(retries, 0, 0);
    auto client = std::make_unique<kvo::KvoClient>(c, &http_);
    client->SetSleeper([](std::chrono::milliseconds) {});
    return client;
  }

  // One operation: `op` is the bare query key; `body` is sent as it stands (JSON or not).
  Answer Call(const kvo::KvoClient& client, const std::string& method, const std::string& op,
              const std::optional<std::string>& body, const kvo::ParamMap& extra = {},
              const std::string& path = "/v1/agent") {
    kvo::KvoRequest req;
    req.method = method;
    req.uri = path;
    req.params = extra;
    req.params[op] = "";
    if (body) {
      req.SetHeader("Content-Type", kvo::DEFAULT_CONTENT_TYPE);
      auto b = kvo::NewBodyFromString(*body);
      EXPECT_TRUE(b.ok());
      if (b.ok()) req.SetBody(std::move(*b));
    }
    kvo::KvoResponse resp;
    Answer a;
    auto st = client.SendRequest(req, resp);
    if (!st.ok()) {
      a.error = st.error().text();
      if (const auto* se = st.error().service()) {
        a.http = se->StatusCode;
        a.code = se->Code;
      }
      return a;
    }
    a.http = resp.statusCode;
    auto j = resp.ParseJsonBody();
    if (j.ok()) a.body = *j;
    else a.error = j.error().text;
    return a;
  }

  // The six operations with the account's keys.
  Answer Register(const ControlPlaneProcess& cp, const nlohmann::json& taskIds = nlohmann::json::array()) {
    return Call(*Client(cp), "POST", "initialization", nlohmann::json{{"taskIdList", taskIds}}.dump());
  }
  Answer List(const ControlPlaneProcess& cp, const std::string& token) {
    return Call(*Client(cp), "GET", "listTask", std::nullopt, {{"agentToken", token}});
  }
  Answer Report(const ControlPlaneProcess& cp, const std::string& token, const nlohmann::json& items) {
    return Call(*Client(cp), "PUT", "update", nlohmann::json{{"taskUpdateInfo", items}, {"agentToken", token}}.dump());
  }

  // A report item of task t1 (the agent's UpdateTaskReqItem).
  static nlohmann::json Item(int64_t finished, int64_t failed, int64_t bytes, int64_t offset, bool sliceDone,
                             bool needUrl = false, const nlohmann::json& failedTasks = nlohmann::json::array(),
                             const std::string& taskId = "t1") {
    return nlohmann::json{{"name", taskId},         {"taskId", taskId},           {"finishedCount", finished},
                          {"failedCount", failed},  {"totalBytes", bytes},         {"offset", offset},
                          {"sliceDispatchDone", sliceDone}, {"dispatchDone", false}, {"needUpdateListUrl", needUrl || sliceDone},
                          {"failedTasks", failedTasks}};
  }

  // The name GenFileNameFromURL takes from a slice URL: the URL must be exactly
  // scheme "://" host "/" name "?" query. Empty when it is not.
  static std::string NameFromUrl(const std::string& url) {
    auto split = [](const std::string& s, char c) {
      std::vector<std::string> out(1);
      for (char x : s) {
        if (x == c) out.emplace_back();
        else out.back() += x;
      }
      return out;
    };
    auto q = split(url, '?');
    if (q.size() != 2) return "";
    auto parts = split(q[0], '/');
    return parts.size() == 4 ? parts[3] : "";
  }

  net::HttpClient http_;
};

}  // namespace tidemark::testsupport
