#pragma once
// The state of the local control plane: the migration tasks with their slices and recorded
// progress, the agent tokens, and the answers of the six operations. The HTTP side
// (plane_service.h) decodes requests and hands them here; everything here is in memory.
//
// Progress rules: a report's counters are absolute and replace the recorded ones; its failed
// objects are appended. A report with sliceDispatchDone moves the task to its next slice (offset
// 0, a fresh URL) or, after the last one, marks it done. needUpdateListUrl alone renews the
// current slice's URL (the old URL then answers 404). A sliceDispatchDone that repeats the
// report which moved the task on (same finished+failed total, the new slice not yet begun)
// is answered with the current slice again instead of skipping one: the agent may re-send a
// report whose answer it lost.
//
// Thread safety: thread-safe; every public method takes the one lock. The progress sink is
// called under that lock, so its lines come out in the order the reports were applied.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "control_plane/public_key.h"
#include "control_plane/task_catalog.h"
#include "control_plane/wire.h"
#include "util/result.h"

namespace tidemark::devstack::controlplane {

// Application status codes of every reply.
inline constexpr int kStatusOk = 1;
inline constexpr int kStatusUserNoTasks = 2;
inline constexpr int kStatusTaskNotExists = 3;
inline constexpr int kStatusTokenExpired = 4;

// Where agents upload the list files of their directory listings: getUploadSTS hands out this
// session key (encrypted like task credentials), fsNotify reads the list files back with it.
struct UploadStore {
  std::string endpoint;  // "HOST:PORT" of the store; empty: no upload store
  std::string bucket;
  std::string accessKey, secretKey, sessionToken;
};

struct PlaneSettings {
  std::string dataDir;                         // slice files go to <dataDir>/slices
  int64_t tokenTtlSeconds = 30 * 24 * 3600;    // lifetime of an agent token
  int64_t maxFailedObjectsPerTask = 100000;    // more are counted, not kept
  size_t reportLogLength = 1000;               // per task, the latest report items kept for /status
  UploadStore upload;
};

// A change of a task at run time (admin endpoint); absent members stay.
struct TaskChange {
  std::optional<int64_t> runningStatus;
  std::optional<int64_t> dailyStartTime;
  std::optional<int64_t> dailyEndTime;
  std::optional<bool> dispatchDone;
};

using ProgressSink = std::function<void(const std::string& line)>;

class ControlPlane {
 public:
  // Encrypts the credentials with the catalog's key and cuts every object list into slices.
  static Result<std::unique_ptr<ControlPlane>> Create(const Catalog& catalog, const PlaneSettings& settings,
                                                      ProgressSink progress);

  // "http://HOST:PORT", the start of every slice URL; set once before requests arrive.
  void SetBaseUrl(std::string baseUrl);

  // The reply bodies of the operations (HTTP 200 with a statusCode inside).
  nlohmann::json Initialize(const InitRequest& req);
  nlohmann::json ListTask(const std::string& agentToken);
  nlohmann::json Update(const UpdateRequest& req);
  nlohmann::json FsNotify(const FsNotifyRequest& req);
  nlohmann::json Quit(const QuitRequest& req);
  nlohmann::json UploadSts(const StsRequest& req);

  // The file behind a slice URL (path without query, and the URL's token); counts the download.
  // Unknown, replaced and removed tasks' URLs give nothing.
  struct SliceBody {
    std::string file;
    uint64_t bytes = 0;
  };
  std::optional<SliceBody> ResolveSlice(std::string_view path, std::string_view urlToken);

  // Fault switches and run-time changes.
  void ExpireTokensNow();
  void SetTokenTtl(int64_t seconds);
  // Arms an expiry that strikes at a report: the first report with a valid token (with
  // `sliceDoneOnly`, the first whose items carry sliceDispatchDone) expires every token and is
  // refused with status 4, unapplied, as if the token had run out just before it arrived.
  void ExpireTokensAtReport(bool sliceDoneOnly);
  // The next `count` reports (with a valid token) are refused with `statusCode` and not applied.
  void FailReports(int64_t count, int statusCode);
  Status RemoveTask(const std::string& taskId);
  Status ChangeTask(const std::string& taskId, const TaskChange& change);

  // Everything recorded, per task (GET /status).
  nlohmann::json StatusJson();
  // The armed switches (admin replies).
  nlohmann::json SwitchesJson();

 private:
  struct Slice {
    SliceFile file;
    std::string name;      // the URL's path element
    std::string urlToken;  // empty until a URL is first handed out
    int64_t downloads = 0;
  };
  struct Task {
    TaskEntry setup;
    std::string srcAk, srcSk, dstAk, dstSk;  // base64 of the ciphertexts
    std::vector<Slice> slices;
    int64_t totalCount = 0;
    int64_t sliceIndex = 0, offset = 0, finished = 0, failed = 0, bytes = 0;
    bool dispatchDone = false;
    bool removed = false;
    std::vector<FailedObject> failedObjects;
    int64_t failedObjectsDropped = 0;
    int64_t reports = 0, registrations = 0, lists = 0, quits = 0, repeatedSliceDone = 0, urlRenewals = 0;
    int64_t advancedTo = -1, advanceTotal = -1;  // the last move to a next slice
    std::optional<FsNotifyRequest> fsNotify;
    bool fsListed = false;       // a listing was read back from the upload store
    int64_t fsListFiles = 0;     // list files read back
    std::string fsNotifyError;   // why the last notification could not be read back
    std::deque<nlohmann::json> reportLog;
  };
  struct Token {
    std::chrono::steady_clock::time_point issued;
    bool allTasks = false;
    std::set<std::string> taskIds;
    bool expired = false;
    bool quit = false;
  };

  ControlPlane(PlaneSettings settings, ProgressSink progress);

  // Reads a notified listing back from the upload store and turns it into the task's slices.
  Status AcceptListingLocked(Task& t, size_t index, const FsNotifyRequest& req);

  Task* FindLocked(const std::string& taskId);
  bool TokenValidLocked(const std::string& token) const;
  std::vector<Task*> TasksOfLocked(const Token& token);
  std::string SliceUrlLocked(Task& t, size_t index, bool renew);
  std::string SliceNameLocked(const Task& t, size_t index) const;
  nlohmann::json TaskInfoLocked(Task& t);
  nlohmann::json ApplyReportLocked(Task& t, const ReportItem& item);

  const PlaneSettings settings_;
  const ProgressSink progress_;
  std::shared_ptr<const RsaPublicKey> key_;  // null when the tasks file names none
  std::mutex mu_;
  std::string baseUrl_;
  std::vector<Task> tasks_;
  std::map<std::string, Token> tokens_;
  std::map<std::string, std::pair<size_t, size_t>, std::less<>> sliceTokens_;  // url token -> task, slice
  int64_t ttlSeconds_;
  enum class ReportExpiry { kNone, kAnyReport, kSliceDoneReport };
  ReportExpiry expireAtReport_ = ReportExpiry::kNone;
  int64_t failReportsLeft_ = 0;
  int failReportsStatus_ = kStatusUserNoTasks;
  int64_t registrations_ = 0, listRequests_ = 0, reports_ = 0, refusedReports_ = 0, failedReports_ = 0, quits_ = 0,
          fsNotifies_ = 0, stsRequests_ = 0, tokensIssued_ = 0;
};

}  // namespace tidemark::devstack::controlplane
