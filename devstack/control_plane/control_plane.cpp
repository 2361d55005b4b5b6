/*
 * Plays the service that migration agents report to, with its state in memory and the slice files
 * on disk. Create encrypts the credentials and cuts object lists into slices. An agent then calls
 * Initialize for a token, uses it for ListTask, Update and finally Quit, and downloads slices
 * through URLs that ResolveSlice checks. Update drives a task: each finished slice moves
 * sliceIndex on, until dispatchDone is set. The mutex mu_ guards this state, and methods ending in
 * Locked expect the caller to hold it. SetBaseUrl has to come before the first URL is handed out.
 */
#include "control_plane/control_plane.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <random>

#include "common/http_message.h"
#include "kvo/signer.h"
#include "kvo/vex_client.h"
#include "util/crypto.h"

namespace tidemark::devstack::controlplane {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Random lower-case hexadecimal of `bytes` bytes, for agent tokens and slice URL tokens.
std::string NewSecret(size_t bytes) {
  // Hexadecimal doubles the length: 16 bytes give a token of 32 characters.
  std::string raw(bytes, '\0');
  if (!util::RandomBytes(raw.data(), raw.size())) {
    static thread_local std::mt19937_64 fallback{std::random_device{}()};
    for (char& c : raw) c = static_cast<char>(fallback());
  }
  return util::HexEncode(raw);
}

json Reply(int statusCode, const std::string& message) { return json{{"message", message}, {"statusCode", statusCode}}; }

json ListReply(int statusCode, const std::string& message, json result) {
  json j = Reply(statusCode, message);
  // The size has to be read before result is moved from on the next line.
  j["totalCount"] = result.size();
  j["result"] = std::move(result);
  return j;
}

std::string ReplaceAll(std::string text, std::string_view from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that itself contains `from` is
  // not expanded again and the loop ends.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

ControlPlane::ControlPlane(PlaneSettings settings, ProgressSink progress)
    : settings_(std::move(settings)), progress_(std::move(progress)), ttlSeconds_(settings_.tokenTtlSeconds) {}

Result<std::unique_ptr<ControlPlane>> ControlPlane::Create(const Catalog& catalog, const PlaneSettings& settings,
                                                           ProgressSink progress) {
  std::unique_ptr<ControlPlane> plane(new ControlPlane(settings, std::move(progress)));
  std::optional<RsaPublicKey> key;
  // Without a public key, key_ stays null. That is accepted as long as no task carries
  // credentials; UploadSts checks for it again before it encrypts.
  if (!catalog.publicKeyPath.empty()) {
    auto k = RsaPublicKey::Load(catalog.publicKeyPath);
    if (!k) return k.error();
    key = std::move(*k);
    plane->key_ = std::make_shared<const RsaPublicKey>(*key);
  }
  std::string slicesDir = (fs::path(settings.dataDir) / "slices").string();
  std::error_code ec;
  // Slices of an earlier run are dropped first, as the new ones are cut into the same directory.
  // The second call overwrites ec, so only a failure to create the directory is reported.
  fs::remove_all(slicesDir, ec);
  fs::create_directories(slicesDir, ec);
  if (ec) return Error("cannot create " + slicesDir + ": " + ec.message());

  for (size_t i = 0; i < catalog.tasks.size(); ++i) {
    const TaskEntry& setup = catalog.tasks[i];
    Task t;
    t.setup = setup;
    const std::pair<const std::optional<std::string>*, std::string*> secrets[] = {
        {&setup.srcAccessKey, &t.srcAk}, {&setup.srcSecretKey, &t.srcSk},
        {&setup.dstAccessKey, &t.dstAk}, {&setup.dstSecretKey, &t.dstSk}};
    for (const auto& [plain, out] : secrets) {
      // An absent credential stays an empty string in the replies; a present one is sent as the
      // base64 text of its encrypted form.
      if (!*plain) continue;
      if (!key) return Error("task " + setup.taskId + " carries credentials but no public key is named");
      auto sealed = key->Encrypt(**plain);
      if (!sealed) return Error("task " + setup.taskId + ": " + sealed.error().text);
      *out = util::Base64Encode(*sealed);
    }
    int64_t objects = 0;
    if (!setup.objectList.empty()) {
      auto cut = CutSlices(setup.objectList, setup.sliceLines, slicesDir, std::to_string(i));
      if (!cut) return Error("task " + setup.taskId + ": " + cut.error().text);
      for (auto& f : *cut) {
        objects += f.objects;
        // The number is the slice's position, taken before the push: the first slice of task t1 is
        // slice-t1-0. The id is percent-encoded because the name becomes a URL path segment.
        std::string name = "slice-" + PercentEncode(setup.taskId) + "-" + std::to_string(t.slices.size());
        t.slices.push_back(Slice{std::move(f), std::move(name), "", 0});
      }
    }
    // With 3 slices a start index of 2 is accepted and 3 is refused. Index 0 passes even without
    // slices, so a task may start with no object list and get its slices later through FsNotify.
    if (setup.sliceIndex > 0 && static_cast<size_t>(setup.sliceIndex) >= t.slices.size()) {
      return Error("task " + setup.taskId + ": listFileSliceIndex lies beyond the last slice");
    }
    // A total given in the catalogue wins over the number of objects counted while cutting.
    t.totalCount = setup.totalCount.value_or(objects);
    t.sliceIndex = setup.sliceIndex;
    t.offset = setup.offset;
    t.finished = setup.finishedCount;
    t.failed = setup.failedCount;
    t.bytes = setup.totalBytes;
    t.dispatchDone = setup.dispatchDone;
    plane->tasks_.push_back(std::move(t));
  }
  return plane;
}

void ControlPlane::SetBaseUrl(std::string baseUrl) {
  std::lock_guard<std::mutex> lk(mu_);
  baseUrl_ = std::move(baseUrl);
}

// The pointer leads into tasks_, which grows only in Create, so it stays valid afterwards. A
// removed task counts as not found.
ControlPlane::Task* ControlPlane::FindLocked(const std::string& taskId) {
  for (auto& t : tasks_) {
    if (t.setup.taskId == taskId && !t.removed) return &t;
  }
  return nullptr;
}

// The age is compared with the current ttlSeconds_, so a changed limit also applies to tokens
// already issued: with a limit of 60, a token 59 seconds old passes and one 60 seconds old does
// not. The steady clock keeps changes of the wall clock out of this.
bool ControlPlane::TokenValidLocked(const std::string& token) const {
  auto it = tokens_.find(token);
  if (it == tokens_.end() || it->second.expired || it->second.quit) return false;
  auto age = std::chrono::steady_clock::now() - it->second.issued;
  return age < std::chrono::seconds(ttlSeconds_);
}

std::vector<ControlPlane::Task*> ControlPlane::TasksOfLocked(const Token& token) {
  std::vector<Task*> out;
  for (auto& t : tasks_) {
    if (!t.removed && (token.allTasks || token.taskIds.count(t.setup.taskId))) out.push_back(&t);
  }
  return out;
}

// Without renew, a slice keeps its token, so repeated calls give the same URL. With renew, the old
// token is erased first and a URL handed out earlier stops resolving.
std::string ControlPlane::SliceUrlLocked(Task& t, size_t index, bool renew) {
  Slice& s = t.slices[index];
  if (s.urlToken.empty() || renew) {
    if (!s.urlToken.empty()) sliceTokens_.erase(s.urlToken);
    s.urlToken = NewSecret(8);
    // The task is stored as its position in tasks_. Positions stay fixed because RemoveTask only
    // flags a task and leaves it in the vector.
    sliceTokens_[s.urlToken] = {static_cast<size_t>(&t - tasks_.data()), index};
  }
  return baseUrl_ + "/" + s.name + "?token=" + s.urlToken;
}

// An empty result means that the task has no name pattern, and callers then choose their own
// fallback. For task t1 and index 2 the pattern {task}_{index}.list gives t1_2.list.
std::string ControlPlane::SliceNameLocked(const Task& t, size_t index) const {
  const std::string& pattern = t.setup.sliceName.value_or("");
  if (pattern.empty()) return "";
  return ReplaceAll(ReplaceAll(pattern, "{task}", t.setup.taskId), "{index}", std::to_string(index));
}

// Starts from the catalogue's info and overwrites the live fields, so a value of the same name in
// info loses. This is not a pure read: the first call for a slice creates its URL token.
json ControlPlane::TaskInfoLocked(Task& t) {
  json j = t.setup.info;
  j["SrcAkEncrypt"] = t.srcAk;
  j["SrcSkEncrypt"] = t.srcSk;
  j["DstAkEncrypt"] = t.dstAk;
  j["DstSkEncrypt"] = t.dstSk;
  j["totalCount"] = t.totalCount;
  j["totalBytes"] = t.bytes;
  j["finishedCount"] = t.finished;
  j["failedCount"] = t.failed;
  // False for a task without slices; the URL and the name are then sent empty.
  bool hasSlice = static_cast<size_t>(t.sliceIndex) < t.slices.size();
  j["listFileSliceUrl"] = hasSlice ? SliceUrlLocked(t, static_cast<size_t>(t.sliceIndex), false) : "";
  std::string sliceName = hasSlice ? SliceNameLocked(t, static_cast<size_t>(t.sliceIndex)) : "";
  // An accepted listing is taken by the agent with the name it is given, so one is always sent.
  if (hasSlice && sliceName.empty() && t.fsListed) sliceName = t.slices[static_cast<size_t>(t.sliceIndex)].name;
  j["listFileSliceName"] = sliceName;
  j["listFileSliceIndex"] = t.sliceIndex;
  j["offset"] = t.offset;
  j["dispatchDone"] = t.dispatchDone;
  return j;
}

// An empty taskIdList makes a token for all tasks, otherwise it covers the listed ids. The token
// is stored and returned even when no task matches, so the agent can go on asking with ListTask.
json ControlPlane::Initialize(const InitRequest& req) {
  std::lock_guard<std::mutex> lk(mu_);
  ++registrations_;
  Token token;
  token.issued = std::chrono::steady_clock::now();
  token.allTasks = req.taskIdList.empty();
  token.taskIds.insert(req.taskIdList.begin(), req.taskIdList.end());
  std::string id = NewSecret(16);
  tokens_[id] = token;
  ++tokensIssued_;
  json result = json::array();
  for (Task* t : TasksOfLocked(token)) {
    ++t->registrations;
    result.push_back(TaskInfoLocked(*t));
  }
  json reply = result.empty() ? ListReply(kStatusTaskNotExists, "no migration task for this agent", std::move(result))
                              : ListReply(kStatusOk, "ok", std::move(result));
  reply["agentToken"] = id;
  return reply;
}

json ControlPlane::ListTask(const std::string& agentToken) {
  std::lock_guard<std::mutex> lk(mu_);
  ++listRequests_;
  if (!TokenValidLocked(agentToken)) return ListReply(kStatusTokenExpired, "agent token expired", json::array());
  json result = json::array();
  // The validity check above has proved that the entry exists, so operator[] cannot insert one
  // here.
  for (Task* t : TasksOfLocked(tokens_[agentToken])) {
    ++t->lists;
    result.push_back(TaskInfoLocked(*t));
  }
  if (result.empty()) return ListReply(kStatusTaskNotExists, "no migration task for this agent", std::move(result));
  return ListReply(kStatusOk, "ok", std::move(result));
}

// Takes over one report item and decides which slice the agent works on next. The counts and the
// offset replace the stored ones, so they are running totals and not increments. The answer is
// next, repeat, renew, done or none; the first three also send a slice URL.
json ControlPlane::ApplyReportLocked(Task& t, const ReportItem& item) {
  ++t.reports;
  const int64_t sliceBefore = t.sliceIndex;
  const size_t slices = t.slices.size();
  t.finished = item.finishedCount;
  t.failed = item.failedCount;
  t.bytes = item.totalBytes;
  t.offset = item.offset;
  for (const auto& f : item.failedTasks) {
    // Failed objects are kept up to the configured limit; those beyond it are only counted, which
    // bounds the memory a long run takes.
    if (static_cast<int64_t>(t.failedObjects.size()) < settings_.maxFailedObjectsPerTask) t.failedObjects.push_back(f);
    else ++t.failedObjectsDropped;
  }
  // Only ever set here: a later report with false does not reopen the task.
  if (item.dispatchDone) t.dispatchDone = true;

  std::string answer = "none";
  bool urlValid = false;
  if (item.sliceDispatchDone && !t.dispatchDone) {
    const int64_t total = item.finishedCount + item.failedCount;
    // Recognises a slice-done report sent again, for instance because its reply was lost. Say
    // slice 0 ends with 100 objects handled: sliceIndex becomes 1 and advanceTotal 100. A second
    // done with total 100 means that nothing of slice 1 was handled, so slice 1 is sent again;
    // without this test it would be skipped. A done with total 200 moves on to slice 2. An empty
    // slice adds nothing to the total, so it is exempt and may end with the total unchanged.
    const bool repeat = t.advancedTo == t.sliceIndex && t.advanceTotal == total &&
                        static_cast<size_t>(t.sliceIndex) < slices && t.slices[t.sliceIndex].file.objects > 0;
    if (repeat) {
      ++t.repeatedSliceDone;
      t.offset = 0;
      answer = "repeat";
      urlValid = true;
    } else if (static_cast<size_t>(t.sliceIndex) + 1 < slices) {
      ++t.sliceIndex;
      // The reported offset belongs to the slice just finished; the next one starts at its
      // beginning.
      t.offset = 0;
      t.advancedTo = t.sliceIndex;
      t.advanceTotal = total;
      answer = "next";
      urlValid = true;
    } else {
      // The last slice has ended, or the task has none, so the whole task is done.
      t.dispatchDone = true;
      answer = "done";
    }
  } else if (item.sliceDispatchDone) {
    answer = "done";
  } else if (item.needUpdateListUrl && !t.dispatchDone && static_cast<size_t>(t.sliceIndex) < slices) {
    // The slice and the offset stay as they are; only this answer makes SliceUrlLocked replace the
    // token.
    ++t.urlRenewals;
    answer = "renew";
    urlValid = true;
  }
  std::string nextName, nextUrl;
  if (urlValid) {
    size_t index = static_cast<size_t>(t.sliceIndex);
    nextUrl = SliceUrlLocked(t, index, answer == "renew");
    nextName = SliceNameLocked(t, index);
    // On a slice switch the agent takes this name as it stands, so one is always sent.
    if (nextName.empty()) nextName = t.slices[index].name;
  }

  // Logs the slice index from before the switch next to the values as reported. The progress line
  // below shows the state afterwards: on a move from slice 0 to 1 of 3 the log has sliceIndex 0
  // and the line slice=1/3 offset=0.
  t.reportLog.push_back(json{{"sliceIndex", sliceBefore},
                             {"offset", item.offset},
                             {"finishedCount", item.finishedCount},
                             {"failedCount", item.failedCount},
                             {"totalBytes", item.totalBytes},
                             {"sliceDispatchDone", item.sliceDispatchDone},
                             {"needUpdateListUrl", item.needUpdateListUrl},
                             {"dispatchDone", item.dispatchDone},
                             {"failedObjects", item.failedTasks.size()},
                             {"answer", answer}});
  while (t.reportLog.size() > settings_.reportLogLength) t.reportLog.pop_front();

  if (progress_) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "slice=%" PRId64 "/%zu offset=%" PRId64 " finished=%" PRId64 " failed=%" PRId64 " bytes=%" PRId64
                  " done=%s",
                  t.sliceIndex, slices, t.offset, t.finished, t.failed, t.bytes, t.dispatchDone ? "true" : "false");
    // The task id is added outside the fixed buffer, so a long one is not cut. The sink runs with
    // mu_ held and must not call back into the plane, which would lock mu_ a second time.
    progress_("progress task=" + t.setup.taskId + " " + line);
  }
  return json{{"name", t.setup.info["name"]},     {"taskId", t.setup.taskId},   {"dispatchDone", t.dispatchDone},
              {"nextSliceFileName", nextName},  {"nextSliceFileUrl", nextUrl}, {"nextUrlValid", urlValid},
              {"statusCode", kStatusOk}};
}

