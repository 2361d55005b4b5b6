// FILESYSTEM tasks whose list the control plane does not hold yet: the agent lists the
// directory itself, uploads the list files into the temporary bucket with temporary
// credentials and notifies the control plane, which then hands the task out like any other.
#include <mutex>

#include "agent/fs_listing.h"
#include "agent/list_file.h"
#include "agent/task_generator.h"
#include "dispatch/types.h"
#include "kvo/signer.h"
#include "kvo/vex_client.h"
#include "log/log.h"
#include "util/crypto.h"
#include "util/rsa.h"
#include "util/query_escape.h"

namespace tidemark::agent {
namespace {

// Decodes and decrypts one STS key; the texts name which step failed.
Result<std::string> OpenStsKey(const std::string& taskId, const std::string& encoded, const char* base64Text,
                               const char* rsaText) {
  // Each text is a format that takes the task id and then the error text, so the log shows whether
  // the decoding or the decryption failed.
  auto raw = util::Base64Decode(encoded);
  if (!raw) return log::AgentLogger().Error(base64Text, taskId, raw.error().text);
  auto plain = util::RsaDecrypt(*raw);
  if (!plain) return log::AgentLogger().Error(rsaText, taskId, plain.error().text);
  return *plain;
}

}  // namespace

// Asks the control plane for upload credentials and a bucket for this task. Both keys arrive
// encrypted and are opened here; the result is filled only after both succeed, so a caller gets a
// complete set or an error.
Result<AgentGetUploadSTSReturnValue> AgentGenerator::generateTemporarySTSAndBucketName(MigrationTaskInfo& task) {
  AgentGetUploadSTSReq req;
  req.ExpirationTime = 3600;
  req.TaskID = task.TaskID;
  req.Region = task.DstRegion;
  auto body = kvo::NewBodyFromBytes(EncodeJson(req));
  if (!body) {
    return log::AgentLogger().Error("[task:%s] agent get STS request body convert to string err: %s", task.TaskID,
                                    body.error().text());
  }
  auto resp = agentClient_->agentGetUploadSTS(std::move(*body));
  if (!resp) {
    return log::AgentLogger().Error("[task:%s] query server for agent STS err: %s", task.TaskID, resp.error().text);
  }
  log::AgentLogger().Info("[task:%s] get agent temporary upload credentials, bucket: %s, endpoint: %s", task.TaskID,
                          resp->BucketName, resp->Endpoint);
  AgentGetUploadSTSReturnValue out;
  auto ak = OpenStsKey(task.TaskID, resp->EncryptedAk, "[task:%s] base64 decrypt STS ak err: %s",
                       "[task:%s] RSA decrypt STS ak err: %s");
  if (!ak) return ak.error();
  auto sk = OpenStsKey(task.TaskID, resp->EncryptedSk, "[task:%s] base64 decrypt STS sk err: %s",
                       "[task:%s] RSA decrypt STS sk err: %s");
  if (!sk) return sk.error();
  out.Ak = std::move(*ak);
  out.Sk = std::move(*sk);
  out.SessionToken = std::move(resp->SessionToken);
  out.BucketName = std::move(resp->BucketName);
  out.Endpoint = std::move(resp->Endpoint);
  return out;
}

// Uploads one list file and returns its ETag. It runs once per finished file, on the writer thread
// of ListDirectory, and requests credentials anew each time, so a long listing does not depend on
// those obtained for its first file.
Result<std::string> AgentGenerator::stsUploadObjectList(MigrationTaskInfo& task, const std::string& fileName) {
  auto sts = generateTemporarySTSAndBucketName(task);
  if (!sts) return sts.error();
  auto client = kvo::vex::NewClient(sts->Ak, sts->Sk, sts->Endpoint);
  log::AgentLogger().Trace("[task:%s] agent temp bucket endpoint:%s", task.TaskID, sts->Endpoint);
  if (!client) {
    return log::AgentLogger().Error("[task:%s] fs task init upload VEX client failed: %v", task.TaskID,
                                    client.error().text());
  }
  // The client was built from the key pair alone; the session token reaches it through these
  // credentials, so they must be set before the upload.
  auto creds = kvo::NewSessionKvoCredentials(sts->Ak, sts->Sk, sts->SessionToken);
  if (!creds) return creds.error();
  (*client)->SetCredentials(std::move(*creds));
  const std::string stem = FsListStem(task.SrcDataProvider, task.TaskID, task.DstBucket);
  // Keeps what follows the last slash. Without a slash, find_last_of gives npos, and adding 1
  // wraps to 0, which keeps the whole name.
  const std::string base = fileName.substr(fileName.find_last_of('/') + 1);
  // For the stem "NAS_t1_FS_b" and index 0 the key is "objectlist/NAS_t1_FS_b/NAS_t1_FS_b_0".
  const std::string key = FsListObjectKey(stem, base);
  auto put = (*client)->PutObjectFromFile(sts->BucketName, key, fileName, nullptr);
  if (!put) {
    return log::AgentLogger().Error("[task:%s] fs task upload %s to dst bucket %s failed: %v", task.TaskID, key,
                                    sts->BucketName, put.error().text());
  }
  log::AgentLogger().Trace("[task:%s] fs task upload %s to dst bucket %s succ, etag:%s", task.TaskID, fileName,
                           sts->BucketName + "/" + key, put->ETag);
  return put->ETag;
}

// Runs one complete listing pass for a task: open the destination keys, reset the checkpoint, list
// and upload, then store the new counters. TaskBuffer.Mu is held only for short updates of the
// task, never during the walk or an upload.
Status AgentGenerator::FileSystemListLocal(MigrationTaskInfo& task) {
  // The destination keys are checked before anything is listed: a task whose keys cannot be
  // opened would never copy a file.
  auto ak = util::RsaDecrypt(task.DstAkEncrypt);
  // The secret key is tried only when the access key opened; otherwise a placeholder error stands
  // in, and the access key's own error is returned below.
  auto sk = ak ? util::RsaDecrypt(task.DstSkEncrypt) : Result<std::string>(Error(""));
  {
    std::lock_guard<std::mutex> buf(task.TaskBuffer.Mu);
    // Assigned before the error returns, so a key that fails to open does not leave the value of
    // an earlier pass in the task.
    task.DstAk = ak ? *ak : "";
    task.DstSk = ak && sk ? *sk : "";
    if (!ak) return ak.error();
    if (!sk) return sk.error();
    task.NotIncludeSetting = SplitNotInclude(task.NotIncludeConfig);
    // Each pass lists from the start, so the counters of an earlier pass must not carry over.
    task.FSListCheckPoint = FileSystemListCheckPoint{};
  }
  const std::string stem = FsListStem(task.SrcDataProvider, task.TaskID, task.DstBucket);
  // Task id and bucket come from the control plane: the list files must stay inside DataPath.
  if (!IsSingleElementName(stem + "_0")) {
    // The stem is escaped because it has just failed the name check and may hold characters unfit
    // for a message.
    return util::Errorf("list file name %s is not a plain file name", util::QueryEscape(stem));
  }
  ListFileSettings ls;
  ls.DataPath = settings_.DataPath;
  ls.Stem = stem;
  ls.MaxPerFile = settings_.FileSystemMaxCountPerfile;
  ls.SrcObjectStartTime = task.SrcObjectStartTime;
  ls.SrcObjectEndTime = task.SrcObjectEndTime;
  ls.NotIncludeSetting = SplitNotInclude(task.NotIncludeConfig);
  // Called on the writer thread. Capturing task by reference works because ListDirectory joins
  // that thread before it returns. The ETag is dropped; only success or failure matters to the
  // writer.
  ListFileWriter writer(std::move(ls), [this, &task](const std::string& path) -> Status {
    auto etag = stsUploadObjectList(task, path);
    if (!etag) {
      log::AgentLogger().Error("[task:%s] fs task upload failed!", task.TaskID);
      return etag.error();
    }
    return Ok();
  });
  ListingHooks hooks;
  // Called on the walking thread, with a path that is already escaped.
  hooks.Skipped = [&task](const std::string& name, const std::string& reason) {
    log::AgentLogger().Warn("[task:%s] fs task skip %s: %s", task.TaskID, name, reason);
  };
  // Polled for each visited entry and once more after the walk, so a stop request takes effect
  // between files.
  hooks.Stopping = [this] { return stop_.load(); };
  ListingOutcome out = ListDirectory(task.SrcPrefix, writer, hooks);
  {
    // Stored before the outcome is judged, so the task shows how far the writer got even when this
    // pass fails.
    std::lock_guard<std::mutex> buf(task.TaskBuffer.Mu);
    task.FSListCheckPoint = out.CheckPoint;
  }
  // Checked first: a stopped pass has dropped its open list file, so its counters do not describe
  // a full listing.
  if (out.Stopped) return Error("the agent is stopping");
  // A file that was written but not uploaded must not be reported as listed: a writer failure
  // wins over a walk error, and the next pass lists again from the start.
  if (out.WriterError) return *out.WriterError;
  // A walk error alone does not fail the pass: the entries queued before it have been through the
  // writer, and the lists were uploaded.
  if (out.WalkError) {
    log::AgentLogger().Warn("[task:%s] fs task list local path %s err: %s", task.TaskID, task.SrcPrefix,
                            out.WalkError->text);
  } else if (out.Found == 0) {
    log::AgentLogger().Warn("[task:%s] fs task list local path empty", task.TaskID);
  }
  std::lock_guard<std::mutex> buf(task.TaskBuffer.Mu);
  task.FSListCheckPoint.FsListDone = 1;
  return Ok();
}

// Reports the counters left by FileSystemListLocal, so it belongs after that call. They are copied
// under the lock as one consistent set, and the request is sent after the lock is released.
Status AgentGenerator::FileSystemNotifyMaster(MigrationTaskInfo& task) {
  AgentFileSystemNotify n;
  {
    std::lock_guard<std::mutex> buf(task.TaskBuffer.Mu);
    // Set before the request goes out, so it stays 1 even if the notification fails.
    task.FileSystemLocalListDone = 1;
    n.SliceIndexNum = task.FSListCheckPoint.SliceIndexNum;
    n.TotalCount = task.FSListCheckPoint.TotalCount;
    n.TotalBytes = task.FSListCheckPoint.TotalBytes;
    n.FsListDone = task.FSListCheckPoint.FsListDone;
  }
  n.TaskID = task.TaskID;
  n.DstBucket = task.DstBucket;
  log::AgentLogger().Trace("agent file system notify body: %#v", n);
  auto body = kvo::NewBodyFromBytes(EncodeJson(n));
  if (!body) return log::AgentLogger().Error("init update task info body err: %s", body.error().text());
  auto resp = agentClient_->agentFileSystemNotify(std::move(*body));
  if (!resp) return log::AgentLogger().Error("query server file system notify task info err: %s", resp.error().text);
  // An answer that arrived can still carry a refusal, so the status code is checked apart from the
  // transport error.
  if (resp->StatusCode != dispatch::AGENT_STATUS_OK) {
    return util::Errorf("query server file system notify ret status code is: %s, message: %s", AgentStatusName(resp->StatusCode), resp->Message);
  }
  return Ok();
}

}  // namespace tidemark::agent
