/*
 * Runs the task service on a loopback port and talks to it as a worker would, through
 * MigrationClient, the bare RPC client or raw bytes. The fixture shares one TaskManager with the
 * service, so a test can queue tasks directly and compare what the worker received with the
 * records themselves. Refusals take two forms: a wrong token or an unknown method fails the call,
 * while a refused task comes back as a code in a normal reply. The service must be started before
 * a client is made, because the address depends on its port.
 */
#include "dispatch/task_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "../rpc/raw_conn.h"
#include "dispatch/migration_client.h"
#include "support/log_capture.h"
#include "rpc/client.h"
#include "rpc/frame.h"

namespace tidemark::dispatch {
namespace task_service_test {

using tidemark::testing::LogCapture;
using tidemark::testing::RawConn;

const QuotaCfg kUnlimited{1 << 30, int64_t(1) << 50, 60};

class TaskServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tm_ = std::make_shared<TaskManager>(100000, kUnlimited, [n = now_] { return n->load(); });
    tm_->UpdateMigrationMap({"mig"});
  }
  // Port 0 lets the system pick a free port, which Addr() reads back; the restart test passes the
  // old port to come up at the same address. A failed ASSERT_ in a helper returns only from the
  // helper, so it does not itself end the calling test.
  void StartService(const std::string& token = "tok", uint16_t port = 0) {
    TaskServiceOptions opts;
    opts.host = "127.0.0.1";
    opts.port = port;
    opts.securityToken = token;
    auto svc = StartTaskServer(tm_, opts);
    ASSERT_TRUE(svc.ok()) << svc.error().text;
    svc_ = std::move(*svc);
  }
  void TearDown() override {
    if (svc_) svc_->Stop();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(svc_->port()); }
  // Identifiers are the prefix plus an index from 0, and the queue hands tasks out in that order,
  // so a test can name the task a worker will get. The returned pointers are the records the
  // manager works on, so later status changes show through them.
  std::vector<TransferTaskPtr> AddTasks(int n, const std::string& prefix = "t") {
    std::vector<TransferTaskPtr> out;
    const TransferSettingsPtr settings = MakeTransferSettings([](TransferSettings& s) {
      s.MigTaskInfoID = "mig";
      s.SrcBucketName = "src";
      s.SrcAkEncrypt = std::string("\x01\x02secret", 8);
    });
    for (int i = 0; i < n; ++i) {
      auto t = std::make_shared<TransferTask>();
      t->TaskID = prefix + std::to_string(i);
      t->Settings = settings;
      t->MaxRetryTime = 3;
      t->TaskExpiretime = 30;
      t->SrcObjectName = "obj" + std::to_string(i);
      t->ObjectSize = i;
      EXPECT_TRUE(tm_->AddTask(t).ok());
      out.push_back(t);
    }
    return out;
  }
  // The token is not checked at this point: a client with a wrong one still connects and is
  // refused when it makes a call.
  std::unique_ptr<MigrationClient> Client(const std::string& token = "tok") {
    MigrationClientOptions o;
    o.SecurityToken = token;
    o.ClientIP = "10.1.2.3";
    auto c = NewMigrationClient(Addr(), o);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text);
    return c.ok() ? std::move(*c) : nullptr;
  }

  std::shared_ptr<std::atomic<int64_t>> now_ = std::make_shared<std::atomic<int64_t>>(50000);
  std::shared_ptr<TaskManager> tm_;
  std::unique_ptr<TaskService> svc_;
};

TEST_F(TaskServiceTest, FetchRenewNotifyRoundTrip) {
  StartService();
  auto added = AddTasks(5);
  auto c = Client();
  auto [tasks, n] = c->getTask(3);
  ASSERT_EQ(n, 3);
  ASSERT_EQ(tasks.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tasks[i], ToTaskInfo(*added[i]));  // every field survives the wire
    EXPECT_EQ(added[i]->Status.load(), TASK_SENT);
  }
  EXPECT_TRUE(c->renewTask(0, "t0").ok());
  CompleteTaskRequest done;
  done.TaskID = "t0";
  done.RetCode = 0;
  CompleteTaskResponse rsp;
  EXPECT_TRUE(c->notifyTask(done, rsp).ok());
  EXPECT_EQ(rsp.Code, 0);
  EXPECT_EQ(added[0]->Status.load(), TASK_FINISHED);
  EXPECT_TRUE(added[0]->Succeeded());
}