// The checks run in a fixed order: token, armed expiry, injected failure. A report refused by one
// of them changes no task, so the agent can send the same report again without it being counted
// twice.
json ControlPlane::Update(const UpdateRequest& req) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!TokenValidLocked(req.agentToken)) {
    ++refusedReports_;
    return ListReply(kStatusTokenExpired, "agent token expired", json::array());
  }
  bool carriesSliceDone = false;
  for (const auto& item : req.items) carriesSliceDone = carriesSliceDone || item.sliceDispatchDone;
  // Fires once and then disarms itself. It expires all tokens issued so far, so the agent has to
  // call Initialize for a new one before its report is taken.
  if (expireAtReport_ == ReportExpiry::kAnyReport ||
      (expireAtReport_ == ReportExpiry::kSliceDoneReport && carriesSliceDone)) {
    expireAtReport_ = ReportExpiry::kNone;
    for (auto& [id, token] : tokens_) token.expired = true;
    ++refusedReports_;
    return ListReply(kStatusTokenExpired, "agent token expired", json::array());
  }
  if (failReportsLeft_ > 0) {
    --failReportsLeft_;
    ++failedReports_;
    return ListReply(failReportsStatus_, "injected report failure", json::array());
  }
  ++reports_;
  json result = json::array();
  for (const auto& item : req.items) {
    Task* t = FindLocked(item.taskId);
    // An unknown or removed task gets its own status inside the result; the other items of the
    // same report are still applied.
    if (!t) {
      result.push_back(json{{"name", item.name}, {"taskId", item.taskId}, {"dispatchDone", false},
                            {"nextSliceFileName", ""}, {"nextSliceFileUrl", ""}, {"nextUrlValid", false},
                            {"statusCode", kStatusTaskNotExists}});
      continue;
    }
    result.push_back(ApplyReportLocked(*t, item));
  }
  return ListReply(kStatusOk, "ok", std::move(result));
}

