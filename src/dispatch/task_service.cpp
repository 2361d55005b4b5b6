/*
 * Answers the task calls that arrive over RPC and leaves all task state to the task manager. A
 * handler set up by RegisterOn decodes the request bytes, passes the record to a TaskServer method
 * and sends back the encoded reply. StartTaskServer builds both halves of a TaskService in a fixed
 * order: handlers registered, port checked and bound, then serving begun. The handlers hold a bare
 * pointer to the TaskServer, so it has to outlive the rpc server.
 */
#include "dispatch/task_service.h"

#include "log/log.h"
#include "util/format.h"

namespace tidemark::dispatch {

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  size_t n = a.size() > b.size() ? a.size() : b.size();
  // The length flag is needed because the shorter text is padded with zeros: "a" against "a\0"
  // shows no differing byte, yet diff starts at 1 and the result is false. volatile keeps the
  // compiler from leaving the loop early once diff is set.
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = diff | static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

TaskServer::TaskServer(std::string securityToken, std::shared_ptr<TaskManager> taskManager)
    : securityToken_(std::move(securityToken)), taskManager_(std::move(taskManager)) {}

Status TaskServer::GetTask(const GetTaskRequest& req, GetTaskResponse& rsp) {
  if (!ConstantTimeEquals(req.SecurityToken, securityToken_)) return Error("invalid token");
  // Clamps to 1..kMaxTasksPerCall: 0 or -5 becomes 1, 25000 becomes 10000. GetTaskEncoded repeats
  // the token check and this clamp, so a change here belongs there too.
  int64_t maxTaskNum = req.TaskNum < 1 ? 1 : req.TaskNum;
  if (maxTaskNum > kMaxTasksPerCall) maxTaskNum = kMaxTasksPerCall;
  auto tasks = taskManager_->GetTask(maxTaskNum);
  rsp.Tasks.clear();
  rsp.Tasks.reserve(tasks.size());
  for (const auto& t : tasks) rsp.Tasks.push_back(ToTaskInfo(*t));
  rsp.Code = 0;
  return Ok();
}

Result<std::string> TaskServer::GetTaskEncoded(const GetTaskRequest& req) {
  if (!ConstantTimeEquals(req.SecurityToken, securityToken_)) return Error("invalid token");
  int64_t maxTaskNum = req.TaskNum < 1 ? 1 : req.TaskNum;
  if (maxTaskNum > kMaxTasksPerCall) maxTaskNum = kMaxTasksPerCall;
  return EncodeGetTaskResponse(taskManager_->GetTask(maxTaskNum));
}

// A refusal by the manager travels in rsp.Code and rsp.ErrMsg while the call itself returns Ok, so
// the caller must look at the code. RenewTask reports the same way.
Status TaskServer::NotifyTask(const CompleteTaskRequest& req, CompleteTaskResponse& rsp) {
  auto r = taskManager_->CompleteTask(req);
  rsp.Code = r.code;
  rsp.ErrMsg = r.message;
  return Ok();
}

Status TaskServer::RenewTask(const RenewTaskRequest& req, RenewTaskResponse& rsp) {
  auto r = taskManager_->RenewTask(req.TaskType, req.TaskID);
  rsp.Code = r.code;
  rsp.ErrMsg = r.message;
  return Ok();
}

namespace {
template <typename Req, typename Rsp, typename Fn>
rpc::Handler Wrap(Fn fn) {
  return [fn](std::string_view body) -> Result<std::string> {
    // One request record per server thread, its strings' capacity reused call after call:
    // every report and renewal carries a ~70-character identifier. Decode sets every field.
    thread_local Req req;
    if (auto st = Decode(body, req); !st) return Error(st.error().text, rpc::kErrKindUndecodable);
    Rsp rsp;
    if (auto st = fn(req, rsp); !st) return st.error();
    return Encode(rsp);
  };
}
}  // namespace

void TaskServer::RegisterOn(rpc::Server& server) {
  // Registered without Wrap, which would encode a response record: GetTaskEncoded already returns
  // the finished bytes.
  server.Register("TaskServer", "GetTask", "GetTaskRequest", "GetTaskResponse",
                  [this](std::string_view body) -> Result<std::string> {
                    GetTaskRequest req;
                    if (auto st = Decode(body, req); !st) return Error(st.error().text, rpc::kErrKindUndecodable);
                    return GetTaskEncoded(req);
                  });
  server.Register("TaskServer", "NotifyTask", "CompleteTaskRequest", "CompleteTaskResponse",
                  Wrap<CompleteTaskRequest, CompleteTaskResponse>(
                      [this](const CompleteTaskRequest& q, CompleteTaskResponse& r) { return NotifyTask(q, r); }));
  server.Register("TaskServer", "RenewTask", "RenewTaskRequest", "RenewTaskResponse",
                  Wrap<RenewTaskRequest, RenewTaskResponse>(
                      [this](const RenewTaskRequest& q, RenewTaskResponse& r) { return RenewTask(q, r); }));
}

TaskService::~TaskService() { Stop(); }

// The destructor runs this too, so an explicit stop is followed by a second one, and a start that
// failed at the port stops a server that never began serving.
void TaskService::Stop() {
  if (server_) server_->Stop();
}

Result<std::unique_ptr<TaskService>> StartTaskServer(std::shared_ptr<TaskManager> taskManager, TaskServiceOptions opts) {
  auto svc = std::unique_ptr<TaskService>(new TaskService());
  if (!opts.rpc.on_conn_error) {
    opts.rpc.on_conn_error = [](const std::string& peer, const std::string& why) {
      log::AgentLogger().Warn("task service closed the connection of %s: %s", peer, why);
    };
  }
  svc->taskServer_ = std::make_unique<TaskServer>(opts.securityToken, std::move(taskManager));
  svc->server_ = std::make_unique<rpc::Server>(opts.rpc);
  svc->taskServer_->RegisterOn(*svc->server_);
  if (opts.port < 0 || opts.port > 65535) {
    // Refused before the cast below could wrap it into another port.
    return util::Errorf("start task error:listen tcp: address %d: invalid port", opts.port);
  }
  auto port = svc->server_->Listen(opts.host, static_cast<uint16_t>(opts.port));
  if (!port) return util::Errorf("start task error:%s", port.error().text);
  // Taken from Listen rather than from opts.port, because 0 passes the range check and by socket
  // convention lets the system choose the port.
  svc->port_ = *port;
  svc->server_->Start();
  return svc;
}

}  // namespace tidemark::dispatch