TEST_F(TaskServiceTest, TokenRules) {
  struct Case {
    std::string agent_token;
    std::string worker_token;
    bool ok;
  };
  const Case cases[] = {
      {"tok", "tok", true}, {"tok", "", false}, {"tok", "tok2", false}, {"tok", "to", false},
      {"tok", "TOK", false}, {"", "", true},   {"", "x", false},
  };
  for (const auto& c : cases) {
    // Gives each row a fresh manager with nothing queued or online, whatever the row before handed
    // out. It must come before StartService, which passes the current tm_ to the service.
    SetUp();
    StartService(c.agent_token);
    AddTasks(2);
    LogCapture logs(log::WorkerLogger());
    auto client = Client(c.worker_token);
    // getTask returns no error: a refused call shows up as a count of 0 and a line in the worker's
    // log, which is why the log is captured first.
    auto [tasks, n] = client->getTask(10);
    EXPECT_EQ(n, c.ok ? 2 : 0) << c.agent_token << "/" << c.worker_token;
    if (!c.ok) {
      EXPECT_EQ(tm_->Sizes(), std::make_pair(size_t(2), size_t(0)));  // nothing handed out
      EXPECT_EQ(logs->Count("getTask error: invalid token"), 1u);
    }
    svc_->Stop();
    svc_.reset();
  }
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  // Four bytes against three: a comparison that stopped at the zero byte would call them equal.
  EXPECT_FALSE(ConstantTimeEquals("abc", std::string("abc\0", 4)));
  EXPECT_FALSE(ConstantTimeEquals("", "a"));
}

TEST_F(TaskServiceTest, WrongTokenFailsTheCallItself) {
  StartService("tok");
  AddTasks(1);
  auto raw = rpc::Client::Dial(Addr(), rpc::kRPCPath);
  ASSERT_TRUE(raw.ok());
  GetTaskRequest req;
  req.TaskNum = 1;
  req.SecurityToken = "bad";
  // The bare client returns the error text itself, which getTask only logs.
  auto r = (*raw)->Call("TaskServer.GetTask", Encode(req));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "invalid token");
}

TEST_F(TaskServiceTest, TaskNumBelowOneMeansOne) {
  StartService();
  AddTasks(10);
  auto c = Client();
  // Ten tasks are queued, so a reply of one comes from how the request is read and not from a
  // short queue. The smallest int64 covers the far end of the range.
  for (int64_t asked : {int64_t(0), int64_t(-5), std::numeric_limits<int64_t>::min()}) {
    auto [tasks, n] = c->getTask(asked);
    EXPECT_EQ(n, 1) << asked;
  }
}