// Reads the listing files that the agent uploaded and makes them the task's slices. The new slices
// are collected in a local vector and swapped in only after every file has been read and cut, so a
// failure leaves the task's old slices in place. The downloads run with mu_ held, so other
// requests wait for them.
Status ControlPlane::AcceptListingLocked(Task& t, size_t index, const FsNotifyRequest& req) {
  const UploadStore& up = settings_.upload;
  auto client = kvo::vex::NewClient(up.accessKey, up.secretKey, up.endpoint);
  if (!client) return Error("upload store client: " + client.error().text());
  auto creds = kvo::NewSessionKvoCredentials(up.accessKey, up.secretKey, up.sessionToken);
  if (!creds) return creds.error();
  (*client)->SetCredentials(std::move(*creds));
  std::string provider = t.setup.info.value("srcProvider", "");
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : provider) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The names must match those the agent uploaded. With provider nas, task t1 and bucket b the
  // stem is NAS_t1_FS_b, and file 0 has the key objectlist/NAS_t1_FS_b/NAS_t1_FS_b_0.
  const std::string stem = provider + "_" + t.setup.taskId + "_FS_" + req.dstBucket;
  const std::string slicesDir = (fs::path(settings_.dataDir) / "slices").string();
  std::vector<Slice> slices;
  int64_t objects = 0;
  for (int64_t i = 0; i < req.sliceIndexNum; ++i) {
    const std::string name = stem + "_" + std::to_string(i);
    const std::string key = "objectlist/" + stem + "/" + name;
    const std::string local = slicesDir + "/" + std::to_string(index) + "-fs-" + std::to_string(i) + ".list";
    if (auto got = (*client)->BasicGetObjectToFile(up.bucket, key, local); !got) {
      return Error("read " + key + ": " + got.error().text());
    }
    auto cut = CutSlices(local, t.setup.sliceLines, slicesDir, std::to_string(index) + "-fs-" + std::to_string(i));
    std::error_code ec;
    // The downloaded copy is removed before the result of the cut is looked at, so it goes on
    // failure too.
    fs::remove(local, ec);
    if (!cut) return Error("cut " + key + ": " + cut.error().text);
    for (auto& f : *cut) {
      objects += f.objects;
      // Numbering continues after the slices being replaced, so no old name is used again: with 2
      // old slices the first new one ends in -2.
      std::string sliceName = "slice-" + PercentEncode(t.setup.taskId) + "-" + std::to_string(t.slices.size() + slices.size());
      slices.push_back(Slice{std::move(f), std::move(sliceName), "", 0});
    }
  }
  // The old tokens have to go before the slices are swapped, as they hold indexes into the old
  // vector and could otherwise lead to a wrong slice or past the end.
  for (auto& s : t.slices) {
    if (!s.urlToken.empty()) sliceTokens_.erase(s.urlToken);
  }
  t.slices = std::move(slices);
  t.totalCount = objects;
  t.sliceIndex = 0;
  t.offset = 0;
  t.fsListed = true;
  t.fsListFiles = req.sliceIndexNum;
  t.setup.info["fileSystemListDone"] = 1;
  // Nothing listed: nothing to copy.
  if (t.slices.empty()) t.dispatchDone = true;
  return Ok();
}

