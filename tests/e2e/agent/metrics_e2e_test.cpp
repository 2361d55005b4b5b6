// Metrics scraped from a running agent and a separate worker process during an end-to-end run
// equal the truth of that run, and no label or value carries a secret or an object name.
#include <gtest/gtest.h>

#include <sstream>

#include "e2e/agent/agent_stack.h"
#include "net/http_client.h"

namespace tidemark::e2e {
namespace {

std::string Scrape(const std::string& address) {
  net::HttpClient http;
  net::HttpRequest req;
  req.method = "GET";
  req.url = "http://" + address + "/metrics";
  std::string body;
  auto r = http.DoAndRead(req, &body);
  if (!r.ok() || r->statusCode != 200) return "";
  return body;
}

// The sum of every sample of `name` whose label text holds each of `labels` (e.g.
// "outcome=\"done\""); -1 when there is none.
double Sample(const std::string& text, const std::string& name, const std::vector<std::string>& labels = {}) {
  std::istringstream in(text);
  std::string line;
  double sum = 0;
  bool found = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.compare(0, name.size(), name) != 0) continue;
    const char next = line.size() > name.size() ? line[name.size()] : '\0';
    if (next != ' ' && next != '{') continue;
    bool all = true;
    for (const auto& l : labels) all = all && line.find(l) != std::string::npos;
    if (!all) continue;
    sum += std::stod(line.substr(line.rfind(' ') + 1));
    found = true;
  }
  return found ? sum : -1;
}

TEST(MetricsEndToEnd, ScrapedCountsEqualTheRunsTruth) {
  AgentStack s;
  s.EnableMetrics();
  std::map<std::string, size_t> present = {{"m-0", 0}, {"m-1", 1}, {"m-2", 1000}, {"m-3", 65537}, {"m-4", 200000}};
  s.StartStore(present);
  auto listed = present;
  listed["missing-object"] = 5;  // not in the source bucket: two failed attempts, one failed object
  s.StartControlPlane({s.CopyTask("t1", listed)});
  s.StartAgent(/*mixWorker=*/false, {{"DispatchMaxRetryTimes", "2"}});
  s.StartWorker();
  ASSERT_TRUE(s.WaitTaskDone("t1")) << s.cp().TaskStatus("t1").dump() << "\n" << s.AgentWarnings();
  s.ExpectCopied("t1", present);
  int64_t presentBytes = 0;
  for (const auto& [k, v] : present) presentBytes += static_cast<int64_t>(v);

  // The report that ended the task has been sent; the gauges hold its counters.
  std::string agent;
  ASSERT_TRUE(AgentStack::WaitFor(
      [&] {
        agent = Scrape(s.agentMetrics());
        return Sample(agent, "tidemark_agent_migration_task_objects", {"outcome=\"done\"", "task_id=\"t1\""}) ==
               static_cast<double>(present.size());
      },
      std::chrono::seconds(30)))
      << agent;
  EXPECT_EQ(Sample(agent, "tidemark_agent_tasks_admitted_total"), static_cast<double>(listed.size()));
  EXPECT_EQ(Sample(agent, "tidemark_agent_tasks_completed_total"), static_cast<double>(present.size()));
  EXPECT_EQ(Sample(agent, "tidemark_agent_tasks_failed_total"), 2.0);
  EXPECT_EQ(Sample(agent, "tidemark_agent_tasks_resent_total"), 0.0);
  EXPECT_EQ(Sample(agent, "tidemark_agent_migration_task_objects", {"outcome=\"failed\"", "task_id=\"t1\""}), 1.0);
  EXPECT_EQ(Sample(agent, "tidemark_agent_migration_task_bytes", {"task_id=\"t1\""}),
            static_cast<double>(presentBytes + 5));
  // Finished tasks leave the online map at the task manager's next check.
  EXPECT_TRUE(AgentStack::WaitFor([&] { return Sample(Scrape(s.agentMetrics()), "tidemark_agent_tasks_online") == 0.0; },
                                  std::chrono::seconds(40)));
  EXPECT_EQ(Sample(agent, "tidemark_agent_tasks_queued"), 0.0);
  EXPECT_EQ(Sample(agent, "tidemark_agent_generation_paused"), 0.0);
  EXPECT_EQ(Sample(agent, "tidemark_agent_report_failures_total"), 0.0);

  const std::string worker = Scrape(s.workerMetrics(0));
  ASSERT_FALSE(worker.empty());
  EXPECT_EQ(Sample(worker, "tidemark_worker_source_read_bytes_total", {"source_type=\"vex\""}),
            static_cast<double>(presentBytes));
  EXPECT_EQ(Sample(worker, "tidemark_worker_destination_written_bytes_total", {"source_type=\"vex\""}),
            static_cast<double>(presentBytes));
  EXPECT_EQ(Sample(worker, "tidemark_worker_destination_written_bytes_total"), static_cast<double>(presentBytes));
  EXPECT_EQ(Sample(worker, "tidemark_worker_tasks_running"), 0.0);
  EXPECT_EQ(Sample(worker, "tidemark_worker_content_mismatches_total"), 0.0);
  // One PUT per object up to the block size, one upload of 4 parts for the 200000-byte object
  // and of 2 for the 65537-byte one.
  EXPECT_EQ(Sample(worker, "tidemark_worker_store_requests_total", {"operation=\"put_object\"", "2xx"}), 3.0);
  EXPECT_EQ(Sample(worker, "tidemark_worker_store_requests_total", {"operation=\"upload_part\"", "2xx"}), 6.0);
  EXPECT_EQ(Sample(worker, "tidemark_worker_store_requests_total", {"operation=\"complete_multipart_upload\""}), 2.0);
  EXPECT_EQ(Sample(worker, "tidemark_worker_ration_in_use", {"ration=\"concurrency\""}), 0.0);
  EXPECT_GT(Sample(worker, "tidemark_worker_resident_memory_bytes"), 0.0);

  // Nothing secret and no object name in either text.
  for (const std::string* text : {static_cast<const std::string*>(&agent), &worker}) {
    for (const std::string& secret : {s.store().secretKey(), s.store().sessionToken(), s.cp().secretKey(),
                                      std::string(AgentStack::kRpcToken), std::string("missing-object"),
                                      std::string("m-4")}) {
      EXPECT_EQ(text->find(secret), std::string::npos) << secret;
    }
  }
}

}  // namespace
}  // namespace tidemark::e2e