TEST_F(TaskServiceTest, RefusalsTravelInTheReply) {
  StartService();
  AddTasks(1);
  auto c = Client();
  ASSERT_EQ(c->getTask(1).second, 1);
  CompleteTaskRequest fail;
  fail.TaskID = "t0";
  fail.RetCode = -1;
  fail.ClientIP = "10.1.2.3";
  CompleteTaskResponse rsp;
  // One failure out of three leaves retries, so this report succeeds and the check pass requeues
  // t0. The same report sent again then names a task that is not online and is refused.
  ASSERT_TRUE(c->notifyTask(fail, rsp).ok());
  tm_->DoCheck();  // back in the queue
  auto st = c->notifyTask(fail, rsp);
  ASSERT_FALSE(st.ok());
  // The worker client turns the refusal in the reply into an error status and still fills in the
  // response.
  EXPECT_EQ(rsp.Code, CODE_INVALID_TASK_ID);
  EXPECT_EQ(st.error().text, "tranfer_id: t0 not found in online task from client: 10.1.2.3");
  auto renew = c->renewTask(0, "t0");
  ASSERT_FALSE(renew.ok());
  EXPECT_EQ(renew.error().text, "tranfer_id t0 not found in online task");

  // Task-type refusals, through the bare RPC client (the worker client always sends 0).
  auto raw = rpc::Client::Dial(Addr(), rpc::kRPCPath);
  ASSERT_TRUE(raw.ok());
  RenewTaskRequest rr;
  rr.TaskType = 1;
  rr.TaskID = "t0";
  auto reply = (*raw)->Call("TaskServer.RenewTask", Encode(rr));
  // The call itself succeeds; the refusal sits inside the decoded reply as a code and a message.
  ASSERT_TRUE(reply.ok());
  RenewTaskResponse rrsp;
  ASSERT_TRUE(Decode(*reply, rrsp).ok());
  EXPECT_EQ(rrsp.Code, CODE_INVALID_TASK_TYPE);
  EXPECT_EQ(rrsp.ErrMsg, "task type 1 invalid in renew task");
  CompleteTaskRequest ct;
  ct.TaskType = 2;
  ct.TaskID = "t0";
  ct.ClientIP = "w";
  reply = (*raw)->Call("TaskServer.NotifyTask", Encode(ct));
  ASSERT_TRUE(reply.ok());
  CompleteTaskResponse crsp;
  ASSERT_TRUE(Decode(*reply, crsp).ok());
  EXPECT_EQ(crsp.Code, CODE_INVALID_TASK_TYPE);
  EXPECT_EQ(crsp.ErrMsg, "tranfer_id: t0 type: 2 invalid in complete task from client: w");

  auto unknown = (*raw)->Call("TaskServer.Nope", "");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text, "rpc: can't find method TaskServer.Nope");
}

TEST_F(TaskServiceTest, DebugPageAnd405And404) {
  StartService();
  AddTasks(3);
  auto c = Client();
  // The page shows a call count per method, so these two fetches and the one renewal must appear
  // as 2 for GetTask, 0 for NotifyTask and 1 for RenewTask.
  c->getTask(1);
  c->getTask(1);
  ASSERT_TRUE(c->renewTask(0, "t0").ok());
  struct Case {
    std::string request;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"GET /debug/rpc HTTP/1.1\r\n\r\n",
       {"HTTP/1.1 200 OK", "Service TaskServer",
        "GetTask(GetTaskRequest, *GetTaskResponse) error</td>\n<td align=center>2</td>",
        "NotifyTask(CompleteTaskRequest, *CompleteTaskResponse) error</td>\n<td align=center>0</td>",
        "RenewTask(RenewTaskRequest, *RenewTaskResponse) error</td>\n<td align=center>1</td>"}},
      {"GET /_goRPC_ HTTP/1.1\r\n\r\n", {"HTTP/1.1 405", "\r\n\r\n405 must CONNECT\n"}},
      {"GET / HTTP/1.1\r\n\r\n", {"HTTP/1.1 404"}},
  };
  for (const auto& cs : cases) {
    RawConn raw(svc_->port());
    ASSERT_TRUE(raw.Send(cs.request));
    std::string got = raw.ReadToClose();
    for (const auto& w : cs.want) EXPECT_NE(got.find(w), std::string::npos) << w << "\n" << got;
  }
}