// The notice is stored first, so StatusJson shows it even when reading the listing fails. The
// listing is read only if an upload store is set, the agent says it is complete, and none was
// accepted before. After a failure fsListed is still false, so the next notice tries again; after
// a success a repeated notice is just answered with ok.
json ControlPlane::FsNotify(const FsNotifyRequest& req) {
  std::lock_guard<std::mutex> lk(mu_);
  ++fsNotifies_;
  Task* t = FindLocked(req.taskId);
  if (!t) return Reply(kStatusTaskNotExists, "no such migration task");
  t->fsNotify = req;
  if (!settings_.upload.endpoint.empty() && !t->fsListed && req.fsListDone == 1) {
    if (Status st = AcceptListingLocked(*t, static_cast<size_t>(t - tasks_.data()), req); !st.ok()) {
      t->fsNotifyError = st.error().text;
      return Reply(kStatusUserNoTasks, "cannot read the listing back: " + st.error().text);
    }
    t->fsNotifyError.clear();
  }
  json j = Reply(kStatusOk, "ok");
  j["allFetchDone"] = 1;
  j["fetchStatus"] = json::array();
  return j;
}

json ControlPlane::Quit(const QuitRequest& req) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!TokenValidLocked(req.agentToken)) return Reply(kStatusTokenExpired, "agent token expired");
  Token& token = tokens_[req.agentToken];
  // The token is invalid from here on, so a second Quit with it is refused and not counted.
  // TasksOfLocked does not look at this flag and still finds the agent's tasks.
  token.quit = true;
  ++quits_;
  for (Task* t : TasksOfLocked(token)) ++t->quits;
  return Reply(kStatusOk, "ok");
}

