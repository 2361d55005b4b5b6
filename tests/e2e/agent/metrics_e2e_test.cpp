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
  // One window for the whole run, and a quota on the destination bucket (8 Mbit/s: 1048576 B/s).
  s.StartAgent(/*mixWorker=*/false, {{"DispatchMaxRetryTimes", "2"}},
               "QPS = 100000\nBandWidth = 100000\nFlowControlInterval = 3600\n"
               "BucketFlowControl = " + std::string(AgentStack::kDstBucket) + ":500:8:3600\n");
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

  // Quota use of the destination bucket: every listed object passed the bucket quota once
  // (retries go back to the queue without a new admission).
  const std::string bucket = "bucket=\"" + std::string(AgentStack::kDstBucket) + "\"";
  const double listedBytes = static_cast<double>(presentBytes + 5);
  EXPECT_EQ(Sample(agent, "tidemark_agent_bucket_quota_window_tasks", {bucket}), static_cast<double>(listed.size()));
  EXPECT_EQ(Sample(agent, "tidemark_agent_bucket_quota_window_bytes", {bucket}), listedBytes);
  EXPECT_EQ(Sample(agent, "tidemark_agent_bucket_quota_limit_tasks_per_second", {bucket}), 500.0);
  EXPECT_EQ(Sample(agent, "tidemark_agent_bucket_quota_limit_bytes_per_second", {bucket}), 1048576.0);
  EXPECT_EQ(Sample(agent, "tidemark_agent_quota_window_tasks"), static_cast<double>(listed.size()));
  EXPECT_EQ(Sample(agent, "tidemark_agent_quota_limit_bytes_per_second"), 100000.0 * 1048576 / 8);
  // Use per second is the window's count over its elapsed seconds plus one.
  const double elapsed = Sample(agent, "tidemark_agent_quota_window_elapsed_seconds");
  ASSERT_GE(elapsed, 0.0);
  EXPECT_DOUBLE_EQ(Sample(agent, "tidemark_agent_bucket_quota_used_tasks_per_second", {bucket}),
                   static_cast<double>(listed.size()) / (elapsed + 1));
  EXPECT_DOUBLE_EQ(Sample(agent, "tidemark_agent_bucket_quota_used_bytes_per_second", {bucket}),
                   listedBytes / (elapsed + 1));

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