TEST_F(TaskServiceTest, MalformedAndOversizedFramesEndOnlyThatConnection) {
  StartService();
  AddTasks(4);
  auto good = Client();
  ASSERT_EQ(good->getTask(1).second, 1);
  const std::string connect = "CONNECT /_goRPC_ HTTP/1.0\r\n\r\n";
  const std::string cases[] = {
      rpc::EncodeFrame(rpc::kKindRequest, 1, "TaskServer.GetTask", "\xff\xff"),            // undecodable record
      rpc::EncodeFrame(rpc::kKindRequest, 1, "TaskServer.GetTask", std::string(2 << 20, 'a')),  // 2 MiB
      std::string("\xff\xff\xff\xff", 4),                                                    // 4 GiB announced
  };
  for (const auto& bytes : cases) {
    RawConn raw(svc_->port());
    // At most 65536 bytes of a case are sent, so the 2 MiB frame never arrives whole and the
    // service has to give up on it without the rest.
    ASSERT_TRUE(raw.Send(connect + bytes.substr(0, 1 << 16)));
    std::string got = raw.ReadToClose();
    // Nothing follows the handshake line, so a bad frame gets no error reply before the close. The
    // other worker's connection goes on: its first fetch and one per round use up the four tasks.
    EXPECT_EQ(got, "HTTP/1.0 200 Connected to tidemark RPC\r\n\r\n");
    EXPECT_EQ(good->getTask(1).second, 1);
  }
}

TEST_F(TaskServiceTest, ReconnectsAfterAgentRestart) {
  StartService();
  uint16_t port = svc_->port();
  auto c = Client();
  // The manager outlives the service, so after the restart t1 and t2 are still queued and t0 is
  // still online.
  AddTasks(3);
  ASSERT_EQ(c->getTask(1).second, 1);
  svc_->Stop();
  svc_.reset();
  StartService("tok", port);
  LogCapture logs(log::WorkerLogger());
  // One empty cycle for the broken connection, one redial, then tasks flow again.
  int64_t got = 0;
  int cycles = 0;
  // The count includes the call that succeeds. The limit of 5 keeps the test from looping for ever
  // if the client does not reconnect.
  for (; cycles < 5 && got == 0; ++cycles) got = c->getTask(1).second;
  EXPECT_EQ(got, 1);
  EXPECT_LE(cycles, 3);
  EXPECT_EQ(logs->Count("RPC client reconnect"), 1u);
  // notify and renew use the new connection too.
  EXPECT_TRUE(c->renewTask(0, "t1").ok());
}

TEST_F(TaskServiceTest, RedialFailureIsLogged) {
  StartService();
  auto c = Client();
  svc_->Stop();
  svc_.reset();
  LogCapture logs(log::WorkerLogger());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c->getTask(1).second, 0);
  EXPECT_TRUE(logs->Contains("getTask error: dial tcp 127.0.0.1:")) << ::testing::PrintToString(logs->Lines());
  // The reconnect line belongs to a redial that worked, so it must be absent while nothing listens
  // on the port.
  EXPECT_EQ(logs->Count("RPC client reconnect"), 0u);
  auto st = c->renewTask(0, "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "connection is shut down");
}

TEST_F(TaskServiceTest, DialFailureIsLoggedAndReturned) {
  StartService();
  uint16_t port = svc_->port();
  svc_->Stop();
  svc_.reset();
  LogCapture logs(log::WorkerLogger());
  // The port was just released by the stopped service, so the dial fails while the client is being
  // made and the caller gets an error in place of a client.
  auto c = NewMigrationClient("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(logs->Contains("rpc dailing err: dial tcp 127.0.0.1:"));
}

TEST_F(TaskServiceTest, ManyWorkersCompleteEveryTaskOnce) {
  StartService();
  const int kTasks = 3000;
  auto added = AddTasks(kTasks);
  std::mutex mu;
  // A multiset keeps duplicates: 3000 entries and 3000 distinct identifiers together show that no
  // task was lost or handed out twice.
  std::multiset<std::string> seen;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      auto c = Client();
      std::vector<std::thread> inner;
      // Four threads share each of the four clients, so calls overlap on one client as well as
      // between clients.
      for (int k = 0; k < 4; ++k) {
        inner.emplace_back([&] {
          while (true) {
            auto [tasks, n] = c->getTask(25);
            // The clock does not move, so no lease expires and a queue that has run empty stays
            // empty.
            if (n == 0) break;
            for (auto& t : tasks) {
              EXPECT_TRUE(c->renewTask(0, t.TaskID).ok());
              CompleteTaskRequest d;
              d.TaskID = t.TaskID;
              CompleteTaskResponse r;
              EXPECT_TRUE(c->notifyTask(d, r).ok());
              std::lock_guard<std::mutex> l(mu);
              seen.insert(t.TaskID);
            }
          }
        });
      }
      for (auto& t : inner) t.join();
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(seen.size(), size_t(kTasks));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), size_t(kTasks));
  for (auto& t : added) EXPECT_EQ(t->Status.load(), TASK_FINISHED);
  EXPECT_EQ(svc_->server().CallCount("TaskServer.NotifyTask"), uint64_t(kTasks));
}