// Without an upload store, the agent gets the task's own destination: its keys as encrypted in
// Create, its bucket and its endpoint. With one, the store's keys are encrypted anew for each
// request, which needs the public key.
json ControlPlane::UploadSts(const StsRequest& req) {
  std::lock_guard<std::mutex> lk(mu_);
  ++stsRequests_;
  Task* t = FindLocked(req.taskId);
  if (!t) return Reply(kStatusTaskNotExists, "no such migration task");
  json j = Reply(kStatusOk, "ok");
  const UploadStore& up = settings_.upload;
  if (up.endpoint.empty()) {
    j["encryptedAk"] = t->dstAk;
    j["encryptedSk"] = t->dstSk;
    j["sessionToken"] = t->setup.uploadSessionToken;
    j["bucketName"] = t->setup.info["dstBucket"];
    j["endpoint"] = t->setup.info["dstEndpoint"];
    return j;
  }
  if (!key_) return Reply(kStatusUserNoTasks, "no public key to encrypt the upload credentials with");
  auto ak = key_->Encrypt(up.accessKey);
  auto sk = key_->Encrypt(up.secretKey);
  if (!ak || !sk) return Reply(kStatusUserNoTasks, "cannot encrypt the upload credentials");
  j["encryptedAk"] = util::Base64Encode(*ak);
  j["encryptedSk"] = util::Base64Encode(*sk);
  j["sessionToken"] = up.sessionToken;
  j["bucketName"] = up.bucket;
  j["endpoint"] = up.endpoint;
  return j;
}

