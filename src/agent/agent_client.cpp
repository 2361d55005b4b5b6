/*
 * Turns each agent operation into one HTTP request to the configured path and its reply into a
 * typed record or an error. The public methods pick verb, operation key and record type, then go
 * through call, which sends, parses the JSON and decodes it; quitting uses send directly because
 * its reply is not decoded. New is the way in: it checks the credentials and fills in defaults
 * before a client exists.
 */
#include "agent/agent_client.h"

#include <nlohmann/json.hpp>

#include "config/configure.h"
#include "config/record_format.h"
#include "kvo/retry_policy.h"
#include "kvo/vex_client.h"

namespace tidemark::agent {

#ifndef TIDEMARK_VERSION
#error "TIDEMARK_VERSION is defined by the build from project(VERSION)"
#endif

const std::string& DefaultUserAgent() {
  // Built once on first use, so the returned reference stays valid for later callers.
  static const std::string kUA = "tidemark-agent/" TIDEMARK_VERSION "/" + kvo::RuntimeVersionToken() + "/linux/amd64";
  return kUA;
}

AgentClient::AgentClient(kvo::KvoClientConfiguration config, std::string path, net::HttpClient* http)
    : core_(std::move(config), http), path_(std::move(path)) {}

Result<std::unique_ptr<AgentClient>> AgentClient::New(const AgentClientSettings& s) {
  // Bad credentials end the call here, before any configuration is built.
  auto creds = kvo::NewKvoCredentials(s.AccessKeyID, s.SecretAccessKey);
  if (!creds) return creds.error();
  kvo::KvoClientConfiguration c;
  c.Endpoint = s.Host.empty() ? std::string(config::kDefaultServerHost) : s.Host;
  c.Credentials = *creds;
  c.Region = "bj";
  c.UserAgent = DefaultUserAgent();
  c.SignOption = kvo::DefaultSignOptions();
  c.Retry = kvo::DEFAULT_RETRY_POLICY();
  // 1200000 ms is 20 minutes.
  c.ConnectionTimeoutInMillis = 1200000;
  c.RedirectDisabled = false;
  std::string path = s.Path.empty() ? std::string(config::kDefaultServerPath) : s.Path;
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<AgentClient>(new AgentClient(std::move(c), std::move(path), s.Http));
}

kvo::KvoStatus AgentClient::send(const char* method, const char* operation, std::optional<kvo::Body> body,
                                 const std::string* agentToken, kvo::KvoResponse& response) const {
  kvo::KvoRequest req;
  req.method = method;
  req.uri = path_;
  req.params[operation] = "";
  // Null leaves the parameter out, while an empty token is still sent as an empty value. Listing
  // tasks with token "abc" gives the parameters listTask="" and agentToken="abc".
  if (agentToken) req.params["agentToken"] = *agentToken;
  if (body) {
    req.SetHeader("Content-Type", kvo::DEFAULT_CONTENT_TYPE);
    req.SetBody(std::move(*body));
  }
  // No bucket: the host is used as configured, with its scheme prefix, and no backup exists.
  static const kvo::vex::VexServiceSettings kNaming;
  return kvo::vex::SendRequest(core_, kNaming, req, response, kvo::vex::VexContext{});
}

template <typename T>
Result<T> AgentClient::call(const char* method, const char* operation, std::optional<kvo::Body> body,
                            const std::string* agentToken) const {
  kvo::KvoResponse resp;
  kvo::KvoStatus st = send(method, operation, std::move(body), agentToken, resp);
  if (!st.ok()) {
    // send leaves the reply open even on failure, so it is closed here before the error is passed
    // on.
    resp.CloseBody();
    return st.error().ToError();
  }
  auto j = resp.ParseJsonBody();
  if (!j) return j.error();
  T out;
  if (Status d = DecodeJson(*j, &out); !d.ok()) return d.error();
  return out;
}

Result<AgentInitResBody> AgentClient::agentInitialization(kvo::Body body) const {
  return call<AgentInitResBody>("POST", "initialization", std::move(body), nullptr);
}

Result<AgentListTaskResBody> AgentClient::agentListTask(const std::string& agentToken) const {
  auto r = call<AgentListTaskResBody>("GET", "listTask", std::nullopt, &agentToken);
  // An empty token must leave here: find matches an empty string at every position, so the loop
  // below would never end.
  if (r.ok() || agentToken.empty()) return r;
  // Transport errors name the URL, whose query carries the token: it never leaves unmasked.
  Error e = r.error();
  for (size_t at = e.text.find(agentToken); at != std::string::npos; at = e.text.find(agentToken, at)) {
    e.text.replace(at, agentToken.size(), config::kMasked);
  }
  return e;
}

Result<AgentUpdateResBody> AgentClient::agentUpdataTask(kvo::Body body) const {
  return call<AgentUpdateResBody>("PUT", "update", std::move(body), nullptr);
}

Result<AgentFileSystemNotifyResBody> AgentClient::agentFileSystemNotify(kvo::Body body) const {
  return call<AgentFileSystemNotifyResBody>("POST", "fsNotify", std::move(body), nullptr);
}

Status AgentClient::agentQuitTask(kvo::Body body) const {
  kvo::KvoResponse resp;
  kvo::KvoStatus st = send("PUT", "quit", std::move(body), nullptr, resp);
  // Closed before the status is checked, so success and failure both release the reply. Its
  // content is not read, so Ok means only that the request succeeded.
  resp.CloseBody();
  if (!st.ok()) return st.error().ToError();
  return Ok();
}

Result<AgentGetUploadSTSRes> AgentClient::agentGetUploadSTS(kvo::Body body) const {
  return call<AgentGetUploadSTSRes>("POST", "getUploadSTS", std::move(body), nullptr);
}

}  // namespace tidemark::agent