TEST_F(TaskServiceTest, BusyPortIsAStartError) {
  StartService();
  TaskServiceOptions opts;
  opts.host = "127.0.0.1";
  opts.port = svc_->port();
  auto other = StartTaskServer(tm_, opts);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text.rfind("start task error:listen tcp 127.0.0.1:", 0), 0u) << other.error().text;
  EXPECT_NE(other.error().text.find("address already in use"), std::string::npos);
}

TEST_F(TaskServiceTest, PortOutsideTheTcpRangeIsAStartError) {
  // Refused as it is written, never wrapped into another (possibly free) port.
  for (int64_t port : {int64_t{65536}, int64_t{70000}, int64_t{-1}, int64_t{65536} + 8080}) {
    TaskServiceOptions opts;
    opts.host = "127.0.0.1";
    // Cut to 16 bits, these values would become 0, 4464, 65535 and 8080, and 0 would even ask for
    // a free port. The option holds the full number, so the message can name it as given.
    opts.port = port;
    auto svc = StartTaskServer(tm_, opts);
    ASSERT_FALSE(svc.ok()) << port;
    EXPECT_EQ(svc.error().text, "start task error:listen tcp: address " + std::to_string(port) + ": invalid port");
  }
}

}  // namespace task_service_test
}  // namespace tidemark::dispatch

namespace tidemark::dispatch {
namespace task_service_test {

TEST(TaskServerDirectTest, HandOutIsCappedPerCallAndOldestFirst) {
  auto tm = std::make_shared<TaskManager>(int64_t(1) << 30, QuotaCfg{1 << 30, int64_t(1) << 50, 60},
                                          SystemUnixSeconds, nullptr);
  tm->UpdateMigrationMap({"m"});
  // Five more than one call may return, so the first call is cut at the cap and the second brings
  // the remaining five.
  const int64_t n = kMaxTasksPerCall + 5;
  for (int64_t i = 0; i < n; ++i) {
    auto t = std::make_shared<TransferTask>();
    t->TaskID = "t" + std::to_string(i);
    t->Settings = MakeTransferSettings([](TransferSettings& s) { s.MigTaskInfoID = "m"; });
    ASSERT_TRUE(tm->AddTask(t).ok());
  }
  TaskServer server("tok", tm);
  GetTaskRequest req;
  req.TaskNum = n;
  req.SecurityToken = "tok";
  GetTaskResponse rsp;
  ASSERT_TRUE(server.GetTask(req, rsp).ok());
  ASSERT_EQ(static_cast<int64_t>(rsp.Tasks.size()), kMaxTasksPerCall);
  for (int64_t i = 0; i < kMaxTasksPerCall; i += 997) EXPECT_EQ(rsp.Tasks[i].TaskID, "t" + std::to_string(i));
  // The same rsp is passed again; a size of 5 shows that GetTask replaces the earlier list and
  // does not add to it.
  ASSERT_TRUE(server.GetTask(req, rsp).ok());
  EXPECT_EQ(rsp.Tasks.size(), 5u);
  EXPECT_EQ(rsp.Code, 0);
  // The largest reply fits the frame limit a worker accepts, with room to spare.
  EXPECT_LT(Encode(rsp).size(), rpc::ClientOptions{}.max_reply_bytes);
}

}  // namespace task_service_test
}  // namespace tidemark::dispatch