// The token alone selects the slice, and the path must then equal that slice's name, so a token
// does not open another slice's path. A successful lookup counts as a download, before any byte is
// sent.
std::optional<ControlPlane::SliceBody> ControlPlane::ResolveSlice(std::string_view path, std::string_view urlToken) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = sliceTokens_.find(urlToken);
  if (it == sliceTokens_.end()) return std::nullopt;
  Task& t = tasks_[it->second.first];
  Slice& s = t.slices[it->second.second];
  if (t.removed || path != "/" + s.name) return std::nullopt;
  ++s.downloads;
  return SliceBody{s.file.path, s.file.bytes};
}

// Marks only the tokens that exist now; one issued later by Initialize is valid.
void ControlPlane::ExpireTokensNow() {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& [id, token] : tokens_) token.expired = true;
}

// Arms the expiry that Update carries out. A second call before it fires replaces the first.
void ControlPlane::ExpireTokensAtReport(bool sliceDoneOnly) {
  std::lock_guard<std::mutex> lk(mu_);
  expireAtReport_ = sliceDoneOnly ? ReportExpiry::kSliceDoneReport : ReportExpiry::kAnyReport;
}

// Takes effect at the next check of any token. Raising the limit revives tokens that had merely
// aged, but not those marked expired or quit.
void ControlPlane::SetTokenTtl(int64_t seconds) {
  std::lock_guard<std::mutex> lk(mu_);
  ttlSeconds_ = seconds;
}

