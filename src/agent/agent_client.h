#pragma once
// The agent's client of the migration control plane: six signed operations at one path, each
// naming itself by a bare query key, with JSON bodies. The client only moves records; what the
// application status in a reply means is decided by the callers.
// Thread safety: thread-safe; read-only after construction, each call owns its records.
#include <memory>
#include <string>

#include "agent/agent_records.h"
#include "kvo/body.h"
#include "kvo/kvo_client.h"
#include "util/result.h"

namespace tidemark::agent {

// "tidemark-agent/1.2.1/<runtime>/linux/amd64".
const std::string& DefaultUserAgent();

struct AgentClientSettings {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string Host;  // "h", "h:port", "http://h:port" or "https://h:port"; empty: the default host
  std::string Path;  // empty: "/v1/agent"
  // Not part of the wire contract: a private HTTP pool (tests), null for the process-wide one.
  net::HttpClient* Http = nullptr;
};

class AgentClient : public kvo::Client {
 public:
  // "accessKeyId should not be empty" / "secretKey should not be empty".
  static Result<std::unique_ptr<AgentClient>> New(const AgentClientSettings& settings);

  const kvo::KvoClientConfiguration& GetKvoClientConfig() const override { return core_.GetKvoClientConfig(); }
  kvo::KvoStatus SendRequest(kvo::KvoRequest& request, kvo::KvoResponse& response) const override {
    return core_.SendRequest(request, response);
  }
  kvo::KvoStatus SendRequestFromBytes(kvo::KvoRequest& request, kvo::KvoResponse& response,
                                      std::shared_ptr<const std::string> content) const override {
    return core_.SendRequestFromBytes(request, response, std::move(content));
  }

  Result<AgentInitResBody> agentInitialization(kvo::Body body) const;
  Result<AgentListTaskResBody> agentListTask(const std::string& agentToken) const;
  Result<AgentUpdateResBody> agentUpdataTask(kvo::Body body) const;
  Result<AgentFileSystemNotifyResBody> agentFileSystemNotify(kvo::Body body) const;
  Status agentQuitTask(kvo::Body body) const;
  Result<AgentGetUploadSTSRes> agentGetUploadSTS(kvo::Body body) const;

  // The retry waits of the core (tests record them instead of sleeping).
  void SetSleeper(kvo::KvoClient::Sleeper s) { core_.SetSleeper(std::move(s)); }

 private:
  AgentClient(kvo::KvoClientConfiguration config, std::string path, net::HttpClient* http);
  // Sends one operation; the reply is left open for the caller to decode.
  kvo::KvoStatus send(const char* method, const char* operation, std::optional<kvo::Body> body,
                      const std::string* agentToken, kvo::KvoResponse& response) const;
  template <typename T>
  Result<T> call(const char* method, const char* operation, std::optional<kvo::Body> body,
                 const std::string* agentToken) const;

  kvo::KvoClient core_;
  std::string path_;
};

}  // namespace tidemark::agent