// The count replaces what was left of an earlier one, so 0 ends the failures.
void ControlPlane::FailReports(int64_t count, int statusCode) {
  std::lock_guard<std::mutex> lk(mu_);
  failReportsLeft_ = count;
  failReportsStatus_ = statusCode;
}

Status ControlPlane::RemoveTask(const std::string& taskId) {
  std::lock_guard<std::mutex> lk(mu_);
  Task* t = FindLocked(taskId);
  if (!t) return Error("no such task: " + taskId);
  // The entry stays in tasks_, which keeps the positions in sliceTokens_ right and lets StatusJson
  // go on showing the task.
  t->removed = true;
  for (auto& s : t->slices) {
    if (!s.urlToken.empty()) sliceTokens_.erase(s.urlToken);
    s.urlToken.clear();
  }
  return Ok();
}

// Fields that are not set stay as they are. Unlike a report, this can also set dispatchDone back
// to false and so reopen a task.
Status ControlPlane::ChangeTask(const std::string& taskId, const TaskChange& change) {
  std::lock_guard<std::mutex> lk(mu_);
  Task* t = FindLocked(taskId);
  if (!t) return Error("no such task: " + taskId);
  if (change.runningStatus) t->setup.info["runningStatus"] = *change.runningStatus;
  if (change.dailyStartTime) t->setup.info["dailyStartTime"] = *change.dailyStartTime;
  if (change.dailyEndTime) t->setup.info["dailyEndTime"] = *change.dailyEndTime;
  if (change.dispatchDone) t->dispatchDone = *change.dispatchDone;
  return Ok();
}

json ControlPlane::SwitchesJson() {
  std::lock_guard<std::mutex> lk(mu_);
  int64_t valid = 0;
  // Counts with the same check that requests go through, so tokensValid leaves out aged, expired
  // and quit tokens, while tokensIssued includes them.
  for (const auto& [id, token] : tokens_) valid += TokenValidLocked(id) ? 1 : 0;
  return json{{"failReports", failReportsLeft_},
              {"failReportsStatus", failReportsStatus_},
              {"tokenTtlSeconds", ttlSeconds_},
              {"expireAtReport", expireAtReport_ == ReportExpiry::kNone        ? "none"
                                 : expireAtReport_ == ReportExpiry::kAnyReport ? "any"
                                                                               : "sliceDone"},
              {"tokensIssued", tokensIssued_},
              {"tokensValid", valid}};
}

json ControlPlane::StatusJson() {
  std::lock_guard<std::mutex> lk(mu_);
  json tasks = json::array();
  bool allDone = true;
  for (auto& t : tasks_) {
    // Removed tasks do not hold allDone back, and with no tasks at all it stays true.
    if (!t.removed && !t.dispatchDone) allDone = false;
    json slices = json::array();
    for (size_t i = 0; i < t.slices.size(); ++i) {
      const Slice& s = t.slices[i];
      slices.push_back(json{{"index", i},
                            {"lines", s.file.lines},
                            {"objects", s.file.objects},
                            {"bytes", s.file.bytes},
                            {"downloads", s.downloads},
                            {"url", s.urlToken.empty() ? "" : baseUrl_ + "/" + s.name + "?token=" + s.urlToken}});
    }
    json failed = json::array();
    for (const auto& f : t.failedObjects) {
      failed.push_back(json{{"objectName", f.objectName}, {"size", f.size}, {"storageClass", f.storageClass},
                            {"errInfo", f.errInfo}});
    }
    // Stays null until the agent has sent a notice, which tells that case from a notice with zero
    // counts.
    json fsNotify = nullptr;
    if (t.fsNotify) {
      fsNotify = json{{"sliceIndexNum", t.fsNotify->sliceIndexNum}, {"totalCount", t.fsNotify->totalCount},
                      {"totalBytes", t.fsNotify->totalBytes},       {"fsListDone", t.fsNotify->fsListDone},
                      {"dstBucket", t.fsNotify->dstBucket},         {"listFilesRead", t.fsListFiles},
                      {"accepted", t.fsListed},                     {"error", t.fsNotifyError}};
    }
    tasks.push_back(json{{"taskId", t.setup.taskId},
                         {"name", t.setup.info["name"]},
                         {"runningStatus", t.setup.info["runningStatus"]},
                         {"dailyStartTime", t.setup.info["dailyStartTime"]},
                         {"dailyEndTime", t.setup.info["dailyEndTime"]},
                         {"removed", t.removed},
                         {"totalCount", t.totalCount},
                         {"sliceCount", t.slices.size()},
                         {"sliceIndex", t.sliceIndex},
                         {"offset", t.offset},
                         {"finishedCount", t.finished},
                         {"failedCount", t.failed},
                         {"totalBytes", t.bytes},
                         {"dispatchDone", t.dispatchDone},
                         {"reports", t.reports},
                         {"registrations", t.registrations},
                         {"lists", t.lists},
                         {"quits", t.quits},
                         {"urlRenewals", t.urlRenewals},
                         {"repeatedSliceDone", t.repeatedSliceDone},
                         {"failedObjects", std::move(failed)},
                         {"failedObjectsDropped", t.failedObjectsDropped},
                         {"slices", std::move(slices)},
                         {"reportLog", json(t.reportLog)},
                         {"fsNotify", std::move(fsNotify)}});
  }
  return json{{"registrations", registrations_}, {"listRequests", listRequests_}, {"reports", reports_},
              {"refusedReports", refusedReports_}, {"failedReports", failedReports_}, {"quits", quits_},
              {"fsNotifies", fsNotifies_},       {"stsRequests", stsRequests_},   {"tokensIssued", tokensIssued_},
              {"allDone", allDone},              {"tasks", std::move(tasks)}};
}

}  // namespace tidemark::devstack::controlplane
